/*
 * Checks the GIF decoder from its inner steps up to whole files. Hand-built code streams and block
 * sequences go through ReadGIF or gif_decode_buffer and are compared with indices, colours and
 * masks worked out by hand, while pictures made by ImageMagick and ffmpeg are compared with
 * ImageMagick's own decoding. The decoder works on one shared gif_state, so tests that touch it
 * directly hold its lock, reset it before use and reset it again before unlocking. Other tests
 * cover size limits, failing allocations, null arguments, resource loading and parallel decodes.
 */
#include "scan_gif.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "upnp_mem.h"
#include "upnp_util.h"
#include "zm_test_gif.h"
#include "zm_test_mem.h"
#include "zm_test_util.h"

namespace {

using zm_test::GifCodes;
using zm_test::GifColour;

const char kConvert[] = "/usr/bin/convert";
const char kFfmpeg[] = "/usr/bin/ffmpeg";

// Four grey levels: enough for every hand-built stream with minimum code
// size 2.
const std::vector<GifColour> kGreys = {{0, 0, 0}, {85, 85, 85}, {170, 170, 170}, {255, 255, 255}};

// What ReadGIF left for one stream, copied out of the decoder state.
struct Decoded {
  int result = 0;
  // Kept apart from result because the two can disagree: an image cut inside its descriptor gives
  // result 1 without a picture, and an unknown extension after the image gives 0 with one.
  bool has_picture = false;
  int32_t width = 0;
  int32_t height = 0;
  int32_t transcol = -1;
  float aspect = 0;
  std::vector<uint8_t> indices;
};

// Runs ReadGIF on a freshly reset state and copies out what the tests compare. The lock spans the
// whole sequence, since the fields read afterwards belong to the shared state. Copying the indices
// has to come before the second reset, which clears the state for the next user.
Decoded read_gif(const std::string &gif, int32_t wanted = 1) {
  Decoded out;
  gif_lock_state();
  gif_reset_state();
  out.result = ReadGIF(reinterpret_cast<const uint8_t *>(gif.data()),
                       static_cast<uint32_t>(gif.size()), wanted);
  out.width = gif_state.pix_w;
  out.height = gif_state.pix_h;
  out.transcol = gif_state.transcol;
  out.aspect = gif_state.normaspect;
  out.has_picture = gif_state.pic != nullptr;
  if (gif_state.pic)
    out.indices.assign(gif_state.pic, gif_state.pic + static_cast<size_t>(out.width) * out.height);
  gif_reset_state();
  gif_unlock_state();
  return out;
}

// The bytes of a literal, embedded NULs included.
template <size_t N>
std::string bytes(const char (&literal)[N]) {
  // Building a string from the bare pointer would stop at the first NUL. N counts the terminating
  // NUL as well, so N - 1 leaves out that one and keeps those written in the literal.
  return std::string(literal, N - 1);
}

// Indices from a text of digits, one per pixel.
std::vector<uint8_t> digits(const std::string &text) {
  // Each character gives one index, so this notation reaches indices 0 to 9; streams with larger
  // literals build their expectation in a loop instead.
  std::vector<uint8_t> out;
  for (char c : text) out.push_back(static_cast<uint8_t>(c - '0'));
  return out;
}

// A file of one image with the grey table around a code stream.
std::string one_image(int width, int height, int min_size, const std::string &codes,
                      bool interlaced = false) {
  return zm_test::gif_header(width, height, kGreys) +
         zm_test::gif_image(width, height, min_size, codes, interlaced) + zm_test::gif_trailer();
}

struct RgbPicture {
  int result = 0;
  int32_t width = 0;
  int32_t height = 0;
  std::string rgb;
  std::string mask;
};

// Takes the path a caller outside the decoder takes: no lock and no reset here, unlike read_gif.
// The two buffers belong to the caller afterwards, so they are copied into strings and freed with
// upnp_free_impl. On failure the strings stay empty, which OutOfMemoryLeavesNoPictureAndNoLeak
// relies on.
RgbPicture decode_rgb(const std::string &gif, int32_t image = 1) {
  RgbPicture out;
  uint8_t *rgb = nullptr;
  uint8_t *mask = nullptr;
  out.result = gif_decode_buffer(reinterpret_cast<const uint8_t *>(gif.data()),
                                 static_cast<uint32_t>(gif.size()), image, &rgb, &mask,
                                 &out.width, &out.height);
  if (rgb) {
    out.rgb.assign(reinterpret_cast<char *>(rgb), static_cast<size_t>(out.width) * out.height * 3);
    upnp_free_impl(rgb);
  }
  if (mask) {
    out.mask.assign(reinterpret_cast<char *>(mask), static_cast<size_t>(out.width) * out.height);
    upnp_free_impl(mask);
  }
  return out;
}

class GifDecoder : public zm_test::MemCheckedTest {};

// ---- LZW code streams ----

struct LzwStreamCase {
  int line;
  const char *what;
  int width;
  int height;
  bool interlaced;
  // With minimum code size n the clear code is 2^n, the end code is 2^n + 1, and the first free
  // entry is 2^n + 2. Codes start n + 1 bits wide.
  int min_size;
  std::string codes;
  // Holds width x height indices in display order, top row first, even for interlaced rows. Pixels
  // the stream never reaches are expected as 0.
  std::vector<uint8_t> expected;
};

// Minimum code size 8 from a clear code: the literals 0..254 fill entries
// 258..511, so the width has grown to 10 bits when code 300 (entry 300: the
// literals 42 and 43) is read.
LzwStreamCase width_growth_case() {
  GifCodes codes(8);
  codes.clear();
  std::vector<uint8_t> expected;
  for (int i = 0; i < 255; ++i) {
    codes.code(i);
    expected.push_back(static_cast<uint8_t>(i));
  }
  // Code 300 alone would not reveal a decoder stuck at 9 bits, as its tenth bit is 0. The end code
  // does: read 9 bits wide from that leftover bit, 257 turns into literal 2, and a stray pixel 2
  // would follow the 43.
  codes.code(300).end();
  expected.push_back(42);
  expected.push_back(43);
  // The literals and the string of code 300 make 255 + 2 = 257 pixels of 272, so the last 15 must
  // stay 0.
  expected.resize(16 * 17, 0);
  return {__LINE__, "width grows to 10 bits at 512", 16, 17, false, 8, codes.bytes(), expected};
}

// The table full (entries up to 4095) and then a code that is not the clear
// code: decoding stops there. With tail_clear the stream goes on with a
// clear code instead, which resets width and table.
LzwStreamCase full_table_case(bool tail_clear) {
  GifCodes codes(8);
  codes.clear();
  std::vector<uint8_t> expected;
  // The first literal adds no entry, each further one adds one: 258..4095.
  for (int i = 0; i < 1 + 4096 - 258; ++i) {
    // The values run from 1 to 251 and never give 0, so a decoded pixel cannot be mistaken for one
    // that was left unwritten.
    int literal = (i * 7) % 251 + 1;
    codes.code(literal);
    expected.push_back(static_cast<uint8_t>(literal));
  }
  // This checks the stream builder, not the decoder: the case is worth running only if the builder
  // has also reached the 12-bit limit.
  EXPECT_EQ(codes.width(), 12);
  if (tail_clear) {
    // After the clear code the builder and the decoder must both be back at 9 bits; otherwise the
    // two 9s come out wrong.
    codes.clear().code(9).code(9);
    expected.push_back(9);
    expected.push_back(9);
  } else {
    // These two literals are left out of the expected pixels: the decoder has to stop at the first
    // one, and 5 and 6 would show up if it went on.
    codes.code(5).code(6);
  }
  codes.end();
  // The literals fill 3839 of the 4096 pixels, or 3841 with the two 9s, which leaves room for
  // stray output to be noticed.
  expected.resize(64 * 64, 0);
  return {__LINE__, tail_clear ? "full table, then clear" : "full table, then a data code", 64, 64,
          false, 8, codes.bytes(), expected};
}

std::vector<LzwStreamCase> stream_cases() {
  // Most rows use minimum code size 2: clear is 4, end is 5 and the first free entry is 6. Codes
  // 1, 2, 6 give 1 2 1 2, because reading 2 adds entry 6 as "1 2". Codes 1, 6, 7 each name the
  // entry just being added, so 6 is "1 1" and 7 is "1 1 1", six pixels of 1 in total.
  std::vector<LzwStreamCase> rows = {
      {__LINE__, "end code first", 4, 2, false, 2, GifCodes(2).end().bytes(), digits("00000000")},
      {__LINE__, "clear then end", 4, 2, false, 2, GifCodes(2).clear().end().bytes(),
       digits("00000000")},
      // Previous code 0 and first pixel 0: entry 6 is "0 1", not "1 ...".
      {__LINE__, "no leading clear code", 4, 2, false, 2, GifCodes(2).codes({1, 6}).end().bytes(),
       digits("10100000")},
      {__LINE__, "two clears act as one", 4, 2, false, 2,
       GifCodes(2).clear().clear().codes({1, 2, 6}).end().bytes(), digits("12120000")},
      {__LINE__, "code above the end code after a clear is a pixel", 4, 2, false, 2,
       GifCodes(2).clear().raw(7, 3).end().bytes(), digits("70000000")},
      {__LINE__, "code equal to the next free code", 4, 2, false, 2,
       GifCodes(2).clear().codes({1, 6, 7}).end().bytes(), digits("11111100")},
      {__LINE__, "more codes than pixels", 3, 1, false, 2,
       GifCodes(2).clear().codes({1, 2, 3, 1}).end().bytes(), digits("123")},
      {__LINE__, "last string cut at the picture's end", 3, 1, false, 2,
       GifCodes(2).clear().codes({1, 2, 6}).end().bytes(), digits("121")},
      {__LINE__, "raster ends without an end code", 4, 2, false, 2,
       GifCodes(2).clear().codes({1, 2, 3}).bytes(), digits("12300000")},
      {__LINE__, "empty raster", 4, 2, false, 2, "", digits("00000000")},
      // Code 6 names the previous code's string, and the previous code (7)
      // has no entry: the walk ends there as pixel 0.
      {__LINE__, "walk reaches an entry not yet added", 4, 2, false, 2,
       GifCodes(2).clear().raw(7, 3).code(6).end().bytes(), digits("70700000")},
      // Entries 6 and 7 end up naming each other as prefix: the walk of code
      // 6 fills the stack and decoding stops before the final 1.
      {__LINE__, "cyclic table stops decoding", 5, 2, false, 2,
       GifCodes(2).clear().raw(7, 3).codes({6, 7, 6, 1}).end().bytes(), digits("7070000000")},
      {__LINE__, "minimum code size beyond 12-bit codes", 2, 2, false, 12,
       std::string("\x12\x34\x56\x78", 4), digits("0000")},
      {__LINE__, "interlaced, 8 rows", 1, 8, true, 3,
       GifCodes(3).clear().codes({0, 1, 2, 3, 4, 5, 6, 7}).end().bytes(), digits("04251637")},
      {__LINE__, "interlaced, 3 rows", 2, 3, true, 2,
       GifCodes(2).clear().codes({1, 1, 2, 2, 3, 3}).end().bytes(), digits("113322")},
      {__LINE__, "interlaced rows never reached hold 0", 1, 8, true, 2,
       GifCodes(2).clear().codes({1, 2}).end().bytes(), digits("10002000")},
      {__LINE__, "width 0", 0, 5, false, 2, GifCodes(2).clear().codes({1, 2}).end().bytes(), {}},
      {__LINE__, "height 0", 5, 0, true, 2, GifCodes(2).clear().codes({1, 2}).end().bytes(), {}},
  };
  rows.push_back(width_growth_case());
  rows.push_back(full_table_case(false));
  rows.push_back(full_table_case(true));
  return rows;
}

TEST_F(GifDecoder, DecodesHandBuiltCodeStreams) {
  for (const LzwStreamCase &row : stream_cases()) {
    SCOPED_TRACE(testing::Message() << "line " << row.line << ": " << row.what);
    Decoded got =
        read_gif(one_image(row.width, row.height, row.min_size, row.codes, row.interlaced));
    // Broken or short code streams still count as a decoded image. The damage shows in the
    // indices, not in the result.
    EXPECT_EQ(got.result, 1);
    // This holds for the rows of width 0 or height 0 as well: their picture has no pixels, but its
    // pointer is not null.
    ASSERT_TRUE(got.has_picture);
    EXPECT_EQ(got.width, row.width);
    EXPECT_EQ(got.height, row.height);
    EXPECT_EQ(got.indices, row.expected);
  }
}

// ---- the two inner steps ----

TEST_F(GifDecoder, FetchCodeReadsOnlyTheCopiedRaster) {
  struct Case {
    int line;
    std::vector<uint8_t> raster;
    int32_t offset;
    int32_t size;
    int32_t code;
    int32_t next_offset;
  };
  // Bits are taken from the low end of each byte. 0xAC 0x01 read 3 bits at a time gives 4 (bits 0
  // to 2), then 5 (bits 3 to 5), then 6, whose low two bits are the top of 0xAC and whose high bit
  // comes from 0x01.
  const Case cases[] = {
      {__LINE__, {0xAC, 0x01}, 0, 3, 4, 3},
      {__LINE__, {0xAC, 0x01}, 3, 3, 5, 6},
      {__LINE__, {0xAC, 0x01}, 6, 3, 6, 9},
      // 12 bits from bit 7 span three bytes.
      {__LINE__, {0xFF, 0xFF, 0x01, 0xFF}, 7, 12, 0x3FF, 19},
      // A code that ends on the raster's last bit is read, nothing beyond.
      {__LINE__, {0x00, 0xFF}, 7, 9, 0x1FE, 16},
      {__LINE__, {0x80}, 7, 1, 1, 8},
      // A code that would reach past the raster is the end code; the
      // position stays.
      {__LINE__, {0x00, 0xFF}, 8, 9, 257, 8},
      {__LINE__, {0xFF}, 0, 9, 257, 0},
      {__LINE__, {}, 0, 3, 257, 0},
  };
  // Held over the whole loop, because the test writes the decoder's fields directly instead of
  // going through ReadGIF.
  gif_lock_state();
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << "line " << c.line);
    gif_reset_state();
    // A block of exactly the raster's size, so that a read beyond shows.
    uint8_t *raster = static_cast<uint8_t *>(upnp_malloc_impl(c.raster.size() + 1));
    ASSERT_NE(raster, nullptr);
    if (!c.raster.empty()) memcpy(raster, c.raster.data(), c.raster.size());
    gif_state.Raster = raster;
    gif_state.RasterLength = static_cast<uint32_t>(c.raster.size());
    gif_state.BitOffset = c.offset;
    gif_state.CodeSize = c.size;
    // The mask has the lowest CodeSize bits set, such as 7 for 3 bits and 0xFFF for 12, and must
    // be changed together with CodeSize.
    gif_state.ReadMask = (1 << c.size) - 1;
    // No readable code in the table equals 257, so getting 257 back can only mean that the raster
    // was too short.
    gif_state.EndCode = 257;
    EXPECT_EQ(fetchCode(), c.code);
    EXPECT_EQ(gif_state.BitOffset, c.next_offset);
    // The raster belongs to the test. It is taken out of the state before being freed, so that the
    // reset in the next round does not meet a stale pointer.
    gif_state.Raster = nullptr;
    upnp_free_impl(raster);
  }
  gif_reset_state();
  EXPECT_EQ(fetchCode(), 0) << "no raster: the end code of a reset state";
  gif_unlock_state();
}

