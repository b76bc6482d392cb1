/*
 * Converts between raw bytes and their text forms: hex numbers, Base64, percent-escaped URLs and
 * the scrambled web password. hexchar_to_i is the digit reader under the hex, URL and password
 * decoders, and the Base64 text encoder goes through the binary one. The password pair shares one
 * key table and one shift rule, both driven by the character position and a random digit that
 * travels inside the stored text. Changing either rule makes passwords already stored decode to
 * something else.
 */
#include "upnp_encoding.h"

#include <cstdio>
#include <cstring>

#include "upnp_charset.h"
#include "upnp_mem.h"
#include "upnp_result.h"
#include "upnp_string.h"
#include "upnp_thread.h"

namespace {

typedef unsigned char byte;

// A character's position here is its 6-bit value, so the order must agree with base64_value.
const char k_base64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
const char k_hex_upper[] = "0123456789ABCDEF";

// Value of a Base64 character, -1 outside the alphabet.
int base64_value(byte c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

bool is_hex_digit(int c) {
  return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f');
}

// hexchar_to_i gives 0 for a non-digit, so the separate digit test is what ends the number: "1G"
// reads as 1, not 16. The NUL ends it too. With more than 16 digits the leading ones are shifted
// out.
uint64_t read_hex(const char *text, size_t n) {
  uint64_t value = 0;
  if (!text) return 0;
  for (size_t i = 0; i < n && is_hex_digit(static_cast<byte>(text[i])); ++i)
    value = (value << 4) | static_cast<uint64_t>(hexchar_to_i(static_cast<byte>(text[i])));
  return value;
}

// Bytes that URLs carry unescaped; everything else is written as %XX.
bool is_url_safe(byte c) {
  // '%' and '+' must stay out of this set, because upnp_string_decode_url gives both a special
  // meaning.
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
         c == '$' || c == '.' || c == ':' || c == '?' || c == '@' || c == '_';
}

// The password mapping: each character is mixed with a key byte that depends
// on its position and the random element, then rotated. Both steps are
// bijections on a byte, so decrypting undoes them exactly.
const byte k_password_key[16] = {0x5A, 0xC3, 0x17, 0x8E, 0x29, 0xF4, 0x61, 0xB0,
                                 0x3D, 0x92, 0x7C, 0x05, 0xE8, 0x4B, 0xA6, 0xDF};

byte password_key(unsigned r, size_t i) {
  return static_cast<byte>(k_password_key[(r + i) & 15] ^ static_cast<byte>(i * 29 + r * 7));
}

// The result is 1 to 7, so both s and 8 - s stay within a byte's width and the rotation is never
// by zero.
unsigned password_shift(unsigned r, size_t i) { return static_cast<unsigned>((r + i) % 7 + 1); }

byte password_map(byte c, unsigned r, size_t i) {
  byte x = static_cast<byte>(c ^ password_key(r, i));
  unsigned s = password_shift(r, i);
  // The shift works on a wider int and the cast drops what passes bit 7: 0x81 rotated by 1 is
  // 0x102 | 0x01, kept as 0x03.
  return static_cast<byte>((x << s) | (x >> (8 - s)));
}

// Undoes password_map in reverse order: rotate back first, then XOR with the same key byte.
byte password_unmap(byte m, unsigned r, size_t i) {
  unsigned s = password_shift(r, i);
  byte x = static_cast<byte>((m >> s) | (m << (8 - s)));
  return static_cast<byte>(x ^ password_key(r, i));
}

// A random element 0-15 from a generator seeded with the millisecond clock.
unsigned password_random() {
  uint32_t x = static_cast<uint32_t>(getSystemTime());
  x = x * 1103515245u + 12345u;
  // Uses bits 16 to 19, since the low bits of such a generator repeat after few steps.
  return (x >> 16) & 15u;
}

}  // namespace

// ---- hexadecimal ----

int hexchar_to_i(int c) noexcept {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return 0;
}

uint64_t upnp_hexStringToNumber(const char *text, size_t n) noexcept { return read_hex(text, n); }

uint32_t upnp_hexStringToLong(const char *text) noexcept {
  return static_cast<uint32_t>(read_hex(text, 8));
}

uint32_t upnp_hexToi(const char *text) noexcept { return static_cast<uint32_t>(read_hex(text, 8)); }

void upnp_longToHexString(uint32_t value, char *buffer) noexcept {
  if (!buffer) return;
  snprintf(buffer, UPNP_HEX_LONG_SIZE, "%08lx", static_cast<unsigned long>(value));
}

// ---- Base64 ----

char *upnp_bin_to_base64(const void *bytes, size_t count) noexcept {
  if (!bytes && count > 0) return nullptr;
  // Keeps 4 * count + 4 from wrapping round, which would give a block too small for the loop
  // below.
  if (count > (SIZE_MAX - 4) / 4) return nullptr;
  // Enough for four characters per started group and the NUL: 1 byte gives 1 + 4 = 5, and 4 bytes
  // give 5 + 4 = 9. The loop writes no NUL; it comes from the zeroed block.
  size_t size = (4 * count) / 3 + 4;
  char *out = static_cast<char *>(upnp_calloc_impl(size, 1));
  if (!out) return nullptr;
  const byte *in = static_cast<const byte *>(bytes);
  char *p = out;
  for (size_t i = 0; i < count; i += 3) {
    // The last group is read as if padded with zero bytes.
    uint32_t b0 = in[i];
    uint32_t b1 = i + 1 < count ? in[i + 1] : 0;
    uint32_t b2 = i + 2 < count ? in[i + 2] : 0;
    // For "Ma" the group is 0x4D6100, whose 6-bit parts 19, 22 and 4 give "TWE"; the missing third
    // byte turns the last place into '='.
    uint32_t group = (b0 << 16) | (b1 << 8) | b2;
    *p++ = k_base64[(group >> 18) & 63];
    *p++ = k_base64[(group >> 12) & 63];
    *p++ = i + 1 < count ? k_base64[(group >> 6) & 63] : '=';
    *p++ = i + 2 < count ? k_base64[group & 63] : '=';
  }
  return out;
}

char *upnp_string_to_base64(const char *text) noexcept {
  if (!text) return nullptr;
  return upnp_bin_to_base64(text, strlen(text));
}

char *upnp_string_from_base64(const char *text) noexcept {
  if (!text) return nullptr;
  size_t length = strlen(text);
  // Three bytes for four characters, with the remainder rounded down, plus the NUL: 7 characters
  // hold 42 bits, so 5 bytes and a block of 6.
  char *out = static_cast<char *>(upnp_calloc_impl((3 * (length / 4)) + (3 * (length % 4)) / 4 + 1, 1));
  if (!out) return nullptr;
  size_t n = 0;
  uint32_t bits = 0;
  int held = 0;
  for (const byte *p = reinterpret_cast<const byte *>(text); *p && *p != '='; ++p) {
    int v = base64_value(*p);
    if (v < 0) continue;
    bits = (bits << 6) | static_cast<uint32_t>(v);
    held += 6;
    // At most one byte is ready per character, as held is below 8 before the 6 are added. "TWE="
    // yields 0x4D at 12 bits and 0x61 at 10; the 2 bits left over are dropped.
    if (held >= 8) {
      held -= 8;
      out[n++] = static_cast<char>((bits >> held) & 0xFF);
    }
  }
  return out;
}

// ---- URL coding ----

int upnp_string_decode_url(const char *text, char **decoded) noexcept {
  if (!decoded) return UPNP_E_BAD_PARAM;
  *decoded = nullptr;
  if (!text) return UPNP_E_BAD_PARAM;
  // Decoding never lengthens a text, so the input's length is enough.
  char *out = static_cast<char *>(upnp_malloc_impl(strlen(text) + 1));
  if (!out) return UPNP_E_NO_MEMORY;
  size_t n = 0;
  for (const char *p = text; *p;) {
    if (*p == '%') {
      if (!p[1] || !p[2]) break;
      int value = 16 * hexchar_to_i(static_cast<byte>(p[1])) + hexchar_to_i(static_cast<byte>(p[2]));
      // Two non-hex characters also count as 0, so "%zz" is refused just like "%00".
      if (value == 0) {
        // A NUL in the middle would silently cut the text: "a%00.jpg" would
        // name another file and a header value could lose its tail.
        upnp_free_impl(out);
        return UPNP_E_BAD_PARAM;
      }
      out[n++] = static_cast<char>(value);
      p += 3;
    } else {
      out[n++] = *p == '+' ? ' ' : *p;
      ++p;
    }
  }
  out[n] = '\0';
  *decoded = out;
  return UPNP_OK;
}

char *upnp_string_from_encoded_url(const char *text) noexcept {
  char *decoded = nullptr;
  // The result code can be ignored because decoded stays null on every failure.
  upnp_string_decode_url(text, &decoded);
  return decoded;
}

char *upnp_string_to_encoded_url(const char *text, int already_utf8) noexcept {
  if (!text) return nullptr;
  char *converted = nullptr;
  if (!already_utf8) {
    converted = upnp_strdup_to_utf8(text);
    if (!converted) return nullptr;
    text = converted;
  }
  upnp_string *work = upnp_string_create(nullptr, 1024);
  char *result = nullptr;
  if (work) {
    size_t expected = 0;
    for (const byte *p = reinterpret_cast<const byte *>(text); *p; ++p) {
      if (is_url_safe(*p)) {
        work = upnp_string_add(work, p, 1);
        expected += 1;
      } else {
        // Each byte is escaped by itself: the UTF-8 pair C3 A9 becomes "%C3%A9".
        char escape[3] = {'%', k_hex_upper[*p >> 4], k_hex_upper[*p & 15]};
        work = upnp_string_add(work, escape, 3);
        expected += 3;
      }
    }
    // A URL cut short by a failed append would point somewhere else.
    if (work->length == expected) result = upnp_strdup_impl(work->data ? work->data : "");
    upnp_string_free(work);
  }
  if (converted) upnp_free_impl(converted);
  return result;
}

// ---- web password form ----

void upnp_string_encrypt(const char *plain, char *buffer, size_t size) noexcept {
  if (!plain || !buffer || size == 0) return;
  // Clears the buffer before plain is read, so plain must not lie inside it.
  memset(buffer, 0, size);
  if (!*plain) return;
  if (plain[0] == ':' && plain[1] == ':') {
    snprintf(buffer, size, "%s", plain);
    return;
  }
  // The cut keeps the text within stored: 3 + 2 * 127 characters and the NUL fill its 258 bytes.
  size_t n = strnlen(plain, UPNP_PASSWORD_MAX_PLAIN);
  unsigned r = password_random();
  char stored[UPNP_PASSWORD_STORED_SIZE];
  size_t k = 0;
  stored[k++] = ':';
  stored[k++] = ':';
  // The random digit is stored as it is, because upnp_string_decrypt needs it to rebuild the key
  // bytes and shifts.
  stored[k++] = k_hex_upper[r];
  for (size_t i = 0; i < n; ++i) {
    byte m = password_map(static_cast<byte>(plain[i]), r, i);
    stored[k++] = k_hex_upper[m >> 4];
    stored[k++] = k_hex_upper[m & 15];
  }
  stored[k] = '\0';
  snprintf(buffer, size, "%s", stored);
}

void upnp_string_decrypt(const char *stored, char *buffer, size_t size) noexcept {
  if (!stored || !buffer || size == 0) return;
  size_t length = strlen(stored);
  // Returns ahead of the memset, so a text this short leaves the buffer's old content, while a
  // longer one without the prefix leaves it empty.
  if (length < 3) return;
  memset(buffer, 0, size);
  if (stored[0] != ':' || stored[1] != ':') return;
  unsigned r = static_cast<unsigned>(hexchar_to_i(static_cast<byte>(stored[2])));
  // An odd digit at the end has no partner and is ignored.
  size_t n = (length - 3) / 2;
  size_t i = 0;
  for (; i < n && i + 1 < size; ++i) {
    byte m = static_cast<byte>(16 * hexchar_to_i(static_cast<byte>(stored[3 + 2 * i])) +
                               hexchar_to_i(static_cast<byte>(stored[4 + 2 * i])));
    buffer[i] = static_cast<char>(password_unmap(m, r, i));
  }
  buffer[i] = '\0';
}
