#pragma once

// Builds small JPEG files byte by byte: frame header, EXIF with IFD0, the
// Exif sub-IFD and IFD1 with a thumbnail, XMP packets. The tests use it for
// the cases no camera or tool writes on request.

#include <cstdint>
#include <string>
#include <vector>

#include "scan_test_util.h"

namespace scan_test {

struct TiffEntry {
  uint16_t tag;
  uint16_t type;
  uint32_t count;
  std::string value;  // encoded in the file's byte order; inline when up to 4 bytes
};

class TiffBuilder {
 public:
  explicit TiffBuilder(bool big_endian) : big_(big_endian) {}

  std::string u16(uint32_t v) const { return big_ ? be16(v) : le16(v); }
  std::string u32(uint32_t v) const { return big_ ? be32(v) : le32(v); }

  TiffEntry short_(uint16_t tag, uint32_t v) const { return {tag, 3, 1, u16(v)}; }
  TiffEntry long_(uint16_t tag, uint32_t v) const { return {tag, 4, 1, u32(v)}; }
  TiffEntry ascii(uint16_t tag, const std::string &text) const {
    return {tag, 2, static_cast<uint32_t>(text.size() + 1), text + std::string(1, '\0')};
  }
  TiffEntry rational(uint16_t tag, uint32_t numerator, uint32_t denominator) const {
    return {tag, 5, 1, u32(numerator) + u32(denominator)};
  }
  // UTF-16 little-endian of ASCII text, as Windows writes its XP tags.
  TiffEntry xp(uint16_t tag, const std::string &ascii) const {
    std::string bytes;
    for (char c : ascii) bytes += std::string(1, c) + '\0';
    bytes += std::string(2, '\0');
    return {tag, 1, static_cast<uint32_t>(bytes.size()), bytes};
  }

  // The TIFF data: header, IFD0 (with the Exif sub-IFD pointer when exif is
  // not empty), the Exif sub-IFD, IFD1 (with the thumbnail's offset and
  // length when thumb is not empty), the values, the thumbnail.
  std::string build(std::vector<TiffEntry> ifd0, const std::vector<TiffEntry> &exif, std::vector<TiffEntry> ifd1,
                    const std::string &thumb) const {
    if (!exif.empty()) ifd0.push_back(long_(34665, 0));
    if (!thumb.empty()) {
      ifd1.push_back(long_(513, 0));
      ifd1.push_back(long_(514, static_cast<uint32_t>(thumb.size())));
    }
    auto ifd_size = [](const std::vector<TiffEntry> &e) -> uint32_t {
      return e.empty() ? 0 : static_cast<uint32_t>(2 + 12 * e.size() + 4);
    };
    uint32_t p0 = 8, pe = p0 + ifd_size(ifd0), p1 = pe + ifd_size(exif), data = p1 + ifd_size(ifd1);
    uint32_t data_size = 0;
    const std::vector<TiffEntry> *lists[] = {&ifd0, &exif, &ifd1};
    for (const std::vector<TiffEntry> *list : lists)
      for (const TiffEntry &e : *list)
        if (e.value.size() > 4) data_size += static_cast<uint32_t>(e.value.size());
    uint32_t thumb_at = data + data_size;
    if (!exif.empty()) ifd0.back().value = u32(pe);
    if (!thumb.empty()) ifd1[ifd1.size() - 2].value = u32(thumb_at);

    std::string out = (big_ ? std::string("MM\0*", 4) : std::string("II*\0", 4)) + u32(p0);
    std::string values;
    auto write_ifd = [&](const std::vector<TiffEntry> &entries, uint32_t next) {
      if (entries.empty()) return;
      out += u16(static_cast<uint32_t>(entries.size()));
      for (const TiffEntry &e : entries) {
        out += u16(e.tag) + u16(e.type) + u32(e.count);
        if (e.value.size() <= 4) {
          out += e.value + std::string(4 - e.value.size(), '\0');
        } else {
          out += u32(data + static_cast<uint32_t>(values.size()));
          values += e.value;
        }
      }
      out += u32(next);
    };
    write_ifd(ifd0, ifd1.empty() ? 0 : p1);
    write_ifd(exif, 0);
    write_ifd(ifd1, 0);
    return out + values + thumb;
  }

 private:
  bool big_;
};

inline std::string segment(uint8_t marker, const std::string &data) {
  return std::string(1, '\xFF') + static_cast<char>(marker) + be16(static_cast<uint32_t>(data.size() + 2)) + data;
}

// A baseline frame header of width by height with components components.
inline std::string sof(uint32_t width, uint32_t height, int components = 3) {
  std::string data = std::string(1, '\x08') + be16(height) + be16(width) + static_cast<char>(components);
  for (int i = 0; i < components; ++i) data += std::string(1, static_cast<char>(i + 1)) + "\x11" + '\0';
  return segment(0xC0, data);
}

inline std::string exif_segment(const std::string &tiff) {
  return segment(0xE1, std::string("Exif\0\0", 6) + tiff);
}

inline std::string xmp_segment(const std::string &packet) {
  return segment(0xE1, std::string("http://ns.adobe.com/xap/1.0/") + '\0' + packet);
}

// A JPEG: start of image, the segments, start of scan, a little data, end.
inline std::string jpeg(const std::string &segments) {
  return std::string("\xFF\xD8", 2) + segments + segment(0xDA, std::string(10, '\0')) + std::string(32, 'x') +
         std::string("\xFF\xD9", 2);
}

}  // namespace scan_test