TEST_F(GifDecoder, StorePixelFollowsTheInterlacePasses) {
  struct Case {
    int line;
    int32_t height;
    std::vector<int32_t> rows;  // rows in the order they are filled
  };
  // The passes take rows 0, 8, 16 and so on, then 4, 12, then 2, 6, 10, then the odd rows. A pass
  // whose first row lies outside the picture is skipped: with height 3 there is no row 4, so the
  // order is 0, 2, 1.
  const Case cases[] = {
      {__LINE__, 1, {0}},
      {__LINE__, 2, {0, 1}},
      {__LINE__, 3, {0, 2, 1}},
      {__LINE__, 4, {0, 2, 1, 3}},
      {__LINE__, 5, {0, 4, 2, 1, 3}},
      {__LINE__, 8, {0, 4, 2, 6, 1, 3, 5, 7}},
      {__LINE__, 9, {0, 8, 4, 2, 6, 1, 3, 5, 7}},
      {__LINE__, 17, {0, 8, 16, 4, 12, 2, 6, 10, 14, 1, 3, 5, 7, 9, 11, 13, 15}},
  };
  const int32_t width = 3;
  gif_lock_state();
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << "line " << c.line);
    gif_reset_state();
    size_t size = static_cast<size_t>(width) * c.height;
    uint8_t *picture = static_cast<uint8_t *>(upnp_calloc_impl(size, 1));
    ASSERT_NE(picture, nullptr);
    gif_state.pic8 = picture;
    gif_state.Width = width;
    gif_state.Height = c.height;
    // Three pixels more than the picture holds: they are dropped.
    for (int32_t i = 0; i < width * c.height + 3; ++i) storePixel(i / width + 1);
    // Turns the fill order into a picture. For height 3 the order 0, 2, 1 puts value 1 in row 0, 2
    // in row 2 and 3 in row 1, which reads 111 333 222 from the top.
    std::vector<uint8_t> expected(size);
    for (size_t n = 0; n < c.rows.size(); ++n)
      for (int32_t x = 0; x < width; ++x)
        expected[static_cast<size_t>(c.rows[n]) * width + x] = static_cast<uint8_t>(n + 1);
    EXPECT_EQ(std::vector<uint8_t>(picture, picture + size), expected);
    gif_state.pic8 = nullptr;
    upnp_free_impl(picture);
  }
  // Without a picture nothing is stored, and the position still moves.
  gif_reset_state();
  gif_state.Width = 2;
  gif_state.Height = 8;
  // Four pixels of width 2 fill two rows. At height 8 the first pass has just row 0 and the second
  // just row 4, and Pass counts from 0, so the third pass reads as 2.
  for (int i = 0; i < 4; ++i) storePixel(1);
  // Rows 0 and 4 done: the third pass begins at row 2.
  EXPECT_EQ(gif_state.YC, 2);
  EXPECT_EQ(gif_state.Pass, 2);
  gif_reset_state();
  gif_unlock_state();
}

