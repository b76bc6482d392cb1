#pragma once

#include <cstddef>
#include <cstdint>

// Hexadecimal, Base64 and URL coding, and the scrambled form under which the
// web-access password is kept in the settings file. Result texts are new
// blocks of the accounting allocator that the caller frees with
// upnp_free_impl. Nothing here keeps state or takes a lock.

// Bytes of the buffer upnp_longToHexString writes, NUL included.
constexpr size_t UPNP_HEX_LONG_SIZE = 9;
// Longest plain password the scrambled form holds; longer ones are cut.
constexpr size_t UPNP_PASSWORD_MAX_PLAIN = 127;
// Buffer that holds any scrambled password: "::", the random digit, two
// digits per character and the NUL.
constexpr size_t UPNP_PASSWORD_STORED_SIZE = 3 + 2 * UPNP_PASSWORD_MAX_PLAIN + 1;

// ---- hexadecimal ----

// Value of one hex digit (0-9, A-F, a-f); 0 for any other character.
int hexchar_to_i(int c) noexcept;

// Value of up to n leading hex digits; stops at the first other character.
uint64_t upnp_hexStringToNumber(const char *text, size_t n) noexcept;

// Value of up to 8 leading hex digits (the two behave alike).
uint32_t upnp_hexStringToLong(const char *text) noexcept;
uint32_t upnp_hexToi(const char *text) noexcept;

// Writes 8 lower-case hex digits and a NUL into a buffer of 9 bytes.
void upnp_longToHexString(uint32_t value, char *buffer) noexcept;

// ---- Base64 (RFC 4648 alphabet, '=' padding, no line breaks) ----

// Base64 of the bytes of a NUL-terminated text; null for null.
[[nodiscard]] char *upnp_string_to_base64(const char *text) noexcept;

// Base64 of count bytes (which may hold NULs); an empty text for count 0,
// null for null bytes with a count or lack of memory.
[[nodiscard]] char *upnp_bin_to_base64(const void *bytes, size_t count) noexcept;

// Decoded bytes with a NUL behind them. Characters outside the alphabet are
// skipped; decoding stops at the first '='. The number of bytes is not
// reported: callers treat the result as text. Null for null.
[[nodiscard]] char *upnp_string_from_base64(const char *text) noexcept;

// ---- URL coding ----

// Decodes %XX escapes ('%' with a non-hex digit counts that digit as 0; a '%'
// with fewer than two characters after it is dropped with them) and turns
// '+' into a blank. Stores the decoded text in *decoded and returns 0;
// returns UPNP_E_BAD_PARAM (2) when an escape decodes to a NUL byte, which
// would cut a path or header short unseen, and UPNP_E_NO_MEMORY (8). On
// failure *decoded is null.
int upnp_string_decode_url(const char *text, char **decoded) noexcept;

// The decoded text, or null for null, for an escape that decodes to NUL
// (callers answer such a request with 400) and for lack of memory.
[[nodiscard]] char *upnp_string_from_encoded_url(const char *text) noexcept;

// Percent-encodes every byte except A-Z, a-z, 0-9 and $ . : ? @ _ as "%XX".
// Unless already_utf8 is set the text is first taken to UTF-8 (mixed
// Latin-1/UTF-8 rule). Every byte of a multi-byte character is escaped on
// its own, so decoding gives back exactly the UTF-8 text. Null for null.
[[nodiscard]] char *upnp_string_to_encoded_url(const char *text, int already_utf8) noexcept;

// ---- web password form ----

// Writes the stored form of plain ("::", a random hex digit, two hex digits
// per character) into buffer, cut to size - 1 characters. An empty plain text
// leaves the buffer empty; a text already in stored form ("::...") is copied
// unchanged. Nothing for null arguments or size 0. This keeps the password
// out of casual sight only: anyone with the file can recover it.
void upnp_string_encrypt(const char *plain, char *buffer, size_t size) noexcept;

// Writes the plain text of a stored form into buffer (empty when the text
// does not begin with "::"). Nothing for null arguments, size 0 or a text
// shorter than 3 characters.
void upnp_string_decrypt(const char *stored, char *buffer, size_t size) noexcept;
