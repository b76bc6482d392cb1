#pragma once

// Helpers shared by the files of the MP4 parser: big-endian reads and the
// frame every leaf box reader uses.

#include <cmath>
#include <cstdint>

#include "scan_mp4.h"

// Assertion and argument messages name this module's source.
constexpr char MP4__SOURCE[] = "server/plugins/mp4-scanner/scan_mp4";

inline uint16_t mp4__be16(const uint8_t *p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }

inline uint32_t mp4__be32(const uint8_t *p) {
  return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
         (static_cast<uint32_t>(p[2]) << 8) | p[3];
}

inline uint64_t mp4__be64(const uint8_t *p) {
  return (static_cast<uint64_t>(mp4__be32(p)) << 32) | mp4__be32(p + 4);
}

// Length of a box's header: 16 with a 64-bit size, else 8.
inline int64_t mp4__header_length(const mp4_box_header *header) { return header->size == 1 ? 16 : 8; }

// A double as int32, saturated: a tiny duration in a crafted file must not
// make a rate or frame-rate conversion overflow.
inline int32_t mp4__saturate_int32(double value) {
  if (std::isnan(value)) return 0;
  if (value >= 2147483647.0) return INT32_MAX;
  if (value <= -2147483648.0) return INT32_MIN;
  return static_cast<int32_t>(value);
}

// Frees *field and stores text there.
void mp4__replace_text(char **field, char *text) noexcept;

// Moves the reader and position to offset.
void mp4__seek(upnp_buffered_file *file, mp4_parse_state *state, int64_t offset) noexcept;

// Ends the current level: position and reader go to end.
void mp4__end_level(upnp_buffered_file *file, int64_t end, mp4_parse_state *state) noexcept;

// The leaf-reader frame. Skips a box with a 64-bit size, ends the level for
// a box of size 0, for one that reaches past end and when its body cannot
// be allocated; reads any other body whole into state->payload. Returns
// true when a body of at least one byte is there to be interpreted; the
// payload is then freed by the walk after the reader.
bool mp4__read_body(upnp_buffered_file *file, const mp4_box_header *header, int64_t end,
                    mp4_parse_state *state) noexcept;

// Frees the payload of the last box.
void mp4__drop_payload(mp4_parse_state *state) noexcept;