// ---- the stream around the images ----

TEST_F(GifDecoder, ReadsTheBlocksOfTheStream) {
  // The two images differ in width, 2 and 1, so the width column tells which of them was decoded.
  const std::string image = zm_test::gif_image(2, 1, 2, GifCodes(2).clear().codes({1, 2}).end().bytes());
  const std::string image_b = zm_test::gif_image(1, 1, 2, GifCodes(2).clear().code(3).end().bytes());
  const std::string header = zm_test::gif_header(2, 1, kGreys);
  // The literal is split after \x03 because a hex escape takes in as many hex digits as follow,
  // and a, b and c are hex digits.
  const std::string comment = bytes("\x21\xFE\x03" "abc\x00");
  struct Case {
    int line;
    const char *what;
    std::string data;
    int32_t wanted;
    // Either the number of the wanted image, when the stream got as far as it, or 0.
    int result;
    bool picture;
    int32_t width;
    int32_t transcol;
  };
  // Width tells how far the reader came without an image: it stays 10 when the signature is
  // refused and becomes 0 once the signature has been accepted. The header is 6 bytes of
  // signature, 7 of screen description and 12 of colours, so cutting it at 10 falls in the
  // description and at 20 in the colour table. Transparency applies to the image that follows it,
  // which is why the second image reports -1.
  const Case cases[] = {
      {__LINE__, "one image", header + image + ";", 1, 1, true, 2, -1},
      {__LINE__, "not GIF", "GIF90a" + header.substr(6) + image + ";", 1, 0, false, 10, -1},
      {__LINE__, "empty data", "", 1, 0, false, 10, -1},
      {__LINE__, "header cut short", header.substr(0, 10), 1, 0, false, 0, -1},
      {__LINE__, "colour table cut short", header.substr(0, 20), 1, 0, false, 0, -1},
      {__LINE__, "GIF87a with an aspect byte", zm_test::gif_header(2, 1, kGreys, "GIF87a", 49) + image,
       1, 0, false, 0, -1},
      {__LINE__, "GIF87a without one", zm_test::gif_header(2, 1, kGreys, "GIF87a") + image + ";", 1,
       1, true, 2, -1},
      {__LINE__, "no image before the trailer", header + comment + ";", 1, 0, false, 0, -1},
      {__LINE__, "stray byte before the image", header + "\x01" + image + ";", 1, 0, false, 0, -1},
      {__LINE__, "stray byte after the image", header + image + "\x01" + image_b, 1, 1, true, 2, -1},
      {__LINE__, "no trailer", header + image, 1, 1, true, 2, -1},
      {__LINE__, "image cut inside its data", header + image.substr(0, image.size() - 2), 1, 1, true,
       2, -1},
      {__LINE__, "image cut inside its descriptor", header + image.substr(0, 5), 1, 1, false, 0, -1},
      {__LINE__, "second image wanted", header + image + image_b + ";", 2, 2, true, 1, -1},
      {__LINE__, "wanted image missing", header + image + ";", 2, 0, false, 0, -1},
      {__LINE__, "extensions skipped", header + comment + bytes("\x21\x01\x02zz\x00") + image + ";", 1, 1,
       true, 2, -1},
      {__LINE__, "unknown extension after the image", header + image + bytes("\x21\x99\x01z\x00;"), 1, 0,
       true, 2, -1},
      {__LINE__, "unknown extension before it", header + bytes("\x21\x99\x01z\x00") + image + ";", 1, 1,
       true, 2, -1},
      {__LINE__, "transparent index", header + zm_test::gif_transparency(3) + image + ";", 1, 1, true,
       2, 3},
      {__LINE__, "transparency of another image", header + zm_test::gif_transparency(3) + image +
       image_b + ";", 2, 2, true, 1, -1},
      {__LINE__, "transparency flag not set",
       header + bytes("\x21\xF9\x04\x00\x00\x00\x03\x00") + image + ";", 1, 1, true, 2, -1},
      {__LINE__, "graphic control block too short",
       header + bytes("\x21\xF9\x02\x01\x00\x00") + image + ";", 1, 1, true, 2, -1},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << "line " << c.line << ": " << c.what);
    Decoded got = read_gif(c.data, c.wanted);
    EXPECT_EQ(got.result, c.result);
    EXPECT_EQ(got.has_picture, c.picture);
    EXPECT_EQ(got.width, c.width);
    EXPECT_EQ(got.transcol, c.transcol);
  }
}

