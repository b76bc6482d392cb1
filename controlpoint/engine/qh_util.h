#pragma once

// Argument vectors of the control point: the API splits its command lines
// into one, and the console joins one back into a command text.

#include <cstdint>

#include "upnp_string.h"

// Largest slot count and first index of a split, and largest count of a
// join.
constexpr int32_t QH_UTIL_ARGV_MAX = 255;

// Splits text into a new array of slot_count entries (see below) stored in
// *array, the number of tokens in *count. Tokens are separated by blanks,
// tabs, carriage returns and line feeds; a token that starts with a double
// quote runs to the next one (quotes dropped, "" is an empty token, no
// closing quote takes the rest of the text); each is copied without
// trailing control characters. Tokens go to the entries from first_index
// on; text left when the entries are full is dropped. A null or empty text
// gives an array of null entries and count 0.
// Returns 0; 2 (outputs cleared) for a slot count outside 1 to 255, a first
// index not below it or a null output; 8 (outputs cleared, nothing left
// allocated) when memory runs out or the text holds only white space.
// Release the array with qh_util_release_argv_str.
[[nodiscard]] int32_t qh_util_create_argv_str(const char *text, int32_t first_index, int32_t slot_count,
                                              char ***array, int32_t *count) noexcept;

// Frees count tokens of the array in *array (the leading entries before a
// first index above 0 are null and skipped), the array itself, and clears
// the variable; nothing for a null variable or array.
void qh_util_release_argv_str(char ***array, int32_t count) noexcept;

// Appends arguments[first_index] to arguments[count - 1] to the string in
// *string (made when null), each after one blank unless it comes first in
// an empty string: a null or empty argument as "", one holding a blank
// inside double quotes, others as they are. Returns the string (also left
// in *string); nothing happens, and *string is returned, for a null array,
// a count outside 1 to 255 or a null variable. When memory runs out the
// string keeps what was appended so far.
upnp_string *qh_string_argv_to_string(char *const *arguments, int32_t count, int32_t first_index,
                                      upnp_string **string) noexcept;
