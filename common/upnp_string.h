#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>

// Growable text buffer that every subsystem builds its headers, bodies, SQL
// and file names in. A buffer belongs to one thread at a time; nothing here
// takes a lock.
//
// Invariant: whenever data is set, length + 1 <= capacity and data[length]
// is NUL. A string made with capacity 0 has no buffer (data null) until the
// first non-empty append.
struct upnp_string {
  uint32_t length;    // bytes of text without the terminating NUL
  uint32_t capacity;  // bytes allocated for data
  char *data;
};

// The second buffer type of the streaming, web and transcoding code: the same
// growth rule, another field order, and a zeroed 1024-byte first buffer.
struct uString2 {
  char *str;
  uint32_t length;
  uint32_t capacity;
};

// Capacity a string gets beyond the first text when an appender creates it.
constexpr uint32_t UPNP_STRING_CREATE_SLACK = 256;
// First buffer of upnp_string_sprintf's formatting attempts.
constexpr size_t UPNP_STRING_SPRINTF_FIRST = 4096;
// Longest needle upnp_istrstr accepts; its failure table lives on the stack.
constexpr size_t UPNP_ISTRSTR_MAX_NEEDLE = 1024;
// First buffer of a uString2.
constexpr uint32_t USTRING2_FIRST_CAPACITY = 1024;

// ---- upnp_string lifecycle ----

// Returns a new string holding a copy of text (null taken as empty) in a
// buffer of capacity bytes, grown when the text does not fit; null when the
// record or the buffer cannot be allocated. Free it with upnp_string_free.
[[nodiscard]] upnp_string *upnp_string_create(const char *text, uint32_t capacity) noexcept;

// Frees the buffer and the record; null is ignored.
void upnp_string_free(upnp_string *s) noexcept;

// Frees the string *variable holds (if any) and sets the variable to null.
void upnp_string_safe_free(upnp_string **variable) noexcept;

// ---- upnp_string changes (each returns the string to go on with) ----

// Appends a NUL-terminated text; a null or empty text changes nothing. A
// null string is first created with capacity strlen(text) + 256. When growing
// fails the string comes back unchanged and the text is lost.
[[nodiscard]] upnp_string *upnp_string_concat(upnp_string *s, const char *text) noexcept;

// Appends n raw bytes (NUL bytes included) and writes a NUL behind them;
// nothing is appended for null bytes or n 0. Creates the string when null.
[[nodiscard]] upnp_string *upnp_string_add(upnp_string *s, const void *bytes, size_t n) noexcept;

// Appends the second string's bytes; a null second string, one without data
// or of length 0 changes nothing.
[[nodiscard]] upnp_string *upnp_string_concat_string(upnp_string *s,
                                                     const upnp_string *second) noexcept;

// Formats and appends. Returns the string (created when null), or null when
// memory ran out or the format cannot be expanded; the string handed in is
// then left as it was and stays the caller's.
[[nodiscard]] upnp_string *upnp_string_sprintf(upnp_string *s, const char *format, ...) noexcept
    __attribute__((format(printf, 2, 3)));

// Room, terminating NUL included, of a text of upnp_string_format_short.
constexpr size_t UPNP_STRING_SHORT_SIZE = 64;

// A new text of format and its arguments, cut to UPNP_STRING_SHORT_SIZE - 1
// bytes: the short values the media parsers store (numbers, resolutions,
// dates, profile names). Null when memory ran out; the caller frees it with
// upnp_free_impl.
[[nodiscard]] char *upnp_string_format_short(const char *format, ...) noexcept __attribute__((format(printf, 1, 2)));
[[nodiscard]] char *upnp_string_vformat_short(const char *format, va_list args) noexcept;

// A new text of format and its arguments, whole however long; null when
// memory ran out or the format cannot be expanded. The caller frees it with
// upnp_free_impl.
[[nodiscard]] char *upnp_string_format(const char *format, ...) noexcept __attribute__((format(printf, 1, 2)));

// Sets length 0 and data[0] NUL, keeping the buffer; nothing for null or a
// string without buffer.
void upnp_string_empty(upnp_string *s) noexcept;

// Removes the last n bytes; n >= length empties it. Null gives null.
upnp_string *upnp_string_cut(upnp_string *s, uint32_t n) noexcept;

// Removes the first n bytes by moving the rest to the front; n >= length
// empties it; nothing for n 0, length 0, null or no buffer.
void upnp_string_shift_left(upnp_string *s, uint32_t n) noexcept;

// Returns a new string whose text is the old one with every occurrence of
// pattern replaced (rule of upnp_string_replace). The old string is freed in
// every case. Null for a null pattern or replacement, for a null string or
// one without data, and when memory runs out.
[[nodiscard]] upnp_string *upnp_string_replace_in_string(upnp_string *s, const char *pattern,
                                                         const char *replacement) noexcept;