TEST_F(GifDecoder, PixelAspectRatio) {
  const std::string image = zm_test::gif_image(1, 1, 2, GifCodes(2).clear().code(1).end().bytes());
  struct Case {
    int line;
    uint8_t aspect_byte;
    std::string extension;
    float aspect;
  };
  // A nonzero aspect byte means (byte + 15) / 64, so 49 gives 1.0 and 17 gives 0.5, while 0 gives
  // no ratio. The extension block divides its two bytes: 3 and 2 make 1.5. A zero divisor gives
  // 1.0, and a block of length 3 instead of 2 is ignored.
  const Case cases[] = {
      {__LINE__, 0, "", 0.0f},
      {__LINE__, 49, "", 1.0f},
      {__LINE__, 17, "", 0.5f},
      {__LINE__, 0, bytes("\x21\x52\x02\x03\x02\x00"), 1.5f},
      {__LINE__, 0, bytes("\x21\x52\x02\x03\x00\x00"), 1.0f},
      {__LINE__, 0, bytes("\x21\x52\x03\x03\x02\x01\x00"), 0.0f},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << "line " << c.line);
    Decoded got =
        read_gif(zm_test::gif_header(1, 1, kGreys, "GIF89a", c.aspect_byte) + c.extension + image + ";");
    EXPECT_EQ(got.result, 1);
    EXPECT_FLOAT_EQ(got.aspect, c.aspect);
  }
}

