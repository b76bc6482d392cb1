#pragma once

// A decoder of GIF87a and GIF89a pictures into 24-bit RGB with a
// transparency mask, loaded from the read-only resources directory. Nothing
// in the programs calls it yet; it is a complete facility of its own.
//
// The decoder keeps its state in one process-wide record. gif_load_resource,
// gif_decode_buffer, gif_picture_to_rgb and ReadGIF hold the decoder lock
// for their whole run, so one decode runs at a time. readImage, fetchCode
// and storePixel are its inner steps: whoever calls them directly holds the
// lock (gif_lock_state / gif_unlock_state) and has set the state up.

#include <cstdint>

// Colour table size of a GIF (the largest one a file can carry).
constexpr int32_t GIF_COLOURS = 256;
// Entries of the LZW string table; codes are at most 12 bits wide.
constexpr int32_t GIF_TABLE_SIZE = 4096;
// Widest LZW code in bits.
constexpr int32_t GIF_MAX_CODE_SIZE = 12;
// Pixels the output stack of one string holds.
constexpr int32_t GIF_STACK_SIZE = 4097;
// Bytes added behind the RGB and mask buffers of a decoded picture.
constexpr uint32_t GIF_BUFFER_SLACK = 10;
// Largest block the box can address: pictures and RGB buffers above it are
// refused. Fixed rather than SIZE_MAX so that a 64-bit build behaves as the
// 32-bit box does.
constexpr uint64_t GIF_MAX_BLOCK = UINT32_MAX;

// The decoder's process-wide state. Integers are 32-bit signed unless a
// field says otherwise; the buffers belong to the decoder.
struct gif_decoder_state {
  const uint8_t *RawGIF;  // start of the GIF data being decoded (not owned)
  int32_t gif89;          // 1 for GIF89a, 0 for GIF87a
  int32_t HasColormap;    // global colour table flag of the logical screen
  int32_t BitsPerPixel;   // of the logical screen, 1 to 8
  int32_t numcols;        // 2 to the power of BitsPerPixel
  int32_t BitMask;        // numcols - 1
  float normaspect;       // normalised pixel aspect ratio, 0 until set
  int32_t transcol;       // transparent colour index, -1 when none
  uint8_t rr[GIF_COLOURS];
  uint8_t gg[GIF_COLOURS];
  uint8_t bb[GIF_COLOURS];
  int32_t Width;      // of the image being decoded
  int32_t Height;
  int32_t Interlace;  // 1 when the image being decoded is interlaced
  // The image's concatenated LZW data; null outside readImage.
  uint8_t *Raster;
  // Bytes of LZW data copied into Raster: fetchCode reads nothing beyond.
  uint32_t RasterLength;
  int32_t CodeSize;   // width in bits of the next code
  int32_t ReadMask;   // 2 to the power of CodeSize, minus 1
  int32_t BitOffset;  // position of the next code in Raster, in bits
  int32_t EndCode;    // what fetchCode answers once Raster is exhausted
  int32_t OutCount;   // pixels on the output stack
  // The picture being decoded: one colour index per pixel, rows top to
  // bottom, Width x Height bytes.
  uint8_t *pic8;
  int32_t XC;    // column of the next interlaced pixel
  int32_t YC;    // row of the next interlaced pixel
  int32_t Pass;  // interlace pass of the next pixel, 0 to 3
  // The decoder's output: the finished picture (pic8 once decoded) and its
  // size. A picture left here is freed by the next gif_reset_state.
  uint8_t *pic;
  int32_t pix_w;
  int32_t pix_h;
};

// The one decoder state of the process; use it only under the decoder lock.
extern gif_decoder_state gif_state;

// ---- lifecycle ----

// Takes the decoder lock (recursive: the holder may take it again).
void gif_lock_state() noexcept;

// Releases one level of the decoder lock.
void gif_unlock_state() noexcept;

// Sets the state up for a new decode: frees a picture left from the last
// one, zeroes the counters, code width and colour table, sets transcol to -1
// and the buffers to null. The caller holds the lock.
void gif_reset_state() noexcept;

// Test hook: pictures of more than limit pixels are refused like those that
// do not fit the box; 0 restores the box's own limit. Fuzzing keeps its
// memory small with it.
void gif_set_pixel_limit(uint32_t limit) noexcept;

// ---- decoding ----

// Reads the file name of the resources directory whole and decodes its
// first image. Returns 1 with a new RGB buffer (width x height x 3 + 10
// bytes: red, green, blue per pixel, rows top to bottom), a new mask buffer
// (width x height + 10 bytes: 0 where the pixel is the transparent colour,
// else 1) and the size; the caller frees both buffers with upnp_free_impl.
// Returns 0 with null buffers and size 0 when the resource cannot be read,
// holds no decodable GIF picture, or its buffers do not fit.
[[nodiscard]] int gif_load_resource(const char *name, uint8_t **rgb, uint8_t **mask,
                                    int32_t *width, int32_t *height) noexcept;

// The same for GIF data already in memory (not owned, not changed), for
// its image number image (1 = the first).
[[nodiscard]] int gif_decode_buffer(const uint8_t *data, uint32_t length, int32_t image,
                                    uint8_t **rgb, uint8_t **mask, int32_t *width,
                                    int32_t *height) noexcept;

// Converts the picture in the state (pic, pix_w, pix_h with the colour table
// and transcol) into new RGB and mask buffers as gif_load_resource returns
// them. Returns 0 with null buffers when there is no picture, its buffers
// would not fit the box, or memory runs out.
[[nodiscard]] int gif_picture_to_rgb(uint8_t **rgb, uint8_t **mask, int32_t *width,
                                     int32_t *height) noexcept;

// Parses a GIF stream and decodes its image number wanted (1 = the first)
// into gif_state.pic, pix_w and pix_h; the caller has reset the state.
// Returns wanted when that image was reached (pic stays null when it could
// not be decoded) and the stream then ended by its trailer, the end of the
// data or a byte that starts no block. Returns 0 when the image was not
// reached, for data that is not GIF (the size then reads 10 by 10), for a
// GIF87a stream with an aspect byte, and when an extension of an unknown
// kind follows the decoded image (the picture stays). A picture stays in
// the state until the next reset frees it.
int ReadGIF(const uint8_t *data, uint32_t length, int32_t wanted) noexcept;

// ---- inner steps (the caller holds the lock) ----

// Decodes the image whose descriptor starts at image (just after the image
// separator) into a new pic8 and hands it over as pic, pix_w and pix_h.
// RawGIF and length bound every read. Without memory for the raster or the
// picture, or for a picture too large for the box, pic stays as it was.
void readImage(const uint8_t *image, uint32_t length) noexcept;

// Returns the next LZW code of Raster (least significant bit first) at
// BitOffset, CodeSize bits wide, and advances BitOffset. A code that would
// reach past the copied raster is not read: the answer is EndCode and
// BitOffset stays.
int32_t fetchCode() noexcept;

// Stores one colour index of an interlaced image at column XC, row YC of
// pic8 and advances XC, YC and Pass through the four interlace passes.
// Nothing is stored outside the picture or without pic8.
void storePixel(int32_t index) noexcept;
