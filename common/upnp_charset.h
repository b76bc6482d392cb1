#pragma once

#include <cstddef>
#include <cstdint>

#include "upnp_string.h"

// Character-set conversions. Text inside the system is UTF-8; metadata and
// files bring Latin-1, mixed Latin-1/UTF-8, UTF-16 and Shift-JIS. Every
// result text is a new block of the accounting allocator that the caller
// frees with upnp_free_impl. No function keeps state or takes a lock, and
// none reads past the terminating NUL (or the given byte count) of its input.
//
// UTF-16 texts are arrays of 16-bit units in host byte order ended by a 0
// unit; byte streams from files go through upnp_string_utf16_bytes_to_utf8,
// which honours a byte-order mark.

// ---- Latin-1 and UTF-8 ----

// Copies well-formed-looking UTF-8 sequences and takes every other byte from
// 0x80 up as Latin-1. Null for null or lack of memory.
[[nodiscard]] char *upnp_strdup_to_utf8(const char *text) noexcept;

// Returns Latin-1: C2/C3 pairs become their byte, three- to six-byte
// sequences become '?', other bytes from 0x80 up are dropped. Null for null.
[[nodiscard]] char *upnp_strdup_from_utf8(const char *text) noexcept;

// Converts text (to UTF-8 when to_utf8 is non-zero, else to Latin-1) and
// appends it, reserving room for twice the converted length. A null string
// is created (capacity 256) even when text is null; a failed conversion or
// allocation returns the string unchanged.
[[nodiscard]] upnp_string *upnp_string_concat_and_convert(upnp_string *s, const char *text,
                                                          int to_utf8) noexcept;

// Takes every byte from 0x80 up as Latin-1, without recognising UTF-8.
// Null for null or empty text.
[[nodiscard]] char *upnp_util_convert_enhanced_ascii_to_utf8(const char *text) noexcept;

// Returns a UTF-8 copy of the first n bytes of a name read from the disk
// (up to a NUL among them): the bytes as they are when they are well-formed
// UTF-8, else every byte taken as Windows-1252 (Latin-1 with the printable
// characters Windows puts at 0x80-0x9F: ' ... - " and so on; its five
// undefined bytes 0x81, 0x8D, 0x8F, 0x90 and 0x9D become U+FFFD). A disk
// keeps its names in one character set, so one byte that is no UTF-8 says
// the whole name is Windows-1252. A UTF-8 name's C1 controls (U+0080 to
// U+009F: Windows bytes that a tool read as Latin-1) become their
// Windows-1252 characters, so no name gives a C1 control. The caller frees
// the copy; null for null or lack of memory.
[[nodiscard]] char *upnp_strndup_name_to_utf8(const char *name, size_t n) noexcept;

// ---- UTF-16 ----

// Number of units before the 0 unit; 0 for null.
size_t upnp_wcslen(const uint16_t *text) noexcept;

// Returns UTF-8 for host-order units; byte-order marks (FEFF, FFFE) are
// skipped wherever they stand, a high surrogate followed by a low one gives
// one four-byte character, every other unit one to three bytes. Null for null
// or lack of memory.
[[nodiscard]] char *upnp_string_utf16_to_utf8(const uint16_t *text) noexcept;

// Returns UTF-8 for count bytes of UTF-16 read in the byte order a leading
// byte-order mark gives, or big-endian when big_endian is non-zero and there
// is no mark, little-endian otherwise. Stops at a 0 unit or the end of the
// bytes (an odd last byte is ignored); otherwise as upnp_string_utf16_to_utf8.
[[nodiscard]] char *upnp_string_utf16_bytes_to_utf8(const void *bytes, size_t count,
                                                    int big_endian) noexcept;

// Returns host-order UTF-16 ending in a 0 unit, without byte-order mark. Only
// well-formed UTF-8 is decoded (four-byte characters become surrogate pairs);
// every byte that begins no well-formed character (an overlong form, a
// surrogate, a value past U+10FFFF, a stray or cut-short sequence) becomes
// one U+FFFD, so no such input can turn into a character it only resembles.
// Null for null or no memory.
[[nodiscard]] uint16_t *upnp_string_utf8_to_utf16(const char *text) noexcept;

// ---- Shift-JIS ----

// True when the text is taken for Shift-JIS: a byte in 0x81-0x9F, or more
// than half of its bytes from 0x81 up. False for null or empty.
bool upnp_util_is_shift_jis(const char *text) noexcept;

// There is no Shift-JIS table on the device: always null, and callers that
// detect Shift-JIS store no text.
char *upnp_util_convert_shift_jis_to_utf8(const char *text) noexcept;

// ---- sorting and comparison ----

// Sort letter of a character from its first two bytes: accented Latin-1
// letters fold to their base letter (Å/å to 'Z'), anything else gives the
// first byte as a signed 8-bit value.
int upnp_get_urf8_sortchar(int first, int second) noexcept;

// Pointer to the next character (lead F0-FF four bytes, E0-EF three, C0-DF
// two, else one), stopping early at a NUL; at the NUL it does not move.
// Null for null.
const char *upnp_utf8_next_char(const char *text) noexcept;

// How many of the first length bytes of text to keep so that at most limit
// bytes remain and the cut falls between two characters: a cut inside a
// character moves back to its lead byte. Text that is no UTF-8 (more than
// three continuation bytes in a row) is cut at the limit.
size_t upnp_utf8_cut(const char *text, size_t length, size_t limit) noexcept;

// The number of bytes of text's first at most count characters, stepping
// as upnp_utf8_next_char does; a last character that the NUL cuts short
// (a peer that cut the text inside it) is left out. Null gives 0.
size_t upnp_utf8_prefix_bytes(const char *text, size_t count) noexcept;

// The length (1 to 4) of the well-formed UTF-8 character at text, or 0
// when the byte there begins none: a stray continuation byte, an overlong
// form, a surrogate (U+D800 to U+DFFF), a value past U+10FFFF, a sequence
// cut short, or the NUL. Null gives 0.
int32_t upnp_utf8_char_length(const char *text) noexcept;

// Whether a character of that many bytes at text is one XML 1.0 can carry:
// not a control character other than tab, line feed and carriage return,
// and not U+FFFE or U+FFFF.
bool upnp_utf8_xml_char(const char *text, int32_t length) noexcept;

// Whether a character of that many bytes at text (as upnp_utf8_char_length
// gives it) is a control or line separator: C0, DEL, C1 (U+0080 to U+009F,
// NEL among them), U+2028 or U+2029. Logs and line-based files write such
// characters escaped, since each ends a line or drives a terminal for some
// reader.
bool upnp_utf8_is_control(const char *text, int32_t length) noexcept;

// Whether text is well-formed UTF-8 throughout and holds only characters
// XML 1.0 can carry; null is not.
bool upnp_utf8_is_xml_text(const char *text) noexcept;

// Whether the length bytes at text may be stored as a setting value: well-
// formed UTF-8 throughout, without U+0000 to U+001F, U+0085, U+2028 or
// U+2029. Settings files, line protocols and pages take those as line ends
// or worse, so a value holding one could add a setting of its own. Every
// settings store and every command that stores settings asks this one
// check. Null is not (length 0 with null is).
bool upnp_utf8_is_setting_value(const char *text, size_t length) noexcept;

// Compares by sort letter, ignoring ASCII case and Latin-1 accents; below 0,
// 0 or above 0. A null text sorts before any other.
int upnp_utf8_stricmp(const char *a, const char *b) noexcept;