// ---- upnp_string queries ----

// Returns true for null, for a string without buffer and for length 0.
bool upnp_string_is_empty(const upnp_string *s) noexcept;

// ---- helpers on NUL-terminated texts (new texts belong to the caller) ----

// Replaces every non-overlapping occurrence of pattern, searched left to
// right, by replacement (null or empty deletes it). When text is empty,
// pattern null or empty, or nothing occurs, the result is a new copy when
// copy is non-zero and the very input pointer otherwise: free the result only
// when it differs from text. Null for null text or lack of memory.
const char *upnp_string_replace_or_copy(const char *text, const char *pattern,
                                        const char *replacement, int copy) noexcept;

// upnp_string_replace_or_copy with copying: always a new text (or null).
[[nodiscard]] char *upnp_string_replace(const char *text, const char *pattern,
                                        const char *replacement) noexcept;

// Deletes every occurrence of pattern: always a new text (or null).
[[nodiscard]] char *upnp_string_delete(const char *text, const char *pattern) noexcept;

// Returns a new text a followed by b; a copy of the other when one is null or
// empty; null when a is null or empty and b is null.
[[nodiscard]] char *upnp_string_append(const char *a, const char *b) noexcept;

// Returns a new text without any byte of set; a copy when set is null or text
// empty; null for null text.
[[nodiscard]] char *upnp_string_remove_chars(const char *text, const char *set) noexcept;

// Map only A-Z to a-z (or a-z to A-Z); every other byte, 0x80-0xFF included,
// comes back unchanged, as a signed 8-bit value.
int8_t upnp_tolower(int c) noexcept;
int8_t upnp_toupper(int c) noexcept;

// Returns the first occurrence of needle in haystack compared without ASCII
// case, or null; null when either is null or empty or the needle is longer
// than UPNP_ISTRSTR_MAX_NEEDLE bytes. Linear in the haystack, no allocation.
char *upnp_istrstr(const char *haystack, const char *needle) noexcept;

// True when both are given and text begins with prefix, ASCII case ignored.
bool upnp_starts_with(const char *text, const char *prefix) noexcept;

// Position of the first byte of text that is in set, or the length of text
// when none is; -1 when either is null.
int32_t upnp_string_span(const char *text, const char *set) noexcept;

// True when both are non-empty, text is at least as long and ends with
// suffix, ASCII case ignored.
bool upnp_ends_with(const char *text, const char *suffix) noexcept;

// True for tab, line feed, carriage return and blank.
bool upnp_is_white_space(int c) noexcept;

// Returns the first byte after the leading white space; null for null.
char *upnp_skip_white_space(const char *text) noexcept;

// Cuts trailing white space in place and returns text (null stays null).
char *upnp_string_strip_trailing_whitespaces(char *text) noexcept;

// Name characters of protocol parameters: A-Z, a-z, 0-9, '-', '.', '_'.
bool upnp_is_name_char(int c) noexcept;

// Value characters: the name characters and '+', ',', '/'.
bool upnp_is_value_char(int c) noexcept;

// Index of the first byte that is not a name (value) character; 0 for null.
size_t upnp_find_name_end(const char *text) noexcept;
size_t upnp_find_value_end(const char *text) noexcept;

// ---- number conversion ----

// An optional '+', then an optional '-', then decimal digits up to the first
// other byte; wraps silently on overflow; 0 for null or no digits.
int64_t upnp_ascii_to_long_long(const char *text) noexcept;

// Value of the leading decimal digits (no sign) and, when digits is given,
// how many there were. The value wraps on overflow.
int upnp_string_to_int(const char *text, int *digits) noexcept;
unsigned int upnp_atoui(const char *text) noexcept;
uint64_t upnp_string_to_longlong(const char *text, int *digits) noexcept;

// Writes value in decimal into buffer (always NUL-terminated within size);
// returns the length the formatter reports, 0 for null buffer or size 0.
int upnp_longlong_to_string(int64_t value, char *buffer, size_t size) noexcept;

// ---- uString2 ----

// Returns a new record with a zeroed 1024-byte buffer, or null; release it
// with uString2_destroy.
[[nodiscard]] uString2 *uString2_create() noexcept;

// Appends text by the growth rule; nothing for a null record, a record
// without buffer or null text. The text is lost when growing fails.
void uString2_append_cstr(uString2 *s, const char *text) noexcept;

// Zeroes the whole buffer and sets length 0.
void uString2_clear(uString2 *s) noexcept;

// Frees buffer and record and sets *variable to null; null is ignored.
void uString2_destroy(uString2 **variable) noexcept;