TEST_F(GifDecoder, ColourTables) {
  // Literal codes of minimum code size 8, one pixel each.
  const std::vector<int> indices = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 23, 255};
  GifCodes codes(8);
  codes.clear();
  // A clear code before each literal keeps the table empty and the codes 9 bits wide, so each
  // index arrives as a plain literal and the test depends on colours alone.
  for (int index : indices) codes.clear().code(index);
  codes.end();
  const int width = static_cast<int>(indices.size());
  const std::string raster = codes.bytes();

  // Without a global table: the sixteen built-in colours, repeated.
  const uint8_t builtin[16][3] = {{0, 0, 0},       {0, 0, 128},     {0, 128, 0},     {0, 128, 128},
                                  {128, 0, 0},     {128, 0, 128},   {128, 128, 0},   {200, 200, 200},
                                  {100, 100, 100}, {100, 100, 255}, {100, 255, 100}, {100, 255, 255},
                                  {255, 100, 100}, {255, 100, 255}, {255, 255, 100}, {255, 255, 255}};
  RgbPicture got =
      decode_rgb(zm_test::gif_header(width, 1, {}) + zm_test::gif_image(width, 1, 8, raster) + ";");
  ASSERT_EQ(got.result, 1);
  ASSERT_EQ(got.rgb.size(), indices.size() * 3);
  // Indices past 15 wrap around: 16 shows colour 0, 23 shows colour 7 (200, 200, 200) and 255
  // shows colour 15, white.
  for (size_t i = 0; i < indices.size(); ++i) {
    SCOPED_TRACE(testing::Message() << "index " << indices[i]);
    for (int k = 0; k < 3; ++k)
      EXPECT_EQ(static_cast<uint8_t>(got.rgb[3 * i + k]), builtin[indices[i] % 16][k]);
  }

  // A local table replaces the entries it has for its image; the global
  // table's further entries stay, and entries no table set read black,
  // whatever the previous picture held.
  const std::vector<GifColour> local = {{9, 8, 7}, {6, 5, 4}};
  got = decode_rgb(zm_test::gif_header(width, 1, kGreys) +
                   zm_test::gif_image(width, 1, 8, raster, false, local) + ";");
  ASSERT_EQ(got.result, 1);
  // Indices 0 and 1 come from the local table, 2 and 3 from the global greys. The other 15 indices
  // were set by neither, so the string is filled with zeros to 57 bytes. The previous decode left
  // built-in colours there, which must not show through.
  std::string expected = bytes("\x09\x08\x07\x06\x05\x04\xAA\xAA\xAA\xFF\xFF\xFF");
  expected.resize(indices.size() * 3, '\0');
  EXPECT_EQ(got.rgb, expected);
  EXPECT_EQ(got.mask, std::string(indices.size(), '\1'));
}

