// The check every settings store asks before it keeps a value, and the
// UTF-8 to UTF-16 conversion the settings file is written with. Values come
// from the network (RPC, the console's and the renderer's settings, the
// drive reports of the monitor). Beside memory faults it traps when the
// check differs from a strict decoder written here from the definition of
// UTF-8, when a value it takes does not survive the file's UTF-16 form
// whole, or when the conversion makes a line end, a control character or
// markup out of bytes that were none.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "upnp_charset.h"
#include "upnp_mem.h"

namespace {

// Decodes one character at text[at] strictly; its code point, or -1 for a
// byte that begins no well-formed character. length gets its size.
long decode(const std::string &text, size_t at, size_t *length) {
  const unsigned char c = static_cast<unsigned char>(text[at]);
  *length = 1;
  if (c < 0x80) return c;
  size_t n = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 0;
  if (n == 0 || c > 0xF4 || at + n > text.size()) return -1;
  long cp = c & (0x7F >> n);
  for (size_t k = 1; k < n; ++k) {
    const unsigned char next = static_cast<unsigned char>(text[at + k]);
    if ((next & 0xC0) != 0x80) return -1;
    cp = (cp << 6) | (next & 0x3F);
  }
  const long least[] = {0, 0, 0x80, 0x800, 0x10000};
  if (cp < least[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return -1;
  *length = n;
  return cp;
}

bool reference_allows(const std::string &text) {
  for (size_t at = 0; at < text.size();) {
    size_t length = 0;
    long cp = decode(text, at, &length);
    if (cp < 0x20 || cp == 0x85 || cp == 0x2028 || cp == 0x2029) return false;
    at += length;
  }
  return true;
}

size_t count_below(const std::string &text, unsigned limit, char also) {
  size_t n = 0;
  for (char c : text)
    if (static_cast<unsigned char>(c) < limit || c == also) ++n;
  return n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  upnp_mem_init();
  const std::string text(reinterpret_cast<const char *>(data), size);
  const bool allowed = upnp_utf8_is_setting_value(text.data(), text.size());
  if (allowed != reference_allows(text)) __builtin_trap();

  // The conversion reads up to the first NUL, as the settings writer does.
  const std::string line = text.substr(0, text.find('\0'));
  uint16_t *units = upnp_string_utf8_to_utf16(line.c_str());
  if (!units) return 0;
  size_t controls = 0, markup = 0;
  for (const uint16_t *u = units; *u; ++u) {
    if (*u < 0x20) ++controls;
    if (*u == '<' || *u == '>') ++markup;
  }
  // Only bytes that already were control characters or markup become such.
  if (controls != count_below(line, 0x20, '\0') || markup != count_below(line, 0, '<') + count_below(line, 0, '>'))
    __builtin_trap();
  if (allowed) {
    char *back = upnp_string_utf16_to_utf8(units);
    if (!back || line != back) __builtin_trap();
    upnp_free_impl(back);
  }
  upnp_free_impl(units);
  return 0;
}
