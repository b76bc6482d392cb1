#pragma once

// Builders of MP4 boxes for hand-made fixtures: each returns the bytes of
// one box (or of a body) as a string, big-endian as the format wants.

#include <cstdint>
#include <string>
#include <vector>

namespace mp4_test {

inline std::string u8(uint32_t v) { return std::string(1, static_cast<char>(v & 0xFF)); }
inline std::string be16(uint32_t v) { return u8(v >> 8) + u8(v); }
inline std::string be32(uint32_t v) { return be16(v >> 16) + be16(v); }
inline std::string be64(uint64_t v) { return be32(static_cast<uint32_t>(v >> 32)) + be32(static_cast<uint32_t>(v)); }
inline std::string zeros(size_t n) { return std::string(n, '\0'); }

// A box with a 32-bit size over its body.
inline std::string box(const std::string &type, const std::string &body) {
  return be32(static_cast<uint32_t>(8 + body.size())) + type + body;
}

// A box whose size field is given as it stands (0, 1 to 7, or a lie).
inline std::string box_sized(uint32_t size, const std::string &type, const std::string &body) {
  return be32(size) + type + body;
}

// A box with the 64-bit size form.
inline std::string box64(const std::string &type, const std::string &body) {
  return be32(1) + type + be64(16 + body.size()) + body;
}

inline std::string full_box(const std::string &type, uint32_t version, uint32_t flags, const std::string &body) {
  return box(type, be32((version << 24) | (flags & 0xFFFFFF)) + body);
}

inline std::string ftyp(const std::string &major, const std::vector<std::string> &compatible = {}) {
  std::string body = major + be32(0);
  for (const std::string &brand : compatible) body += brand;
  return box("ftyp", body);
}

// Version 0 movie header (creation time in seconds since 1904).
inline std::string mvhd(uint32_t timescale, uint32_t duration, uint32_t creation = 0) {
  return full_box("mvhd", 0, 0, be32(creation) + be32(creation) + be32(timescale) + be32(duration) + zeros(80));
}

inline std::string mvhd_v1(uint32_t timescale, uint64_t duration) {
  return full_box("mvhd", 1, 0, be64(0) + be64(0) + be32(timescale) + be64(duration) + zeros(80));
}

// Version 0 track header; width and height in whole pixels.
inline std::string tkhd(uint32_t track_id, uint32_t width = 0, uint32_t height = 0) {
  return full_box("tkhd", 0, 7,
                  be32(0) + be32(0) + be32(track_id) + be32(0) + be32(0) + zeros(8) + zeros(8) + zeros(36) +
                      be32(width << 16) + be32(height << 16));
}

inline std::string hdlr(const std::string &handler, const std::string &component = std::string(4, '\0')) {
  return full_box("hdlr", 0, 0, component + handler + zeros(12) + "\0");
}

// An expandable-length descriptor (lengths below 128 in one byte).
inline std::string descriptor(uint32_t tag, const std::string &content) {
  return u8(tag) + u8(static_cast<uint32_t>(content.size())) + content;
}

// The "esds" of an audio entry around an AudioSpecificConfig.
inline std::string esds_audio(const std::string &config) {
  std::string decoder = descriptor(4, u8(0x40) + u8(0x15) + zeros(11) + descriptor(5, config));
  return full_box("esds", 0, 0, descriptor(3, be16(1) + u8(0) + decoder + descriptor(6, u8(2))));
}

// A sound sample entry (version 0) with its child boxes.
inline std::string audio_entry(const std::string &type, uint32_t channels, uint32_t rate,
                               const std::string &children = "") {
  return box(type, zeros(6) + be16(1) + zeros(8) + be16(channels) + be16(16) + zeros(4) + be32(rate << 16) +
                       children);
}

// A visual sample entry with its child boxes.
inline std::string video_entry(const std::string &type, uint32_t width, uint32_t height,
                               const std::string &children = "") {
  return box(type, zeros(6) + be16(1) + zeros(16) + be16(width) + be16(height) + be32(0x00480000) +
                       be32(0x00480000) + zeros(4) + be16(1) + zeros(32) + be16(24) + be16(0xFFFF) + children);
}

inline std::string stsd(const std::string &entry) { return full_box("stsd", 0, 0, be32(1) + entry); }

// Time-to-sample table of (count, delta) runs.
inline std::string stts(const std::vector<std::pair<uint32_t, uint32_t>> &runs) {
  std::string body = be32(static_cast<uint32_t>(runs.size()));
  for (const auto &run : runs) body += be32(run.first) + be32(run.second);
  return full_box("stts", 0, 0, body);
}

// Sample sizes: a constant size for count samples, or the list.
inline std::string stsz(uint32_t constant, uint32_t count, const std::vector<uint32_t> &sizes = {}) {
  std::string body = be32(constant) + be32(count);
  for (uint32_t size : sizes) body += be32(size);
  return full_box("stsz", 0, 0, body);
}

inline std::string stco(const std::vector<uint32_t> &offsets) {
  std::string body = be32(static_cast<uint32_t>(offsets.size()));
  for (uint32_t offset : offsets) body += be32(offset);
  return full_box("stco", 0, 0, body);
}

// A track of the given handler with its sample table children.
inline std::string trak(uint32_t track_id, const std::string &handler, const std::string &stbl_children,
                        uint32_t width = 0, uint32_t height = 0) {
  return box("trak", tkhd(track_id, width, height) +
                         box("mdia", box("mdhd", zeros(24)) + hdlr(handler) +
                                         box("minf", box("stbl", stbl_children))));
}

}  // namespace mp4_test