TEST_F(GifDecoder, MaskMarksTheTransparentIndex) {
  const std::string codes = GifCodes(2).clear().codes({1, 2, 3, 2}).end().bytes();
  const std::string gif = zm_test::gif_header(4, 1, kGreys) + zm_test::gif_transparency(2) +
                          zm_test::gif_image(4, 1, 2, codes) + ";";
  RgbPicture got = decode_rgb(gif);
  ASSERT_EQ(got.result, 1);
  // Mask value 1 means opaque. Index 2 is transparent and sits at the second and fourth pixel.
  // Those pixels still carry their table colour 0xAA in the RGB data, so the mask alone marks
  // them.
  EXPECT_EQ(got.mask, std::string("\1\0\1\0", 4));
  EXPECT_EQ(got.rgb, std::string("\x55\x55\x55\xAA\xAA\xAA\xFF\xFF\xFF\xAA\xAA\xAA", 12));
}

// ---- sizes and memory ----

TEST_F(GifDecoder, RefusesPicturesThatDoNotFitTheBox) {
  // 65535 x 65535 pixels: the picture itself cannot be allocated.
  const std::string codes = GifCodes(2).clear().codes({1, 2}).end().bytes();
  const std::string huge =
      zm_test::gif_header(1, 1, kGreys) + zm_test::gif_image(65535, 65535, 2, codes) + ";";
  // The screen is declared as 1x1, so the size that matters here is the image's own. The image
  // counts as reached, but no picture exists, and gif_decode_buffer turns that into failure.
  Decoded got = read_gif(huge);
  EXPECT_EQ(got.result, 1) << "the image was reached";
  EXPECT_FALSE(got.has_picture);
  EXPECT_EQ(decode_rgb(huge).result, 0);

  // A picture whose RGB buffer needs more than 32 bits: 40000 x 40000 x 3
  // wraps around to about 480 MiB in 32-bit arithmetic.
  uint8_t small[4] = {1, 2, 3, 4};
  gif_lock_state();
  gif_reset_state();
  gif_state.pic = small;
  gif_state.pix_w = 40000;
  gif_state.pix_h = 40000;
  // The outputs start with values that are neither null nor 0, so the checks below prove that a
  // refusal clears them.
  uint8_t *rgb = reinterpret_cast<uint8_t *>(1);
  uint8_t *mask = reinterpret_cast<uint8_t *>(1);
  int32_t width = -1;
  int32_t height = -1;
  EXPECT_EQ(gif_picture_to_rgb(&rgb, &mask, &width, &height), 0);
  EXPECT_EQ(rgb, nullptr);
  EXPECT_EQ(mask, nullptr);
  EXPECT_EQ(width, 0);
  // The picture pointer refers to an array on the stack, so it must leave the state before the
  // reset.
  gif_state.pic = nullptr;
  gif_reset_state();
  gif_unlock_state();

  // The test limit refuses smaller pictures the same way.
  gif_set_pixel_limit(15);
  const std::string four_by_four = one_image(4, 4, 2, GifCodes(2).clear().code(1).end().bytes());
  EXPECT_FALSE(read_gif(four_by_four).has_picture);
  gif_set_pixel_limit(16);
  EXPECT_TRUE(read_gif(four_by_four).has_picture);
  // The limit outlives this test, and later tests decode larger pictures, so it is put back to 0.
  gif_set_pixel_limit(0);
}

TEST_F(GifDecoder, OutOfMemoryLeavesNoPictureAndNoLeak) {
  const std::string gif = one_image(4, 2, 2, GifCodes(2).clear().codes({1, 2, 3}).end().bytes());
  // Raster, picture, table, then the RGB and mask buffers.
  for (int32_t n = 0; n < 5; ++n) {
    SCOPED_TRACE(testing::Message() << "allocations allowed: " << n);
    upnp_mem_fail_after(n);
    RgbPicture got = decode_rgb(gif);
    // Failing is switched off before the checks, so that it hits nothing but the decode itself.
    upnp_mem_fail_after(-1);
    EXPECT_EQ(got.result, 0);
    EXPECT_TRUE(got.rgb.empty());
  }
  // A decode with memory available must work again afterwards, which shows that the failed rounds
  // left nothing harmful in the shared state.
  EXPECT_EQ(decode_rgb(gif).result, 1);
}

