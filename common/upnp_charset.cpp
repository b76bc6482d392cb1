#include "upnp_charset.h"

#include <cstring>

#include "upnp_mem.h"

namespace {

typedef unsigned char byte;

inline bool is_continuation(byte c) { return (c & 0xC0) == 0x80; }

// Length of the sequence a lead byte 0xC0-0xFD announces.
int announced_length(byte lead) {
  if (lead < 0xE0) return 2;
  if (lead < 0xF0) return 3;
  if (lead < 0xF8) return 4;
  if (lead < 0xFC) return 5;
  return 6;
}

// Writes the two-byte UTF-8 form of a Latin-1 byte from 0x80 up.
inline char *put_latin1(char *out, byte c) {
  *out++ = static_cast<char>(c < 0xC0 ? 0xC2 : 0xC3);
  *out++ = static_cast<char>(c < 0xC0 ? c : c - 0x40);
  return out;
}

// The characters Windows-1252 puts at 0x80-0x9F, where Latin-1 has its C1
// controls. The five bytes Windows leaves undefined become U+FFFD: their
// Latin-1 readings are controls too, which no title may carry.
const uint16_t k_windows_1252_high[32] = {
    0x20AC, 0xFFFD, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,  // 0x80
    0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0xFFFD, 0x017D, 0xFFFD,  // 0x88
    0xFFFD, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,  // 0x90
    0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0xFFFD, 0x017E, 0x0178,  // 0x98
};

// Writes the UTF-8 form (two or three bytes) of a Windows-1252 byte from
// 0x80 up.
char *put_windows_1252(char *out, byte c) {
  if (c >= 0xA0) return put_latin1(out, c);
  uint16_t code = k_windows_1252_high[c - 0x80];
  if (code < 0x800) {
    *out++ = static_cast<char>(0xC0 | (code >> 6));
  } else {
    *out++ = static_cast<char>(0xE0 | (code >> 12));
    *out++ = static_cast<char>(0x80 | ((code >> 6) & 0x3F));
  }
  *out++ = static_cast<char>(0x80 | (code & 0x3F));
  return out;
}

// Mixed text to UTF-8 into out, which has room for twice the input plus NUL.
void mixed_to_utf8(const byte *in, char *out) {
  while (*in) {
    byte c = *in;
    if (c < 0x80) {
      *out++ = static_cast<char>(c);
      ++in;
      continue;
    }
    if (c >= 0xC0 && c <= 0xFD) {
      int len = announced_length(c);
      int k = 1;
      // The NUL is no continuation byte, so this never reads past the end.
      while (k < len && is_continuation(in[k])) ++k;
      if (k == len) {
        memcpy(out, in, static_cast<size_t>(len));
        out += len;
        in += len;
        continue;
      }
    }
    out = put_latin1(out, c);
    ++in;
  }
  *out = '\0';
}

// UTF-8 to Latin-1 into out, which has room for the input plus NUL.
void utf8_to_latin1(const byte *in, char *out) {
  while (*in) {
    byte c = *in;
    if (c < 0x80) {
      *out++ = static_cast<char>(c);
      ++in;
    } else if (c == 0xC2 || c == 0xC3) {
      if (!in[1]) break;
      *out++ = static_cast<char>(c == 0xC2 ? in[1] : in[1] + 0x40);
      in += 2;
    } else if (c >= 0xE0 && c <= 0xFD) {
      *out++ = '?';
      int len = announced_length(c);
      for (int k = 0; k < len && *in; ++k) ++in;
    } else {
      ++in;
    }
  }
  *out = '\0';
}

char *convert(const char *text, int to_utf8) {
  if (!text) return nullptr;
  size_t n = strlen(text);
  size_t room = to_utf8 ? 2 * n + 1 : n + 1;
  char *out = static_cast<char *>(upnp_malloc_impl(room));
  if (!out) return nullptr;
  const byte *in = reinterpret_cast<const byte *>(text);
  if (to_utf8)
    mixed_to_utf8(in, out);
  else
    utf8_to_latin1(in, out);
  return out;
}

// Writes the UTF-8 form of a code point (out may be null to count only);
// returns the number of bytes.
size_t put_code_point(uint32_t cp, char *out) {
  if (cp < 0x80) {
    if (out) out[0] = static_cast<char>(cp);
    return 1;
  }
  if (cp < 0x800) {
    if (out) {
      out[0] = static_cast<char>(0xC0 | (cp >> 6));
      out[1] = static_cast<char>(0x80 | (cp & 0x3F));
    }
    return 2;
  }
  if (cp < 0x10000) {
    if (out) {
      out[0] = static_cast<char>(0xE0 | (cp >> 12));
      out[1] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out[2] = static_cast<char>(0x80 | (cp & 0x3F));
    }
    return 3;
  }
  if (out) {
    out[0] = static_cast<char>(0xF0 | (cp >> 18));
    out[1] = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out[2] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out[3] = static_cast<char>(0x80 | (cp & 0x3F));
  }
  return 4;
}

inline bool is_high_surrogate(uint32_t u) { return u >= 0xD800 && u <= 0xDBFF; }
inline bool is_low_surrogate(uint32_t u) { return u >= 0xDC00 && u <= 0xDFFF; }

// Walks units 0..count-1 (get(i) gives unit i) up to a 0 unit and writes
// UTF-8 into out (null: count only). Returns the bytes without NUL.
template <typename Get>
size_t utf16_walk(Get get, size_t count, char *out) {
  size_t n = 0;
  for (size_t i = 0; i < count; ++i) {
    uint32_t u = get(i);
    if (u == 0) break;
    if (u == 0xFEFF || u == 0xFFFE) continue;
    uint32_t cp = u;
    // A proper pair is one character beyond the basic plane; emitting each
    // half on its own would store text no UTF-8 reader accepts.
    if (is_high_surrogate(u) && i + 1 < count && is_low_surrogate(get(i + 1))) {
      cp = 0x10000 + ((u - 0xD800) << 10) + (get(i + 1) - 0xDC00);
      ++i;
    }
    n += put_code_point(cp, out ? out + n : nullptr);
  }
  return n;
}

template <typename Get>
char *utf16_convert(Get get, size_t count) {
  size_t n = utf16_walk(get, count, nullptr);
  char *out = static_cast<char *>(upnp_malloc_impl(n + 1));
  if (!out) return nullptr;
  utf16_walk(get, count, out);
  out[n] = '\0';
  return out;
}

// Decodes UTF-8 into units (out may be null to count only); returns the
// number of units without the 0 unit. A byte that begins no well-formed
// character gives U+FFFD and the walk goes on after it alone: decoding an
// overlong form by its bits would let "%C0%8A" become a line feed in a
// settings file, or "%C0%BC" a "<" behind every markup filter.
size_t utf8_to_utf16_walk(const byte *p, uint16_t *out) {
  size_t n = 0;
  auto put = [&](uint32_t unit) {
    if (out) out[n] = static_cast<uint16_t>(unit);
    ++n;
  };
  while (*p) {
    int32_t length = upnp_utf8_char_length(reinterpret_cast<const char *>(p));
    if (length == 0) {
      put(0xFFFD);
      p += 1;
      continue;
    }
    uint32_t cp = length == 1   ? p[0]
                  : length == 2 ? ((p[0] & 0x1Fu) << 6) | (p[1] & 0x3Fu)
                  : length == 3 ? ((p[0] & 0x0Fu) << 12) | ((p[1] & 0x3Fu) << 6) | (p[2] & 0x3Fu)
                                : ((p[0] & 0x07u) << 18) | ((p[1] & 0x3Fu) << 12) | ((p[2] & 0x3Fu) << 6) |
                                      (p[3] & 0x3Fu);
    if (cp >= 0x10000) {
      put(0xD800 + ((cp - 0x10000) >> 10));
      put(0xDC00 + ((cp - 0x10000) & 0x3FF));
    } else {
      put(cp);
    }
    p += length;
  }
  return n;
}

inline int8_t as_signed(int c) { return static_cast<int8_t>(static_cast<byte>(c)); }

int sort_key(const char *p) {
  return upnp_toupper(upnp_get_urf8_sortchar(static_cast<byte>(p[0]), static_cast<byte>(p[1])));
}

}  // namespace

