#include "scan_gif.h"

#include <cstring>
#include <iterator>
#include <mutex>

#include "upnp_mem.h"
#include "upnp_util.h"

gif_decoder_state gif_state;

namespace {

// Block introducers and extension labels of the GIF stream.
constexpr uint8_t kExtension = 0x21;
constexpr uint8_t kImageSeparator = 0x2C;
constexpr uint8_t kTrailer = 0x3B;
constexpr uint8_t kGraphicControl = 0xF9;
constexpr uint8_t kAspectExtension = 0x52;
constexpr uint8_t kPlainText = 0x01;
constexpr uint8_t kComment = 0xFE;
constexpr uint8_t kApplication = 0xFF;

// Logical screen descriptor after the signature, and image descriptor.
constexpr uint32_t kHeaderSize = 13;
constexpr uint32_t kDescriptorSize = 9;

// BitOffset is a signed 32-bit bit count, so no more raster than it can
// address is copied; a real picture's raster is far smaller.
constexpr uint32_t kMaxRaster = INT32_MAX / 8;

// Colours of the table used when a file has none; entry i takes row i % 16.
const uint8_t kDefaultColours[16][3] = {
    {0, 0, 0},       {0, 0, 128},     {0, 128, 0},     {0, 128, 128},
    {128, 0, 0},     {128, 0, 128},   {128, 128, 0},   {200, 200, 200},
    {100, 100, 100}, {100, 100, 255}, {100, 255, 100}, {100, 255, 255},
    {255, 100, 100}, {255, 100, 255}, {255, 255, 100}, {255, 255, 255},
};

// One interlace pass: the rows it covers step by step from its first row.
struct interlace_pass {
  int32_t first_row;
  int32_t step;
};
const interlace_pass kPasses[] = {{0, 8}, {4, 8}, {2, 4}, {1, 2}};

std::recursive_mutex &decoder_lock() {
  static std::recursive_mutex lock;
  return lock;
}

uint64_t g_pixel_limit = GIF_MAX_BLOCK;

// A bounded reader over the GIF data: every byte comes through it.
struct gif_cursor {
  const uint8_t *at;
  const uint8_t *end;