TEST_F(GifDecoder, NullArguments) {
  uint8_t *rgb = nullptr;
  uint8_t *mask = nullptr;
  int32_t width = 0;
  int32_t height = 0;
  const std::string gif = one_image(1, 1, 2, GifCodes(2).clear().code(1).end().bytes());
  const uint8_t *data = reinterpret_cast<const uint8_t *>(gif.data());
  const uint32_t size = static_cast<uint32_t>(gif.size());
  // The length is 10 rather than 0, so it is the null pointer that has to be refused, not an empty
  // input.
  EXPECT_EQ(gif_decode_buffer(nullptr, 10, 1, &rgb, &mask, &width, &height), 0);
  EXPECT_EQ(gif_decode_buffer(data, size, 1, nullptr, &mask, &width, &height), 0);
  EXPECT_EQ(gif_decode_buffer(data, size, 1, &rgb, &mask, nullptr, &height), 0);
  EXPECT_EQ(gif_load_resource(nullptr, &rgb, &mask, &width, &height), 0);
  EXPECT_EQ(rgb, nullptr);
  EXPECT_EQ(ReadGIF(nullptr, 100, 1), 0);
}

// ---- pictures made by ImageMagick and ffmpeg ----

// A folder of this test where the scanner walks.
std::string picture_dir(const std::string &name) {
  std::string dir = zm_test::media_base() + "/" + name;
  zm_test::run_command({"mkdir", "-p", dir});
  return dir;
}

struct MadePicture {
  int line;
  const char *what;
  // Rows must hold kConvert or kFfmpeg themselves and not an equal text, because the loop compares
  // this pointer by address to find the ffmpeg rows.
  const char *tool;
  std::vector<std::string> arguments;  // OUT stands for the file made
  int32_t image;                       // counted from 1
};

TEST_F(GifDecoder, DecodesPicturesLikeImageMagick) {
  if (!zm_test::executable(kConvert)) GTEST_SKIP() << kConvert << " is missing (Debian package imagemagick)";
  const bool have_ffmpeg = zm_test::executable(kFfmpeg);
  const std::string dir = picture_dir("gif-made");
  // Builds a palette of at most 16 colours for each frame and applies it to that frame. With new=1
  // the palettes change from frame to frame, so the file gets local colour tables.
  const std::string ffmpeg_palette =
      "split[a][b];[a]palettegen=stats_mode=single:max_colors=16[p];[b][p]paletteuse=new=1";
  const MadePicture pictures[] = {
      {__LINE__, "2 colours, code size 2", kConvert,
       {"-size", "17x13", "-seed", "1", "plasma:fractal", "-colors", "2", "OUT"}, 1},
      {__LINE__, "16 colours", kConvert,
       {"-size", "31x7", "-seed", "2", "plasma:fractal", "-colors", "16", "OUT"}, 1},
      {__LINE__, "256 colours, code size 8", kConvert,
       {"-size", "40x30", "-seed", "3", "plasma:fractal", "-colors", "256", "OUT"}, 1},
      {__LINE__, "interlaced", kConvert,
       {"-size", "33x21", "-seed", "4", "plasma:fractal", "-colors", "16", "-interlace", "GIF", "OUT"}, 1},
      {__LINE__, "interlaced, 256 colours", kConvert,
       {"-size", "61x45", "-seed", "5", "xc:", "+noise", "Random", "-colors", "256", "-interlace",
        "GIF", "OUT"}, 1},
      {__LINE__, "transparent", kConvert,
       {"-size", "20x20", "xc:red", "-fill", "blue", "-draw", "circle 10,10 10,4", "-transparent",
        "blue", "OUT"}, 1},
      {__LINE__, "1x1", kConvert, {"-size", "1x1", "xc:green", "OUT"}, 1},
      {__LINE__, "table filled and reset", kConvert,
       {"-size", "300x200", "-seed", "6", "xc:", "+noise", "Random", "-colors", "256", "OUT"}, 1},
      {__LINE__, "second image, local table", kConvert,
       {"-size", "24x12", "xc:red", "(", "-size", "16x8", "-seed", "7", "plasma:fractal", "-colors",
        "5", ")", "OUT"}, 2},
      {__LINE__, "first of two images", kConvert,
       {"-size", "24x12", "xc:red", "(", "-size", "16x8", "-seed", "7", "plasma:fractal", "-colors",
        "5", ")", "OUT"}, 1},
      {__LINE__, "ffmpeg, 256 colours", kFfmpeg,
       {"-v", "error", "-y", "-f", "lavfi", "-i", "testsrc=size=64x48:rate=2", "-frames:v", "1",
        "OUT"}, 1},
      {__LINE__, "ffmpeg, local tables and transparency", kFfmpeg,
       {"-v", "error", "-y", "-f", "lavfi", "-i", "testsrc=size=64x48:rate=2", "-frames:v", "2",
        "-lavfi", ffmpeg_palette, "OUT"}, 1},
      {__LINE__, "ffmpeg, second image", kFfmpeg,
       {"-v", "error", "-y", "-f", "lavfi", "-i", "testsrc=size=64x48:rate=2", "-frames:v", "2",
        "-lavfi", ffmpeg_palette, "OUT"}, 2},
  };
  int number = 0;
  int not_made = 0;
  for (const MadePicture &p : pictures) {
    SCOPED_TRACE(testing::Message() << "line " << p.line << ": " << p.what);
    if (p.tool == kFfmpeg && !have_ffmpeg) {
      // Without ffmpeg its rows are counted and passed over, so the ImageMagick rows are still
      // checked. The skip is reported after the loop.
      ++not_made;
      continue;
    }
    const std::string file = dir + "/picture" + std::to_string(++number) + ".gif";
    std::vector<std::string> argv = {p.tool};
    for (const std::string &word : p.arguments) argv.push_back(word == "OUT" ? file : word);
    ASSERT_TRUE(zm_test::run_command(argv)) << "could not make " << file;
    const std::string gif = zm_test::read_file(file);

    // ImageMagick counts frames from 0 and the decoder counts images from 1, so image 2 is
    // compared with frame [1].
    const std::string frame = file + "[" + std::to_string(p.image - 1) + "]";
    const std::string rgba = zm_test::command_output({kConvert, frame, "rgba:-"}, 16u << 20);
    const std::string rgb = zm_test::command_output({kConvert, frame, "rgb:-"}, 16u << 20);
    RgbPicture got = decode_rgb(gif, p.image);
    ASSERT_EQ(got.result, 1);
    ASSERT_EQ(got.rgb.size(), rgb.size()) << got.width << "x" << got.height;
    ASSERT_EQ(rgba.size(), got.mask.size() * 4);
    size_t wrong = 0;
    size_t first_wrong = 0;
    for (size_t i = 0; i < got.mask.size(); ++i) {
      bool opaque = rgba[4 * i + 3] != 0;
      // Colours are compared for transparent pixels as well, and the mask must agree with
      // ImageMagick's alpha, where any nonzero value counts as opaque.
      bool same = got.rgb.compare(3 * i, 3, rgb, 3 * i, 3) == 0 && (got.mask[i] != 0) == opaque;
      // The counter goes up for differing pixels alone, and its old value 0 marks the first of
      // them. One message then covers the picture instead of one per pixel.
      if (!same && wrong++ == 0) first_wrong = i;
    }
    EXPECT_EQ(wrong, 0u) << "first differing pixel " << first_wrong << " of " << got.mask.size();
  }
  if (not_made)
    GTEST_SKIP() << kFfmpeg << " is missing (Debian package ffmpeg): " << not_made
                 << " pictures not made";
}

