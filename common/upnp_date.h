#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>

#include "upnp_string.h"

// Date and time texts of the protocols: RFC 1123 dates in HTTP headers,
// ISO 8601 date-times in DIDL-Lite and the database (always read back as
// GMT), and clock-style durations with milliseconds. Time values are the
// platform's time_t (seconds since 1970-01-01T00:00:00 GMT); durations are
// milliseconds. Buffers are the caller's; new texts belong to the caller.

// Buffer that upnp_format_time needs, NUL included.
constexpr size_t UPNP_FORMAT_TIME_SIZE = 16;
// Buffer that holds an RFC 1123 date such as "Sun, 09 Sep 2001 01:46:40 GMT".
constexpr size_t UPNP_RFC1123_SIZE = 32;
// Buffer that holds an ISO 8601 date-time "YYYY-MM-DDTHH:MM:SS".
constexpr size_t UPNP_ISO8601_SIZE = 32;

// ---- durations ----

// Returns "H:MM:SS.mmm" (hours unbounded), or "H:MM:SS" when the millisecond
// part is 0, as a new text; null when memory runs out.
[[nodiscard]] char *upnp_duration_to_string(uint64_t milliseconds) noexcept;

// Writes "HH:MM:SS" (milliseconds dropped) into a buffer of at least
// UPNP_FORMAT_TIME_SIZE bytes.
void upnp_format_time(int32_t milliseconds, char *buffer) noexcept;

// Reads a clock text "H:MM:SS.fff" as milliseconds: missing parts count 0,
// and the digits after the point are taken as a whole number of milliseconds
// (".500" adds 500, ".5" adds 5). 0 for null. The two behave alike.
int32_t upnp_convert_time_to_long(const char *text) noexcept;
int32_t upnp_convert_duration_to_long(const char *text) noexcept;

// ---- RFC 1123 ----

// Frees the string *variable holds and sets it to a new string with the RFC
// 1123 GMT form of time; the variable stays null when the time cannot be
// broken down.
void upnp_date_formatGMT(time_t time, upnp_string **variable) noexcept;

// Writes the current time in RFC 1123 form. Safe from every thread: the
// broken-down day is cached under its own lock and refilled at midnight GMT.
void upnp_date_getGMT(char *buffer, size_t size) noexcept;

// Rewrites a buffer holding an ISO 8601 text in place with the RFC 1123 form
// of that time (at most size - 1 characters).
void convert_time_iso8601_to_rfc822(char *buffer, size_t size) noexcept;
// The control point's name for the same rewrite: the ISO 8601 date text is
// replaced in place by its RFC 1123 form, cut to size bytes with the NUL.
void upnp_date_to_rfc1123(char *text, size_t size) noexcept;

// ---- ISO 8601 ----

// Write "YYYY-MM-DDTHH:MM:SS" of *time in GMT, or in local time; an empty
// text when the time cannot be broken down.
void upnp_time_convertToGMT(const time_t *time, char *buffer, size_t size) noexcept;
void upnp_time_convertToLocaltime(const time_t *time, char *buffer, size_t size) noexcept;

// As upnp_time_convertToLocaltime; returns the length written.
int upnp_format_time_to_localdate(const time_t *time, char *buffer, size_t size) noexcept;

// Writes "YYYY-MM-DD" of *time in GMT.
void upnp_date_convertToGMT(const time_t *time, char *buffer, size_t size) noexcept;

// Writes "HH:MM:SS", the local time of day.
void upnp_format_time_to_localtime(const time_t *time, char *buffer, size_t size) noexcept;

// Reads an ISO 8601 date-time as GMT: year, month, day, then the time after
// a 'T' (or the first blank); a fraction and any zone suffix are ignored,
// missing parts count 0 and out-of-range fields roll over into the next or
// previous month and year. 0 for null.
time_t upnp_convert_date_time_to_long(const char *text) noexcept;

// True when text begins with a date YYYY-MM-DD (month 1-12, day 1-31);
// whatever follows is not looked at.
bool upnp_date_is_valid(const char *text) noexcept;