char *upnp_strdup_to_utf8(const char *text) noexcept { return convert(text, 1); }

char *upnp_strdup_from_utf8(const char *text) noexcept { return convert(text, 0); }

upnp_string *upnp_string_concat_and_convert(upnp_string *s, const char *text,
                                            int to_utf8) noexcept {
  char *converted = convert(text, to_utf8);
  if (!s) {
    s = upnp_string_create(nullptr, UPNP_STRING_CREATE_SLACK);
    if (s) s = upnp_string_concat(s, converted);
    if (converted) upnp_free_impl(converted);
    return s;
  }
  if (!converted) return s;
  uint64_t n = strlen(converted);
  uint64_t length = s->length;
  uint64_t capacity = s->capacity;
  // Callers of this appender tend to convert again right after, so it
  // reserves room for twice the text it adds.
  uint64_t wanted = capacity;
  if (!s->data || length + 2 * n + 1 > capacity) {
    wanted = 2 * capacity;
    if (wanted < length + n + 1) wanted = length + 2 * n + 1;
  }
  if (n > 0 && wanted <= 0x7FFFFFF0u) {
    char *data = s->data;
    if (wanted != capacity || !data) {
      data = static_cast<char *>(upnp_malloc_impl(static_cast<size_t>(wanted)));
      if (data) {
        if (s->data) {
          memcpy(data, s->data, s->length + 1);
          upnp_free_impl(s->data);
        }
        s->data = data;
        s->capacity = static_cast<uint32_t>(wanted);
      }
    }
    if (data) {
      memcpy(s->data + s->length, converted, static_cast<size_t>(n) + 1);
      s->length += static_cast<uint32_t>(n);
    }
  }
  upnp_free_impl(converted);
  return s;
}