TEST_F(GifDecoder, LoadsResourcesByName) {
  if (!zm_test::executable(kConvert)) GTEST_SKIP() << kConvert << " is missing (Debian package imagemagick)";
  const std::string dir = picture_dir("gif-resources");
  ASSERT_TRUE(zm_test::run_command({kConvert, "-size", "5x3", "xc:#102030", dir + "/plain.gif"}));
  zm_test::write_file(dir + "/text.gif", "not a picture at all");
  upnp_resource_set_dir(dir.c_str());

  uint8_t *rgb = nullptr;
  uint8_t *mask = nullptr;
  int32_t width = 0;
  int32_t height = 0;
  ASSERT_EQ(gif_load_resource("plain.gif", &rgb, &mask, &width, &height), 1);
  EXPECT_EQ(width, 5);
  EXPECT_EQ(height, 3);
  std::string colours;
  for (int i = 0; i < 15; ++i) colours += "\x10\x20\x30";
  EXPECT_EQ(std::string(reinterpret_cast<char *>(rgb), 45), colours);
  EXPECT_EQ(std::string(reinterpret_cast<char *>(mask), 15), std::string(15, '\1'));
  upnp_free_impl(rgb);
  upnp_free_impl(mask);

  const char *refused[] = {"text.gif", "missing.gif"};
  for (const char *name : refused) {
    SCOPED_TRACE(name);
    // The pointers still hold the addresses freed above and width still holds 5, so finding null
    // and 0 shows that a refused load clears its outputs.
    EXPECT_EQ(gif_load_resource(name, &rgb, &mask, &width, &height), 0);
    EXPECT_EQ(rgb, nullptr);
    EXPECT_EQ(mask, nullptr);
    EXPECT_EQ(width, 0);
  }
  // The resource folder is a process-wide setting, so it is taken back for the tests that follow.
  upnp_resource_set_dir(nullptr);
}

// ---- one decode at a time ----

TEST_F(GifDecoder, ConcurrentDecodesKeepTheirPictures) {
  // The streams differ in size, interlacing and codes, so fields mixed between two decodes would
  // change the result. The reference pictures are decoded before any thread starts.
  const std::string a = one_image(8, 3, 2, GifCodes(2).clear().codes({1, 2, 6, 7, 3}).end().bytes(), true);
  const std::string b = one_image(5, 5, 2, GifCodes(2).clear().codes({3, 3, 6, 7, 2, 1}).end().bytes());
  const RgbPicture want_a = decode_rgb(a);
  const RgbPicture want_b = decode_rgb(b);
  ASSERT_EQ(want_a.result, 1);
  ASSERT_EQ(want_b.result, 1);
  std::atomic<int> mismatches{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // The thread number is copied because the loop variable changes while the threads run. The
    // other captures are references and stay valid, since the threads are joined before the test
    // ends.
    threads.emplace_back([&, t] {
      const std::string &mine = t % 2 ? a : b;
      const RgbPicture &want = t % 2 ? want_a : want_b;
      for (int i = 0; i < 300; ++i) {
        RgbPicture got = decode_rgb(mine);
        // Threads just count differences in an atomic, and the main thread makes the one check
        // after joining them. There are 4 x 300 = 1200 decodes in all.
        if (got.rgb != want.rgb || got.mask != want.mask || got.width != want.width) ++mismatches;
      }
    });
  }
  for (std::thread &thread : threads) thread.join();
  EXPECT_EQ(mismatches.load(), 0);
}

}  // namespace
