#pragma once

// A small GIF writer for tests: LZW code streams written code by code (so a
// test can build damaged or unusual streams exactly), and the blocks of a
// GIF file around them.

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

namespace zm_test {

// Packs LZW codes least significant bit first. The code width follows the
// GIF rule: it starts one above the minimum code size, and every code that
// adds a table entry (all but the first after a clear code) counts towards
// the next free code; when that reaches 2 to the power of the width, the
// width grows, up to 12 bits. A stream that does not begin with a clear
// code adds an entry with its first code too.
class GifCodes {
 public:
  explicit GifCodes(int min_size) : min_size_(min_size) { restart(); }

  int clear_code() const { return 1 << min_size_; }
  int end_code() const { return clear_code() + 1; }
  int width() const { return width_; }

  GifCodes &clear() {
    put(clear_code(), width_);
    restart();
    adds_entry_ = false;
    return *this;
  }
  GifCodes &end() {
    put(end_code(), width_);
    return *this;
  }
  // A data code at the current width.
  GifCodes &code(int value) { return raw(value, width_); }
  GifCodes &codes(const std::vector<int> &values) {
    for (int value : values) code(value);
    return *this;
  }
  // A data code of the given width (for damaged streams: a value the
  // current width cannot hold); it counts towards the table like code().
  GifCodes &raw(int value, int bits) {
    put(value, bits);
    if (adds_entry_) {
      ++next_free_;
      if (next_free_ == (1 << width_) && width_ < 12) ++width_;
    }
    adds_entry_ = true;
    return *this;
  }

  // The packed bytes; a partly filled last byte is padded with zero bits.
  std::string bytes() const {
    std::string out = bytes_;
    if (bit_count_ % 8) out.push_back(static_cast<char>(pending_));
    return out;
  }

 private:
  void restart() {
    width_ = min_size_ + 1;
    next_free_ = clear_code() + 2;
    adds_entry_ = true;
  }
  void put(int value, int bits) {
    for (int i = 0; i < bits; ++i) {
      if ((value >> i) & 1) pending_ |= static_cast<uint8_t>(1u << (bit_count_ % 8));
      ++bit_count_;
      if (bit_count_ % 8 == 0) {
        bytes_.push_back(static_cast<char>(pending_));
        pending_ = 0;
      }
    }
  }

  int min_size_;
  int width_ = 0;
  int next_free_ = 0;
  bool adds_entry_ = true;
  std::string bytes_;
  uint8_t pending_ = 0;
  uint64_t bit_count_ = 0;
};

struct GifColour {
  uint8_t r, g, b;
};

inline void gif_put16(std::string &out, int value) {
  out.push_back(static_cast<char>(value & 0xFF));
  out.push_back(static_cast<char>((value >> 8) & 0xFF));
}

// A colour table padded with black to the next power of two (at least 2);
// returns the size field (entries = 2 << field).
inline int gif_put_table(std::string &out, const std::vector<GifColour> &colours) {
  int field = 0;
  while ((2u << field) < colours.size() && field < 7) ++field;
  for (int i = 0; i < (2 << field); ++i) {
    GifColour c = i < static_cast<int>(colours.size()) ? colours[i] : GifColour{0, 0, 0};
    out.push_back(static_cast<char>(c.r));
    out.push_back(static_cast<char>(c.g));
    out.push_back(static_cast<char>(c.b));
  }
  return field;
}

// Signature and logical screen descriptor, with a global colour table when
// colours is not empty.
inline std::string gif_header(int width, int height, const std::vector<GifColour> &colours,
                              const char *version = "GIF89a", uint8_t aspect = 0) {
  std::string out(version);
  gif_put16(out, width);
  gif_put16(out, height);
  std::string table;
  int field = colours.empty() ? 0 : gif_put_table(table, colours);
  out.push_back(static_cast<char>(colours.empty() ? 0 : 0x80 | field << 4 | field));
  out.push_back(0);  // background colour
  out.push_back(static_cast<char>(aspect));
  return out + table;
}

// A graphic control extension naming the transparent index of the next image.
inline std::string gif_transparency(int index) {
  std::string out("\x21\xF9\x04\x01\x00\x00", 6);
  out.push_back(static_cast<char>(index));
  out.push_back(0);
  return out;
}

// Data sub-blocks of at most 255 bytes and the empty terminating block.
inline std::string gif_sub_blocks(const std::string &data) {
  std::string out;
  for (size_t at = 0; at < data.size(); at += 255) {
    size_t n = std::min<size_t>(255, data.size() - at);
    out.push_back(static_cast<char>(n));
    out += data.substr(at, n);
  }
  out.push_back(0);
  return out;
}

// One image: separator, descriptor, optional local colour table, minimum
// code size and the code stream in sub-blocks.
inline std::string gif_image(int width, int height, int min_size, const std::string &codes,
                             bool interlaced = false, const std::vector<GifColour> &local = {}) {
  std::string out(1, '\x2C');
  gif_put16(out, 0);
  gif_put16(out, 0);
  gif_put16(out, width);
  gif_put16(out, height);
  std::string table;
  int field = local.empty() ? 0 : gif_put_table(table, local);
  out.push_back(static_cast<char>((local.empty() ? 0 : 0x80 | field) | (interlaced ? 0x40 : 0)));
  out += table;
  out.push_back(static_cast<char>(min_size));
  return out + gif_sub_blocks(codes);
}

inline const char *gif_trailer() { return "\x3B"; }

}  // namespace zm_test
