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
