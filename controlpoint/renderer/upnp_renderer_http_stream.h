#pragma once

// The renderer's HTTP streams. What a response head or a protocolInfo says
// about how a stream can be moved within (upnp_renderer_add_stream_features)
// lives in upnp_client_util.h: the stream receiver and the percent seek of
// the control point read the same bits.

#include <cstddef>
#include <cstdint>

#include "upnp_client_util.h"

// ---- Request texts and response heads ----

// New texts (free with upnp_free_impl; null without memory):
// "Range: bytes=<offset>-\r\n" and
// "TimeSeekRange.dlna.org: npt=<s>.<ms>-\r\n".
[[nodiscard]] char *upnp_renderer_create_byte_range(int64_t offset) noexcept;
[[nodiscard]] char *upnp_renderer_create_time_range(int64_t milliseconds) noexcept;

// 1 and a new copy of the Location value of a response head (leading
// blanks skipped, cut at the CR) in *location; 0 when there is none or no
// memory.
int32_t get_location(const char *head, char **location) noexcept;

// Reads the hexadecimal size at the start of a chunk-size line (blanks
// before it, an extension or blanks after it). false for a line without
// digits, with other text after them, or a size beyond 63 bits.
bool upnp_renderer_parse_chunk_size(const char *line, int64_t *size) noexcept;

struct upnp_renderer_streaminfo;

// Takes the time position, duration, byte position, start offset and
// length of the record from its response head (TimeSeekRange.dlna.org,
// else Content-Range, else Content-Length). The length never shrinks.
void setStreamParameters(upnp_renderer_streaminfo *stream) noexcept;

// The request header text of the record for a HEAD or a GET into out
// (size bytes, at most 1023 characters used); lines that do not fit whole
// are left out.
void createRequestHeaders(const upnp_renderer_streaminfo *stream, int32_t head, char *out, size_t size) noexcept;

// Test hook: how many 100 ms steps a stalled pause waits before it reads
// a byte (290 by default; 0 restores it).
void upnp_renderer_set_stall_steps(int32_t steps) noexcept;