char *upnp_util_convert_enhanced_ascii_to_utf8(const char *text) noexcept {
  if (!text || !*text) return nullptr;
  size_t n = 0;
  for (const byte *p = reinterpret_cast<const byte *>(text); *p; ++p) n += *p < 0x80 ? 1 : 2;
  char *result = static_cast<char *>(upnp_malloc_impl(n + 1));
  if (!result) return nullptr;
  char *out = result;
  for (const byte *p = reinterpret_cast<const byte *>(text); *p; ++p) {
    if (*p < 0x80)
      *out++ = static_cast<char>(*p);
    else
      out = put_latin1(out, *p);
  }
  *out = '\0';
  return result;
}

char *upnp_strndup_name_to_utf8(const char *name, size_t n) noexcept {
  if (!name) return nullptr;
  char *copy = upnp_strndup_impl(name, n);
  if (!copy) return nullptr;
  bool utf8 = true, has_c1 = false;
  for (const char *p = copy; *p && utf8;) {
    int32_t length = upnp_utf8_char_length(p);
    utf8 = length != 0;
    // U+0080-U+009F: a Windows name that a tool took for Latin-1.
    has_c1 = has_c1 || (length == 2 && static_cast<byte>(p[0]) == 0xC2 && static_cast<byte>(p[1]) < 0xA0);
    p += utf8 ? length : 0;
  }
  if (utf8 && !has_c1) return copy;
  // Each byte (or C1 character) gives at most three bytes.
  size_t bytes = strlen(copy);
  char *result = static_cast<char *>(upnp_malloc_impl(3 * bytes + 1));
  char *out = result;
  for (const byte *p = reinterpret_cast<const byte *>(copy); result && *p; ++p) {
    if (*p < 0x80) {
      *out++ = static_cast<char>(*p);
    } else if (!utf8) {
      out = put_windows_1252(out, *p);
    } else if (p[0] == 0xC2 && p[1] < 0xA0) {
      out = put_windows_1252(out, *++p);
    } else {
      *out++ = static_cast<char>(*p);
    }
  }
  if (out) *out = '\0';
  upnp_free_impl(copy);
  return result;
}

size_t upnp_wcslen(const uint16_t *text) noexcept {
  size_t n = 0;
  if (text)
    while (text[n]) ++n;
  return n;
}

char *upnp_string_utf16_to_utf8(const uint16_t *text) noexcept {
  if (!text) return nullptr;
  return utf16_convert([text](size_t i) -> uint32_t { return text[i]; }, upnp_wcslen(text));
}