  uint32_t left() const { return static_cast<uint32_t>(end - at); }
  bool has(uint32_t n) const { return left() >= n; }
  uint8_t byte() { return *at++; }
  uint32_t u16() {
    uint32_t value = static_cast<uint32_t>(at[0]) | static_cast<uint32_t>(at[1]) << 8;
    at += 2;
    return value;
  }
};

// Reads a colour table of count entries into rr, gg, bb; false when the
// data ends first (the table is then left as it was).
bool read_colour_table(gif_cursor &in, int32_t count) {
  uint32_t bytes = static_cast<uint32_t>(count) * 3;
  if (!in.has(bytes)) return false;
  for (int32_t i = 0; i < count; ++i) {
    gif_state.rr[i] = in.byte();
    gif_state.gg[i] = in.byte();
    gif_state.bb[i] = in.byte();
  }
  return true;
}

// Skips data sub-blocks up to and with the terminating empty one; false
// when the data ends first.
bool skip_sub_blocks(gif_cursor &in) {
  while (in.has(1)) {
    uint32_t size = in.byte();
    if (size == 0) return true;
    if (!in.has(size)) {
      in.at = in.end;
      return false;
    }
    in.at += size;
  }
  return false;
}

// Skips one image (descriptor, local colour table, code size and data) that
// starts after its separator; false when the data ends inside it.
bool skip_image(gif_cursor &in) {
  if (!in.has(kDescriptorSize)) return false;
  in.at += kDescriptorSize - 1;
  uint8_t flags = in.byte();
  if (flags & 0x80) {
    uint32_t table = 3u << ((flags & 7) + 1);
    if (!in.has(table)) return false;
    in.at += table;
  }
  if (!in.has(1)) return false;
  in.byte();
  return skip_sub_blocks(in);
}

// Reads an extension whose label follows; false ends the parse (data ended).
bool read_extension(gif_cursor &in, int32_t images_seen, int32_t wanted) {
  if (!in.has(1)) return false;
  uint8_t label = in.byte();
  if (label == kGraphicControl && in.has(1)) {
    const uint8_t *block = in.at;
    uint32_t size = block[0];
    // Only the image right after this block is concerned.
    if (size >= 4 && in.has(1 + size) && (block[1] & 1) && images_seen + 1 == wanted)
      gif_state.transcol = block[4];
  } else if (label == kAspectExtension && in.has(3) && in.at[0] == 2) {
    uint8_t across = in.at[1];
    uint8_t down = in.at[2];
    gif_state.normaspect =
        across == 0 || down == 0 ? 1.0f : static_cast<float>(across) / static_cast<float>(down);
  }
  return skip_sub_blocks(in);
}

bool is_known_extension(uint8_t label) {
  static const uint8_t known[] = {kGraphicControl, kAspectExtension, kPlainText, kComment,
                                  kApplication};
  for (uint8_t k : known)
    if (k == label) return true;
  return false;
}

// Pushes one pixel on the output stack; false when it is full.
bool push_pixel(uint8_t *stack, uint8_t pixel) {
  if (gif_state.OutCount >= GIF_STACK_SIZE) return false;
  stack[gif_state.OutCount++] = pixel;
  return true;
}

// Sets the code width and the mask that goes with it.
void set_code_size(int32_t size) {
  gif_state.CodeSize = size;
  gif_state.ReadMask = (1 << size) - 1;
}

// Copies the image's data sub-blocks into Raster, never past the data end
// nor past what BitOffset can address.
void copy_raster(gif_cursor &in, uint32_t capacity) {
  uint32_t length = 0;
  while (in.has(1)) {
    uint32_t size = in.byte();
    if (size == 0) break;
    if (size > in.left()) size = in.left();
    if (size > capacity - length) size = capacity - length;
    memcpy(gif_state.Raster + length, in.at, size);
    length += size;
    in.at += size;
    if (length == capacity) break;
  }
  gif_state.RasterLength = length;
}

// The LZW state of one image, held for the time of readImage.
struct lzw_table {
  uint16_t prefix[GIF_TABLE_SIZE];
  uint8_t suffix[GIF_TABLE_SIZE];
  uint8_t stack[GIF_STACK_SIZE];
};

}  // namespace

void gif_lock_state() noexcept { decoder_lock().lock(); }

void gif_unlock_state() noexcept { decoder_lock().unlock(); }

void gif_reset_state() noexcept {
  std::lock_guard<std::recursive_mutex> guard(decoder_lock());
  if (gif_state.pic8 && gif_state.pic8 != gif_state.pic) upnp_free_impl(gif_state.pic8);
  if (gif_state.pic) upnp_free_impl(gif_state.pic);
  if (gif_state.Raster) upnp_free_impl(gif_state.Raster);
  // The colour table is cleared as well, so that an index beyond a short
  // table reads black rather than a colour of the previous picture.
  gif_state = gif_decoder_state{};
  gif_state.transcol = -1;
}

void gif_set_pixel_limit(uint32_t limit) noexcept {
  std::lock_guard<std::recursive_mutex> guard(decoder_lock());
  g_pixel_limit = limit == 0 ? GIF_MAX_BLOCK : limit;
}

int32_t fetchCode() noexcept {
  gif_decoder_state &s = gif_state;
  // The raster's end acts as the end code: a stream without one stops there.
  uint64_t end_bit = static_cast<uint64_t>(s.BitOffset) + static_cast<uint64_t>(s.CodeSize);
  if (!s.Raster || s.BitOffset < 0 || end_bit > static_cast<uint64_t>(s.RasterLength) * 8)
    return s.EndCode;
  uint32_t first = static_cast<uint32_t>(s.BitOffset) / 8;
  uint32_t bytes = s.CodeSize >= 8 ? 3 : 2;
  uint32_t value = 0;
  for (uint32_t i = 0; i < bytes && first + i < s.RasterLength; ++i)
    value |= static_cast<uint32_t>(s.Raster[first + i]) << (8 * i);
  int32_t code = static_cast<int32_t>((value >> (s.BitOffset % 8)) & static_cast<uint32_t>(s.ReadMask));
  s.BitOffset += s.CodeSize;
  return code;
}

