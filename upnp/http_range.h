#pragma once

#include <cstdint>

#include "http_server.h"

// Parses the Range or time-seek header of the request into its range and
// time-seek fields; malformed or refused values become the special values
// of http_server.h, never a failure. A resource whose URL announces no byte
// seek sets no_byte_ranges; its "bytes=0-" (the whole resource) reads as no
// range, any other byte range as refused.
void HTTP_get_range_header(HTTP_request *request) noexcept;

// Returns one npt time of text in milliseconds: -2 when it holds no digit,
// 2147483647 when it does not fit. *clock_form (may be null) becomes 1 when
// the text contains ':'.
int32_t HTTP_parse_time_range(const char *text, int32_t *clock_form) noexcept;

// Turns a suffix range of the request into first and last byte for a
// resource of length bytes. Returns false when the suffix is empty (416);
// other ranges are left as they are.
bool HTTP_resolve_suffix_range(HTTP_request *request, int64_t length) noexcept;

// The status of the answer to a request for a resource whose length is not
// known yet (a copy still being made), from the fields HTTP_get_range_header
// left: 400 for a malformed range; 406 for a seek that is refused (by the
// parser, a time seek, or a byte range other than "bytes=0-" from a DLNA
// client, whose guidelines answer a seek into content that cannot seek so);
// otherwise 200, the whole resource from its first byte with the range
// ignored, which plain HTTP clients take from a resource that serves no
// ranges.
int32_t HTTP_unknown_length_status(const HTTP_request *request) noexcept;