char *upnp_string_utf16_bytes_to_utf8(const void *bytes, size_t count, int big_endian) noexcept {
  if (!bytes) return nullptr;
  const byte *b = static_cast<const byte *>(bytes);
  bool be = big_endian != 0;
  if (count >= 2 && b[0] == 0xFE && b[1] == 0xFF) {
    be = true;
    b += 2;
    count -= 2;
  } else if (count >= 2 && b[0] == 0xFF && b[1] == 0xFE) {
    be = false;
    b += 2;
    count -= 2;
  }
  if (be)
    return utf16_convert([b](size_t i) -> uint32_t { return (b[2 * i] << 8) | b[2 * i + 1]; },
                         count / 2);
  return utf16_convert([b](size_t i) -> uint32_t { return b[2 * i] | (b[2 * i + 1] << 8); },
                       count / 2);
}

uint16_t *upnp_string_utf8_to_utf16(const char *text) noexcept {
  if (!text) return nullptr;
  const byte *in = reinterpret_cast<const byte *>(text);
  size_t n = utf8_to_utf16_walk(in, nullptr);
  auto *out = static_cast<uint16_t *>(upnp_calloc_impl(n + 1, sizeof(uint16_t)));
  if (!out) return nullptr;
  utf8_to_utf16_walk(in, out);
  return out;
}

bool upnp_util_is_shift_jis(const char *text) noexcept {
  if (!text || !*text) return false;
  size_t length = 0;
  size_t high = 0;
  for (const byte *p = reinterpret_cast<const byte *>(text); *p; ++p, ++length) {
    if (*p >= 0x81 && *p <= 0x9F) return true;
    if (*p >= 0x81) ++high;
  }
  return high > length / 2;
}

char *upnp_util_convert_shift_jis_to_utf8(const char *) noexcept { return nullptr; }

int upnp_get_urf8_sortchar(int first, int second) noexcept {
  int lead = first & 0xFF;
  if (lead != 0xC2 && lead != 0xC3) return as_signed(lead);
  int code = (second & 0xFF) + (lead == 0xC3 ? 0x40 : 0);
  struct range {
    int low, high;
    char letter;
  };
  static const range k_letters[] = {
      {0xC0, 0xC4, 'A'}, {0xC6, 0xC6, 'A'}, {0xE0, 0xE4, 'A'}, {0xE6, 0xE6, 'A'},
      {0xC5, 0xC5, 'Z'}, {0xE5, 0xE5, 'Z'}, {0xC7, 0xC7, 'C'}, {0xE7, 0xE7, 'C'},
      {0xC8, 0xCB, 'E'}, {0xE8, 0xEB, 'E'}, {0xCC, 0xCF, 'I'}, {0xEC, 0xEF, 'I'},
      {0xD1, 0xD1, 'N'}, {0xF1, 0xF1, 'N'}, {0xD2, 0xD8, 'O'}, {0xF2, 0xF8, 'O'},
      {0xD9, 0xDC, 'U'}, {0xF9, 0xFC, 'U'},
  };
  for (const range &r : k_letters)
    if (code >= r.low && code <= r.high) return r.letter;
  return as_signed(lead);
}

const char *upnp_utf8_next_char(const char *text) noexcept {
  if (!text || !*text) return text;
  byte lead = static_cast<byte>(*text);
  int len = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
  ++text;
  for (int k = 1; k < len && *text; ++k) ++text;
  return text;
}

size_t upnp_utf8_cut(const char *text, size_t length, size_t limit) noexcept {
  if (!text || length <= limit) return length;
  // A character is at most four bytes, so its lead is at most three back.
  for (size_t back = 0; back <= 3 && back <= limit; ++back)
    if ((static_cast<byte>(text[limit - back]) & 0xC0) != 0x80) return limit - back;
  return limit;
}

size_t upnp_utf8_prefix_bytes(const char *text, size_t count) noexcept {
  if (!text) return 0;
  const char *end = text;
  for (size_t i = 0; i < count && *end; ++i) {
    const byte lead = static_cast<byte>(*end);
    const ptrdiff_t length = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
    const char *next = upnp_utf8_next_char(end);
    // A character the end of the text cut short is left out.
    if (next - end < length) break;
    end = next;
  }
  return static_cast<size_t>(end - text);
}