void storePixel(int32_t index) noexcept {
  gif_decoder_state &s = gif_state;
  if (s.pic8 && s.XC >= 0 && s.XC < s.Width && s.YC >= 0 && s.YC < s.Height) {
    uint32_t at = static_cast<uint32_t>(s.YC) * static_cast<uint32_t>(s.Width) + static_cast<uint32_t>(s.XC);
    s.pic8[at] = static_cast<uint8_t>(index);
  }
  if (++s.XC < s.Width) return;
  s.XC = 0;
  if (s.Pass < 0 || s.Pass >= static_cast<int32_t>(std::size(kPasses))) return;
  s.YC += kPasses[s.Pass].step;
  // A pass whose first row lies outside the picture has no rows: the next
  // pass with one takes over, and after the last pass the rows run out.
  while (s.YC >= s.Height && s.Pass + 1 < static_cast<int32_t>(std::size(kPasses))) {
    ++s.Pass;
    s.YC = kPasses[s.Pass].first_row;
  }
}

void readImage(const uint8_t *image, uint32_t length) noexcept {
  gif_decoder_state &s = gif_state;
  if (!image || !s.RawGIF || image < s.RawGIF) return;
  gif_cursor in{image, s.RawGIF + length};
  if (in.at > in.end || !in.has(kDescriptorSize)) return;
  in.at += 4;  // left and top: the picture is decoded on its own
  s.Width = static_cast<int32_t>(in.u16());
  s.Height = static_cast<int32_t>(in.u16());
  uint8_t flags = in.byte();
  s.Interlace = (flags & 0x40) ? 1 : 0;
  if ((flags & 0x80) && !read_colour_table(in, 1 << ((flags & 7) + 1))) return;
  if (!in.has(1)) return;
  int32_t min_code_size = in.byte();

  // Codes are at most 12 bits wide, so a clear code beyond the table (a
  // minimum code size above 11) cannot start a valid stream: the picture is
  // then decoded as one that ends at once.
  bool codes_fit = min_code_size < GIF_MAX_CODE_SIZE;
  int32_t clear_code = codes_fit ? 1 << min_code_size : GIF_TABLE_SIZE;
  int32_t end_code = clear_code + 1;
  int32_t first_free = clear_code + 2;
  int32_t initial_size = codes_fit ? min_code_size + 1 : GIF_MAX_CODE_SIZE;
  set_code_size(initial_size);
  int32_t limit = 1 << initial_size;
  int32_t next_free = first_free;
  int32_t previous = 0;
  uint8_t first_pixel = 0;
  s.EndCode = end_code;
  s.BitOffset = 0;
  s.OutCount = 0;

  uint32_t capacity = length < kMaxRaster ? length : kMaxRaster;
  s.Raster = static_cast<uint8_t *>(upnp_malloc_impl(capacity ? capacity : 1));
  if (!s.Raster) return;
  s.RasterLength = 0;
  if (codes_fit) copy_raster(in, capacity);

  uint64_t pixels = static_cast<uint64_t>(s.Width) * static_cast<uint64_t>(s.Height);
  lzw_table *table = nullptr;
  if (pixels <= g_pixel_limit) {
    // Zeroed, so that rows the code stream never reaches hold index 0.
    s.pic8 = static_cast<uint8_t *>(upnp_calloc_impl(pixels ? static_cast<size_t>(pixels) : 1, 1));
    table = static_cast<lzw_table *>(upnp_calloc_impl(1, sizeof(lzw_table)));
  }
  if (!s.pic8 || !table) {
    // No pixel is written without a picture to hold it.
    if (s.pic8) upnp_free_impl(s.pic8);
    s.pic8 = nullptr;
    if (table) upnp_free_impl(table);
    upnp_free_impl(s.Raster);
    s.Raster = nullptr;
    return;
  }

  uint32_t total = static_cast<uint32_t>(pixels);
  uint32_t written = 0;
  // Writes one pixel in reading order or through the interlace passes.
  auto put = [&](uint8_t pixel) {
    if (s.Interlace)
      storePixel(pixel);
    else
      s.pic8[written] = pixel;
    ++written;
  };

  int32_t code = fetchCode();
  while (code != end_code && written < total) {
    if (code == clear_code) {
      set_code_size(initial_size);
      limit = 1 << initial_size;
      next_free = first_free;
      // Each fetch consumes raster or answers the end code, so this ends.
      do code = fetchCode();
      while (code == clear_code);
      if (code == end_code) break;
      put(static_cast<uint8_t>(code));
      previous = code;
      first_pixel = static_cast<uint8_t>(code);
      code = fetchCode();
      continue;
    }
    if (next_free >= GIF_TABLE_SIZE) break;

    // Build the string on the stack, last pixel first.
    bool overflow = false;
    int32_t walk = code;
    if (code >= next_free) {
      overflow = !push_pixel(table->stack, first_pixel);
      walk = previous;
    }
    while (!overflow && walk >= clear_code) {
      // An entry not yet added (a damaged stream) holds no string: it
      // ends the walk as pixel 0, which keeps every walk in the table.
      if (walk >= next_free) {
        walk = 0;
        break;
      }
      overflow = !push_pixel(table->stack, table->suffix[walk]);
      walk = table->prefix[walk];
    }
    if (overflow || !push_pixel(table->stack, static_cast<uint8_t>(walk))) break;
    first_pixel = static_cast<uint8_t>(walk);

    uint32_t count = static_cast<uint32_t>(s.OutCount);
    if (count > total - written) count = total - written;
    for (uint32_t i = 0; i < count; ++i) put(table->stack[s.OutCount - 1 - static_cast<int32_t>(i)]);

    table->prefix[next_free] = static_cast<uint16_t>(previous);
    table->suffix[next_free] = first_pixel;
    ++next_free;
    s.OutCount = 0;
    previous = code;
    if (next_free >= limit && s.CodeSize < GIF_MAX_CODE_SIZE) {
      set_code_size(s.CodeSize + 1);
      limit <<= 1;
    }
    code = fetchCode();
  }
  s.OutCount = 0;

  upnp_free_impl(table);
  if (s.pic && s.pic != s.pic8) upnp_free_impl(s.pic);
  s.pic = s.pic8;
  s.pix_w = s.Width;
  s.pix_h = s.Height;
  upnp_free_impl(s.Raster);
  s.Raster = nullptr;
  s.RasterLength = 0;
}

