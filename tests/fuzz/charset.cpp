// Character-set conversions, URL and Base64 coding read text that arrives
// from outside: tags of media files, request paths, authorization headers.
// Each input runs through every conversion; the checks are the properties
// the callers rely on (round trips, bounded output, symmetric ordering).

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "upnp_charset.h"
#include "upnp_encoding.h"
#include "upnp_mem.h"
#include "upnp_string.h"

namespace {

void check(bool condition) {
  if (!condition) abort();
}

int sign(int v) { return (v > 0) - (v < 0); }

void fuzz_text(const std::string &text) {
  const char *t = text.c_str();
  size_t n = text.size();

  char *utf8 = upnp_strdup_to_utf8(t);
  check(utf8 != nullptr);
  check(strlen(utf8) <= 2 * n);
  // Once converted, the text is left alone by a second pass.
  char *again = upnp_strdup_to_utf8(utf8);
  check(again && strcmp(again, utf8) == 0);
  upnp_free_impl(again);

  char *latin1 = upnp_strdup_from_utf8(t);
  check(latin1 && strlen(latin1) <= n);
  upnp_free_impl(latin1);

  // URL coding: the encoded form is plain ASCII and decodes to the input.
  char *encoded = upnp_string_to_encoded_url(t, 1);
  check(encoded != nullptr);
  for (const char *p = encoded; *p; ++p) check(static_cast<unsigned char>(*p) < 0x80 && *p != ' ');
  char *decoded = upnp_string_from_encoded_url(encoded);
  check(decoded && strcmp(decoded, t) == 0);
  upnp_free_impl(decoded);
  upnp_free_impl(encoded);
  encoded = upnp_string_to_encoded_url(t, 0);
  check(encoded != nullptr);
  decoded = upnp_string_from_encoded_url(encoded);
  check(decoded && strcmp(decoded, utf8) == 0);
  upnp_free_impl(decoded);
  upnp_free_impl(encoded);

  // Decoding outside input: refused only for an escape that gives NUL,
  // never longer than the input.
  decoded = upnp_string_from_encoded_url(t);
  if (decoded) {
    check(strlen(decoded) <= n);
    upnp_free_impl(decoded);
  }

  char *plain = upnp_string_from_base64(t);
  check(plain && strlen(plain) <= n);
  upnp_free_impl(plain);

  uint16_t *units = upnp_string_utf8_to_utf16(t);
  check(units != nullptr);
  check(upnp_wcslen(units) <= n);
  char *back = upnp_string_utf16_to_utf8(units);
  check(back != nullptr);
  upnp_free_impl(back);
  upnp_free_impl(units);

  upnp_string *s = upnp_string_concat_and_convert(nullptr, t, 1);
  check(s && s->length == strlen(utf8));
  s = upnp_string_concat_and_convert(s, t, 0);
  check(s != nullptr);
  upnp_string_free(s);
  upnp_free_impl(utf8);

  size_t steps = 0;
  for (const char *p = t; *p; p = upnp_utf8_next_char(p)) check(++steps <= n);
  (void)upnp_util_is_shift_jis(t);

  char password[UPNP_PASSWORD_STORED_SIZE];
  upnp_string_decrypt(t, password, sizeof password);
  char stored[UPNP_PASSWORD_STORED_SIZE];
  upnp_string_encrypt(t, stored, sizeof stored);
  if (n > 0 && strncmp(t, "::", 2) != 0) {
    upnp_string_decrypt(stored, password, sizeof password);
    check(strncmp(password, t, UPNP_PASSWORD_MAX_PLAIN) == 0);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static bool ready = [] {
    upnp_mem_init();
    return true;
  }();
  (void)ready;

  // Texts end at their first NUL, as they do for every caller.
  std::string whole(reinterpret_cast<const char *>(data), size);
  fuzz_text(std::string(whole.c_str()));

  // Binary paths see the whole input.
  char *b64 = upnp_bin_to_base64(data, size);
  if (!b64) abort();
  char *raw = upnp_string_from_base64(b64);
  if (!raw || (size && memcmp(raw, data, size) != 0)) abort();
  upnp_free_impl(raw);
  upnp_free_impl(b64);

  for (int big_endian = 0; big_endian < 2; ++big_endian) {
    char *text = upnp_string_utf16_bytes_to_utf8(data, size, big_endian);
    if (!text || strlen(text) > 2 * size) abort();
    upnp_free_impl(text);
  }

  // The sort order is a consistent comparison: split the input in two.
  std::string a(whole.c_str());
  std::string b = size > a.size() + 1 ? std::string(whole.c_str() + a.size() + 1) : std::string();
  if (sign(upnp_utf8_stricmp(a.c_str(), b.c_str())) != -sign(upnp_utf8_stricmp(b.c_str(), a.c_str())))
    abort();
  if (upnp_utf8_stricmp(a.c_str(), a.c_str()) != 0) abort();
  return 0;
}