int32_t upnp_utf8_char_length(const char *text) noexcept {
  if (!text) return 0;
  const auto *p = reinterpret_cast<const unsigned char *>(text);
  if (p[0] == 0) return 0;
  if (p[0] < 0x80) return 1;
  // The allowed range of the second byte narrows for E0, ED, F0 and F4 so
  // that overlong forms, surrogates and values past U+10FFFF are refused.
  int32_t length = 0;
  unsigned char low = 0x80, high = 0xBF;
  if (p[0] >= 0xC2 && p[0] <= 0xDF) {
    length = 2;
  } else if (p[0] >= 0xE0 && p[0] <= 0xEF) {
    length = 3;
    if (p[0] == 0xE0) low = 0xA0;
    if (p[0] == 0xED) high = 0x9F;
  } else if (p[0] >= 0xF0 && p[0] <= 0xF4) {
    length = 4;
    if (p[0] == 0xF0) low = 0x90;
    if (p[0] == 0xF4) high = 0x8F;
  } else {
    return 0;
  }
  if (p[1] < low || p[1] > high) return 0;
  for (int32_t k = 2; k < length; ++k)
    if (p[k] < 0x80 || p[k] > 0xBF) return 0;
  return length;
}

bool upnp_utf8_xml_char(const char *text, int32_t length) noexcept {
  if (!text || length < 1) return false;
  const auto *p = reinterpret_cast<const unsigned char *>(text);
  if (length == 1) return p[0] >= 0x20 || p[0] == '\t' || p[0] == '\n' || p[0] == '\r';
  return !(length == 3 && p[0] == 0xEF && p[1] == 0xBF && (p[2] == 0xBE || p[2] == 0xBF));
}

bool upnp_utf8_is_control(const char *text, int32_t length) noexcept {
  if (!text || length < 1) return false;
  const auto *p = reinterpret_cast<const unsigned char *>(text);
  if (length == 1) return p[0] < 0x20 || p[0] == 0x7f;
  if (length == 2) return p[0] == 0xC2 && p[1] < 0xA0;
  return length == 3 && p[0] == 0xE2 && p[1] == 0x80 && (p[2] == 0xA8 || p[2] == 0xA9);
}

bool upnp_utf8_is_xml_text(const char *text) noexcept {
  if (!text) return false;
  while (*text) {
    int32_t length = upnp_utf8_char_length(text);
    if (length == 0 || !upnp_utf8_xml_char(text, length)) return false;
    text += length;
  }
  return true;
}

bool upnp_utf8_is_setting_value(const char *text, size_t length) noexcept {
  if (!text) return length == 0;
  const auto *p = reinterpret_cast<const unsigned char *>(text);
  for (size_t at = 0; at < length;) {
    if (p[at] < 0x20) return false;
    if (p[at] < 0x80) {
      ++at;
      continue;
    }
    // The character is judged on a terminated copy of at most four bytes,
    // so a sequence cut short by length is never read past it.
    char one[5] = {0, 0, 0, 0, 0};
    for (size_t k = 0; k < 4 && at + k < length; ++k) one[k] = static_cast<char>(p[at + k]);
    int32_t size = upnp_utf8_char_length(one);
    if (size == 0) return false;
    // U+0085 (C2 85), U+2028 and U+2029 (E2 80 A8/A9) end lines for some readers.
    if (size == 2 && p[at] == 0xC2 && p[at + 1] == 0x85) return false;
    if (size == 3 && p[at] == 0xE2 && p[at + 1] == 0x80 && (p[at + 2] == 0xA8 || p[at + 2] == 0xA9)) return false;
    at += static_cast<size_t>(size);
  }
  return true;
}

int upnp_utf8_stricmp(const char *a, const char *b) noexcept {
  if (!a) return b ? -1 : 0;
  if (!b) return 1;
  // ASCII runs fold inline: the views sort every text with this function,
  // and the general step costs two calls per character. The folding is
  // upnp_toupper's, which changes only the ASCII letters.
  for (;; ++a, ++b) {
    unsigned char x = static_cast<unsigned char>(*a), y = static_cast<unsigned char>(*b);
    if (x >= 0x80 || y >= 0x80) break;
    int fx = x >= 'a' && x <= 'z' ? x - 32 : x;
    int fy = y >= 'a' && y <= 'z' ? y - 32 : y;
    if (fx != fy) return fx < fy ? -1 : 1;
    if (!x) return 0;
  }
  while (*a) {
    if (!*b) return 1;
    int ka = sort_key(a);
    int kb = sort_key(b);
    if (ka > kb) return 1;
    if (ka < kb) return -1;
    a = upnp_utf8_next_char(a);
    b = upnp_utf8_next_char(b);
  }
  return *b ? -1 : 0;
}
