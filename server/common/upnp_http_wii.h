#pragma once

// The game-console feed under "/wii/feed": the children of a container as
// plain-text line records with relative links, read from the view
// "advanceddefault". Runs on the connection thread of its request and keeps
// no state between requests.

#include <cstddef>

struct HTTP_request;

// Room of a record, line end included; a longer one is cut and still
// ends its line.
constexpr size_t WII_RECORD_SIZE = 4096;

// The URL handler of "/wii/feed"; the send result, 1 for a null request.
int process_http_wii(HTTP_request *request);

// Copies field into out (size bytes) as a record field: bytes that are no
// UTF-8 are taken as Latin-1 and converted, '|' becomes '_' and CR and LF
// become blanks, so that a field never splits its record; a field too long
// is cut before the character that does not fit.
void wii_copy_field(const char *field, char *out, size_t size) noexcept;