int ReadGIF(const uint8_t *data, uint32_t length, int32_t wanted) noexcept {
  std::lock_guard<std::recursive_mutex> guard(decoder_lock());
  gif_decoder_state &s = gif_state;
  if (!data || length < 6 || (memcmp(data, "GIF87a", 6) != 0 && memcmp(data, "GIF89a", 6) != 0)) {
    s.pix_w = 10;
    s.pix_h = 10;
    return 0;
  }
  s.RawGIF = data;
  s.gif89 = data[4] == '9' ? 1 : 0;
  if (length < kHeaderSize) return 0;
  gif_cursor in{data + kHeaderSize, data + length};
  uint8_t screen_flags = data[10];
  uint8_t aspect = data[12];
  s.HasColormap = (screen_flags & 0x80) ? 1 : 0;
  s.BitsPerPixel = (screen_flags & 7) + 1;
  s.numcols = 1 << s.BitsPerPixel;
  s.BitMask = s.numcols - 1;
  if (aspect != 0) {
    if (!s.gif89) return 0;
    s.normaspect = static_cast<float>(aspect + 15) / 64.0f;
  }
  if (s.HasColormap) {
    if (!read_colour_table(in, s.numcols)) return 0;
  } else {
    for (int32_t i = 0; i < GIF_COLOURS; ++i) {
      s.rr[i] = kDefaultColours[i % 16][0];
      s.gg[i] = kDefaultColours[i % 16][1];
      s.bb[i] = kDefaultColours[i % 16][2];
    }
  }

  int32_t images_seen = 0;
  bool decoded = false;
  // Every turn consumes at least one byte, so the walk ends with the data.
  while (in.has(1)) {
    uint8_t block = in.byte();
    if (block == kTrailer) break;
    if (block == kExtension) {
      if (decoded && in.has(1) && !is_known_extension(in.at[0])) return 0;
      if (!read_extension(in, images_seen, wanted)) break;
    } else if (block == kImageSeparator) {
      ++images_seen;
      if (images_seen == wanted) {
        readImage(in.at, length);
        decoded = true;
      }
      if (!skip_image(in)) break;
    } else if (!decoded) {
      return 0;
    } else {
      // Bytes after the wanted picture that are no block end the stream;
      // the picture itself is complete.
      break;
    }
  }
  return decoded ? wanted : 0;
}

