#pragma once

// Helpers shared by the files of the HTTP server module only.

#include <cstddef>
#include <cstdint>

// First occurrence of needle in haystack without regard to ASCII case, or
// null (also for a null or empty argument).
const char *http__find_nocase(const char *haystack, const char *needle) noexcept;

// The header line whose name is name (without the colon), compared without
// case and only at the start of a line; returns the first byte of its value
// (blanks and tabs skipped) or null. end (may be null) receives the end of
// the value: the CR or LF that ends the line, or the end of the text.
const char *http__find_header_value(const char *header, const char *name, const char **end) noexcept;

// Reads decimal digits at *cursor into a non-negative number, saturating at
// INT64_MAX; moves the cursor past them and returns how many there were.
int http__read_decimal(const char **cursor, int64_t *value) noexcept;

// Copies text into out (size bytes, always terminated) without CR and LF,
// so that an echoed text can never end a header line early.
void http__copy_header_safe(const char *text, char *out, size_t size) noexcept;

// Appends text to out (size bytes, terminated) with &, <, >, " and '
// written as entities; stops before an entity that would not fit.
void http__append_html_escaped(char *out, size_t size, const char *text) noexcept;

// Formats into out (size bytes, always terminated); false when the text
// was cut to fit.
bool http__format(char *out, size_t size, const char *format, ...) noexcept __attribute__((format(printf, 3, 4)));

// Appends a whole line to the request's extra headers when it fits; a line
// that does not fit is dropped (never cut) and false returned.
struct HTTP_request;
bool http__append_extra(HTTP_request *request, const char *line) noexcept;