int gif_picture_to_rgb(uint8_t **rgb, uint8_t **mask, int32_t *width, int32_t *height) noexcept {
  if (rgb) *rgb = nullptr;
  if (mask) *mask = nullptr;
  if (width) *width = 0;
  if (height) *height = 0;
  if (!rgb || !mask || !width || !height) return 0;

  std::lock_guard<std::recursive_mutex> guard(decoder_lock());
  const gif_decoder_state &s = gif_state;
  if (!s.pic || s.pix_w < 0 || s.pix_h < 0) return 0;
  // In 64 bits: on the box, width x height x 3 of a large picture wraps
  // around in size_t and would give a buffer far too small.
  uint64_t pixels = static_cast<uint64_t>(s.pix_w) * static_cast<uint64_t>(s.pix_h);
  uint64_t rgb_size = pixels * 3 + GIF_BUFFER_SLACK;
  if (rgb_size > GIF_MAX_BLOCK) return 0;
  uint8_t *colours = static_cast<uint8_t *>(upnp_calloc_impl(static_cast<size_t>(rgb_size), 1));
  uint8_t *opaque =
      static_cast<uint8_t *>(upnp_calloc_impl(static_cast<size_t>(pixels + GIF_BUFFER_SLACK), 1));
  if (!colours || !opaque) {
    if (colours) upnp_free_impl(colours);
    if (opaque) upnp_free_impl(opaque);
    return 0;
  }
  for (uint32_t i = 0; i < static_cast<uint32_t>(pixels); ++i) {
    uint8_t index = s.pic[i];
    colours[3 * i] = s.rr[index];
    colours[3 * i + 1] = s.gg[index];
    colours[3 * i + 2] = s.bb[index];
    opaque[i] = index == s.transcol ? 0 : 1;
  }
  *rgb = colours;
  *mask = opaque;
  *width = s.pix_w;
  *height = s.pix_h;
  return 1;
}

int gif_decode_buffer(const uint8_t *data, uint32_t length, int32_t image, uint8_t **rgb,
                      uint8_t **mask, int32_t *width, int32_t *height) noexcept {
  std::lock_guard<std::recursive_mutex> guard(decoder_lock());
  gif_reset_state();
  // Whatever ReadGIF answers, only a picture this decode produced is
  // converted: data that is not GIF, or an image that could not be decoded,
  // leaves none.
  if (data) ReadGIF(data, length, image);
  int result = gif_picture_to_rgb(rgb, mask, width, height);
  gif_reset_state();
  return result;
}

int gif_load_resource(const char *name, uint8_t **rgb, uint8_t **mask, int32_t *width,
                      int32_t *height) noexcept {
  if (rgb) *rgb = nullptr;
  if (mask) *mask = nullptr;
  if (width) *width = 0;
  if (height) *height = 0;
  uint32_t size = 0;
  char *data = nullptr;
  if (!name || !upnp_resource_get(name, &size, &data)) return 0;
  int result =
      gif_decode_buffer(reinterpret_cast<const uint8_t *>(data), size, 1, rgb, mask, width, height);
  upnp_free_impl(data);
  return result;
}
