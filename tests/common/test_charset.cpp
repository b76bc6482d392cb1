#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "upnp_charset.h"
#include "upnp_mem.h"
#include "zm_test_mem.h"

namespace {

class CharsetTest : public zm_test::MemCheckedTest {};

using zm_test::take;

std::vector<uint16_t> take16(uint16_t *units) {
  std::vector<uint16_t> v;
  if (!units) return v;
  for (size_t i = 0; units[i]; ++i) v.push_back(units[i]);
  upnp_free_impl(units);
  return v;
}

TEST_F(CharsetTest, MixedLatin1AndUtf8ToUtf8) {
  struct Case {
    const char *in;
    const char *out;
    int line;
  } cases[] = {
      {"A\xE9" "B", "A\xC3\xA9" "B", __LINE__},           // Latin-1 é
      {"A\xC3\xA9" "B", "A\xC3\xA9" "B", __LINE__},       // already UTF-8
      {"\xC3", "\xC3\x83", __LINE__},                     // lone lead at the end
      {"\xE2\x82\xAC", "\xE2\x82\xAC", __LINE__},         // euro sign, three bytes
      {"\xF0\x9F\x8E\xB5", "\xF0\x9F\x8E\xB5", __LINE__}, // four-byte character kept
      {"\xF0\x9F\x8E", "\xC3\xB0\xC2\x9F\xC2\x8E", __LINE__},  // cut short: Latin-1
      {"\x80" "x", "\xC2\x80" "x", __LINE__},             // stray continuation byte
      {"\xFE\xFF", "\xC3\xBE\xC3\xBF", __LINE__},
      {"\xE2\x82" "A", "\xC3\xA2\xC2\x82" "A", __LINE__},  // incomplete before ASCII
      {"", "", __LINE__},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(take(upnp_strdup_to_utf8(c.in)), c.out);
  }
  EXPECT_EQ(upnp_strdup_to_utf8(nullptr), nullptr);
}

TEST_F(CharsetTest, Utf8ToLatin1) {
  struct Case {
    const char *in;
    const char *out;
    int line;
  } cases[] = {
      {"A\xC3\xA9", "A\xE9", __LINE__},
      {"\xC2\xB0", "\xB0", __LINE__},
      {"\xE2\x82\xAC" "x", "?x", __LINE__},          // euro sign outside Latin-1
      {"\xC5\x91", "", __LINE__},                     // two-byte, outside Latin-1: vanishes
      {"\xF0\x9F\x8E\xB5!", "?!", __LINE__},          // four-byte sequence skipped whole
      {"ab\xC3", "ab", __LINE__},                     // C3 as the last byte ends it
      {"\xE2\x82", "?", __LINE__},                    // never past the end
      {"\xFF" "a", "a", __LINE__},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(take(upnp_strdup_from_utf8(c.in)), c.out);
  }
  EXPECT_EQ(upnp_strdup_from_utf8(nullptr), nullptr);
}

TEST_F(CharsetTest, EnhancedAsciiIgnoresExistingUtf8) {
  EXPECT_EQ(take(upnp_util_convert_enhanced_ascii_to_utf8("a\xC3\xA9")), "a\xC3\x83\xC2\xA9");
  EXPECT_EQ(take(upnp_util_convert_enhanced_ascii_to_utf8("\xFF")), "\xC3\xBF");
  EXPECT_EQ(upnp_util_convert_enhanced_ascii_to_utf8(""), nullptr);
  EXPECT_EQ(upnp_util_convert_enhanced_ascii_to_utf8(nullptr), nullptr);
}

// A name from the disk is one character set throughout: a name that is no
// well-formed UTF-8 is Windows-1252 in every byte, even where a few of its
// bytes happen to look like UTF-8.
TEST_F(CharsetTest, NamesFromTheDiskBecomeUtf8) {
  struct Case {
    const char *in;
    size_t n;
    const char *out;
    int line;
  } cases[] = {
      {"lat\xE9n & <p>.jpg", 11, "lat\xC3\xA9n & <p>", __LINE__},         // Windows-1252
      {"lat\xC3\xA9n.jpg", 6, "lat\xC3\xA9n", __LINE__},                   // UTF-8 kept
      {"\xC2\xA9 caf\xE9", 7, "\xC3\x82\xC2\xA9 caf\xC3\xA9", __LINE__},  // mixed: all Windows-1252
      {"caf\xC3\xA9", 4, "caf\xC3\x83", __LINE__},    // n cuts a character: Windows-1252
      {"\xF0\x9F\x8E\xB5 x", 6, "\xF0\x9F\x8E\xB5 x", __LINE__},   // four-byte character
      {"\xC0\xAF", 2, "\xC3\x80\xC2\xAF", __LINE__},      // overlong form: Windows-1252
      {"\xED\xA0\x80", 3, "\xC3\xAD\xC2\xA0\xE2\x82\xAC", __LINE__},  // surrogate: Windows-1252
      // Windows-1252: the printable characters at 0x80-0x9F, never a C1
      // control; its five undefined bytes become U+FFFD.
      {"It\x92s \x93new\x94 \x96 live\x85", 18,
       "It\xE2\x80\x99s \xE2\x80\x9Cnew\xE2\x80\x9D \xE2\x80\x93 live\xE2\x80\xA6", __LINE__},
      {"\x80\x83\x8A\x8C\x99\x9F", 6, "\xE2\x82\xAC\xC6\x92\xC5\xA0\xC5\x92\xE2\x84\xA2\xC5\xB8", __LINE__},
      {"\x81\x8D\x8F\x90\x9D\xE9", 6,
       "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xC3\xA9", __LINE__},
      {"\x85", 1, "\xE2\x80\xA6", __LINE__},  // NEL's byte is an ellipsis
      // UTF-8 that carries C1 controls (Windows bytes a tool read as
      // Latin-1) gets their Windows-1252 characters; U+00A0 up stays.
      {"caf\xC3\xA9 \xC2\x92 \xC2\x85\xC2\xA0", 13, "caf\xC3\xA9 \xE2\x80\x99 \xE2\x80\xA6\xC2\xA0", __LINE__},
      {"ab\0\xE9", 4, "ab", __LINE__},                  // the NUL ends the name
      {"abc", 0, "", __LINE__},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(take(upnp_strndup_name_to_utf8(c.in, c.n)), c.out);
  }
  EXPECT_EQ(upnp_strndup_name_to_utf8(nullptr, 3), nullptr);
  for (int32_t allowed : {0, 1}) {
    SCOPED_TRACE(allowed);
    upnp_mem_fail_after(allowed);
    EXPECT_EQ(upnp_strndup_name_to_utf8("caf\xE9", 4), nullptr);
    upnp_mem_fail_after(-1);
  }
}

TEST_F(CharsetTest, ConcatAndConvertReservesTwiceTheText) {
  upnp_string *s = upnp_string_concat_and_convert(nullptr, "\xE9t\xE9", 1);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(std::string(s->data), "\xC3\xA9t\xC3\xA9");
  EXPECT_EQ(s->capacity, 256u);

  upnp_string *small = upnp_string_create("ab", 4);
  // Converted "xyz" is 3 bytes: 2 + 6 + 1 > 4 and 2 * 4 >= 2 + 3 + 1, so the
  // capacity doubles.
  small = upnp_string_concat_and_convert(small, "xyz", 0);
  EXPECT_EQ(std::string(small->data), "abxyz");
  EXPECT_EQ(small->capacity, 8u);
  // "\xC3\xA9" to Latin-1 is 1 byte: 5 + 2 + 1 <= 8 fits.
  small = upnp_string_concat_and_convert(small, "\xC3\xA9", 0);
  EXPECT_EQ(std::string(small->data), "abxyz\xE9");
  EXPECT_EQ(small->capacity, 8u);
  // 20 bytes: 2 * 8 < 6 + 20 + 1, so the capacity becomes 6 + 40 + 1.
  small = upnp_string_concat_and_convert(small, std::string(20, 'k').c_str(), 1);
  EXPECT_EQ(small->length, 26u);
  EXPECT_EQ(small->capacity, 47u);
  EXPECT_EQ(upnp_string_concat_and_convert(small, nullptr, 1), small);
  upnp_string_free(small);
  upnp_string_free(s);

  s = upnp_string_concat_and_convert(nullptr, nullptr, 1);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->length, 0u);
  upnp_string_free(s);
}

TEST_F(CharsetTest, Utf16UnitsToUtf8) {
  struct Case {
    std::vector<uint16_t> units;  // without the 0 unit
    const char *out;
    int line;
  } cases[] = {
      {{0xFEFF, 0x0041, 0x00E9, 0x20AC}, "A\xC3\xA9\xE2\x82\xAC", __LINE__},
      {{0x0041, 0xFFFE, 0x0042, 0xFEFF}, "AB", __LINE__},  // marks skipped anywhere
      {{0xD83C, 0xDFB5}, "\xF0\x9F\x8E\xB5", __LINE__},   // surrogate pair: one character
      {{0xD83C, 0x0041}, "\xED\xA0\xBC" "A", __LINE__},   // lone high surrogate
      {{0xDFB5}, "\xED\xBE\xB5", __LINE__},               // lone low surrogate
      {{0x07FF, 0x0800}, "\xDF\xBF\xE0\xA0\x80", __LINE__},
      {{}, "", __LINE__},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.line);
    std::vector<uint16_t> z = c.units;
    z.push_back(0);
    EXPECT_EQ(upnp_wcslen(z.data()), c.units.size());
    EXPECT_EQ(take(upnp_string_utf16_to_utf8(z.data())), c.out);
  }
  EXPECT_EQ(upnp_string_utf16_to_utf8(nullptr), nullptr);
  EXPECT_EQ(upnp_wcslen(nullptr), 0u);
}

TEST_F(CharsetTest, Utf16BytesInEitherOrderWithAndWithoutMark) {
  struct Case {
    std::string bytes;
    int big_endian;  // order assumed without a mark
    const char *out;
    int line;
  } cases[] = {
      {std::string("\xFF\xFE" "A\0\xE9\0\xAC\x20", 8), 0, "A\xC3\xA9\xE2\x82\xAC", __LINE__},
      {std::string("\xFE\xFF\0A\0\xE9\x20\xAC", 8), 0, "A\xC3\xA9\xE2\x82\xAC", __LINE__},  // mark wins
      {std::string("\xFF\xFE" "A\0", 4), 1, "A", __LINE__},                                 // mark wins
      {std::string("A\0\xE9\0", 4), 0, "A\xC3\xA9", __LINE__},                              // LE, no mark
      {std::string("\0A\0\xE9", 4), 1, "A\xC3\xA9", __LINE__},                              // BE, no mark
      {std::string("\xD8\x3C\xDF\xB5", 4), 1, "\xF0\x9F\x8E\xB5", __LINE__},                // BE pair
      {std::string("<\xD8\xB5\xDF", 4), 0, "\xF0\x9F\x8E\xB5", __LINE__},                   // LE pair
      {std::string("A\0B\0\0\0C\0", 8), 0, "AB", __LINE__},                                 // stops at 0
      {std::string("A\0B", 3), 0, "A", __LINE__},                                           // odd byte
      {std::string("\xFF\xFE", 2), 0, "", __LINE__},
      {std::string(), 0, "", __LINE__},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(take(upnp_string_utf16_bytes_to_utf8(c.bytes.data(), c.bytes.size(), c.big_endian)),
              c.out);
  }
  EXPECT_EQ(upnp_string_utf16_bytes_to_utf8(nullptr, 4, 0), nullptr);
}

TEST_F(CharsetTest, Utf8ToUtf16) {
  struct Case {
    const char *in;
    std::vector<uint16_t> units;
    int line;
  } cases[] = {
      {"A\xC3\xA9\xE2\x82\xAC", {0x41, 0xE9, 0x20AC}, __LINE__},
      {"\xF0\x9F\x8E\xB5!", {0xD83C, 0xDFB5, 0x21}, __LINE__},     // surrogate pair
      {"\xF4\x8F\xBF\xBF", {0xDBFF, 0xDFFF}, __LINE__},            // U+10FFFF
      // Every byte that begins no well-formed character is one U+FFFD, and
      // nothing is decoded by its bits alone: an overlong line feed or "<"
      // must not become one in the settings file.
      {"\xF7\xBF\xBF\xBF", {0xFFFD, 0xFFFD, 0xFFFD, 0xFFFD}, __LINE__},  // beyond Unicode
      {"\xF4\x90\x80\x80", {0xFFFD, 0xFFFD, 0xFFFD, 0xFFFD}, __LINE__},  // past U+10FFFF
      {"ab\xC3", {0x61, 0x62, 0xFFFD}, __LINE__},                          // cut short
      {"a\xE2\x82", {0x61, 0xFFFD, 0xFFFD}, __LINE__},
      {"a\xF0\x9F\x8E", {0x61, 0xFFFD, 0xFFFD, 0xFFFD}, __LINE__},
      {"\x80" "A", {0xFFFD, 0x41}, __LINE__},                              // stray continuation
      {"x\xC0\x8Ay", {0x78, 0xFFFD, 0xFFFD, 0x79}, __LINE__},              // overlong line feed
      {"\xC0\xBCsvg", {0xFFFD, 0xFFFD, 0x73, 0x76, 0x67}, __LINE__},       // overlong "<"
      {"\xE0\x80\x8A", {0xFFFD, 0xFFFD, 0xFFFD}, __LINE__},               // three-byte overlong
      {"\xED\xA0\x80", {0xFFFD, 0xFFFD, 0xFFFD}, __LINE__},               // lone surrogate
      {"\xE9t\xE9", {0xFFFD, 0x74, 0xFFFD}, __LINE__},                    // Latin-1
      {"", {}, __LINE__},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(take16(upnp_string_utf8_to_utf16(c.in)), c.units);
  }
  EXPECT_EQ(upnp_string_utf8_to_utf16(nullptr), nullptr);
}

// Settings and translations travel UTF-8 -> UTF-16 file -> UTF-8; a text must
// survive that whole, characters beyond the basic plane included.
TEST_F(CharsetTest, Utf16RoundTripIsExactForValidUtf8) {
  const char *texts[] = {
      "plain", "K\xC3\xBC" "che", "\xE2\x82\xAC 5", "\xE6\x97\xA5\xE6\x9C\xAC",
      "\xF0\x9F\x8E\xB5 music \xF0\x9F\x8E\xB6", "\xEF\xBF\xBD",
  };
  for (const char *text : texts) {
    SCOPED_TRACE(text);
    uint16_t *units = upnp_string_utf8_to_utf16(text);
    ASSERT_NE(units, nullptr);
    EXPECT_EQ(take(upnp_string_utf16_to_utf8(units)), text);
    upnp_free_impl(units);
  }
}

TEST(CharsetShiftJis, RecognitionOnly) {
  struct Case {
    const char *text;
    bool expected;
    int line;
  } cases[] = {
      {"abc\x82", true, __LINE__},       // a byte in 0x81-0x9F
      {"\xE0\xE0" "a", true, __LINE__},  // 2 of 3 bytes high
      {"\xE0" "ab", false, __LINE__},    // 1 of 3
      {"\xE0\xE0" "ab", false, __LINE__},  // 2 of 4 is not more than half
      {"\x80\x80\x80", false, __LINE__},   // 0x80 does not count
      {"plain", false, __LINE__},
      {"", false, __LINE__},
      {nullptr, false, __LINE__},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(upnp_util_is_shift_jis(c.text), c.expected);
  }
  EXPECT_EQ(upnp_util_convert_shift_jis_to_utf8("\x82\xA0"), nullptr);
}

TEST(CharsetSort, SortLettersAndComparison) {
  struct Letter {
    int first, second, letter;
    int line;
  } letters[] = {
      {0xC3, 0x80, 'A', __LINE__}, {0xC3, 0x86, 'A', __LINE__}, {0xC3, 0xA4, 'A', __LINE__},
      {0xC3, 0x85, 'Z', __LINE__}, {0xC3, 0xA5, 'Z', __LINE__}, {0xC3, 0x87, 'C', __LINE__},
      {0xC3, 0xA9, 'E', __LINE__}, {0xC3, 0x8F, 'I', __LINE__}, {0xC3, 0xB1, 'N', __LINE__},
      {0xC3, 0x98, 'O', __LINE__}, {0xC3, 0xBC, 'U', __LINE__}, {0xC3, 0x97, 'O', __LINE__},
      {0xC3, 0x90, -61, __LINE__},  // Ð has no letter: the lead byte
      {0xC2, 0xB0, -62, __LINE__},  // ° likewise
      {'a', 0, 'a', __LINE__},      {0xE4, 0xB8, -28, __LINE__},
  };
  for (const Letter &l : letters) {
    SCOPED_TRACE(l.line);
    EXPECT_EQ(upnp_get_urf8_sortchar(l.first, l.second), l.letter);
  }

  struct Compare {
    const char *a;
    const char *b;
    int sign;
    int line;
  } compares[] = {
      {"\xC3\x89mile", "emile", 0, __LINE__},      // Émile equals emile
      {"Zorro", "\xC3\x85sa", -1, __LINE__},       // Å sorts as Z
      {"\xE4\xB8\xAD", "A", -1, __LINE__},         // CJK before ASCII
      {"abc", "ABD", -1, __LINE__},
      {"abc", "ab", 1, __LINE__},
      {"ab", "abc", -1, __LINE__},
      {"", "", 0, __LINE__},
      {nullptr, "a", -1, __LINE__},
      {nullptr, nullptr, 0, __LINE__},
      {"a", nullptr, 1, __LINE__},
      {"\xF0\x9F\x8E\xB5" "b", "\xF0\x9F\x8E\xB6" "a", 1, __LINE__},  // same key, next char
      {"a\xC3", "a\xC3", 0, __LINE__},             // cut sequence at the end
      // ASCII runs and what follows them.
      {"Ab\xC3\x89z", "aBez", 0, __LINE__},         // folded ASCII, then É as e
      {"ab", "ab\xC3\x89", -1, __LINE__},
      {"ab\xC3\x89", "ab", 1, __LINE__},
      {"[", "a", 1, __LINE__},                      // letters fold to capitals, which sort before [
      {"a_b", "A_B", 0, __LINE__},
  };
  for (const Compare &c : compares) {
    SCOPED_TRACE(c.line);
    int r = upnp_utf8_stricmp(c.a, c.b);
    EXPECT_EQ((r > 0) - (r < 0), c.sign);
  }
}

TEST(CharsetSort, NextCharStepsBySequenceAndStopsAtNul) {
  struct Case {
    const char *text;
    int step;
    int line;
  } cases[] = {
      {"ab", 1, __LINE__},
      {"\xC3\xA9x", 2, __LINE__},
      {"\xE2\x82\xACx", 3, __LINE__},
      {"\xF0\x9F\x8E\xB5x", 4, __LINE__},
      {"\xF0\x9F", 2, __LINE__},  // stops at the NUL inside the sequence
      {"\x80x", 1, __LINE__},
      {"", 0, __LINE__},          // at the NUL it does not move
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(upnp_utf8_next_char(c.text) - c.text, c.step);
  }
  EXPECT_EQ(upnp_utf8_next_char(nullptr), nullptr);
}

}  // namespace

TEST(CharsetUtf8, WellFormedCharactersAndXmlText) {
  const struct {
    int line;
    const char *text;
    int32_t length;  // of the first character
    bool xml_text;   // the whole text
  } cases[] = {
      {__LINE__, "A", 1, true},
      {__LINE__, "", 0, true},
      {__LINE__, "\t\n\r", 1, true},
      {__LINE__, "\x1f", 1, false},
      {__LINE__, "\x7f", 1, true},
      {__LINE__, "\xC3\xA9", 2, true},
      {__LINE__, "\xC2\x80", 2, true},
      {__LINE__, "\xC1\xBF", 0, false},           // overlong
      {__LINE__, "\xC0\xAF", 0, false},           // overlong slash
      {__LINE__, "\xE0\x9F\xBF", 0, false},       // overlong
      {__LINE__, "\xE0\xA0\x80", 3, true},
      {__LINE__, "\xED\x9F\xBF", 3, true},        // U+D7FF
      {__LINE__, "\xED\xA0\x80", 0, false},       // surrogate
      {__LINE__, "\xED\xBF\xBF", 0, false},       // surrogate
      {__LINE__, "\xEF\xBF\xBD", 3, true},        // U+FFFD
      {__LINE__, "\xEF\xBF\xBE", 3, false},       // U+FFFE
      {__LINE__, "\xEF\xBF\xBF", 3, false},       // U+FFFF
      {__LINE__, "\xF0\x8F\xBF\xBF", 0, false},   // overlong
      {__LINE__, "\xF0\x90\x80\x80", 4, true},
      {__LINE__, "\xF4\x8F\xBF\xBF", 4, true},    // U+10FFFF
      {__LINE__, "\xF4\x90\x80\x80", 0, false},   // past U+10FFFF
      {__LINE__, "\xF5\x80\x80\x80", 0, false},
      {__LINE__, "\x80", 0, false},               // stray continuation
      {__LINE__, "\xE9t\xE9", 0, false},          // Latin-1
      {__LINE__, "\xE2\x82", 0, false},           // cut short
      {__LINE__, "ok \xE2\x82\xAC and \xF0\x9F\x8E\xB5", 1, true},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(upnp_utf8_char_length(c.text), c.length) << "line " << c.line;
    EXPECT_EQ(upnp_utf8_is_xml_text(c.text), c.xml_text) << "line " << c.line;
  }
  EXPECT_EQ(upnp_utf8_char_length(nullptr), 0);
  EXPECT_FALSE(upnp_utf8_is_xml_text(nullptr));
}

TEST(CharsetUtf8, SettingValuesAreOneLineOfWellFormedUtf8) {
  const struct {
    int line;
    std::string text;
    bool allowed;
  } cases[] = {
      {__LINE__, "", true},
      {__LINE__, "Living room", true},
      {__LINE__, "K\xC3\xBC" "che \xE2\x82\xAC \xF0\x9F\x8E\xB5", true},
      {__LINE__, "+A|/share/music,-P|/share/pictures", true},
      {__LINE__, "\x7F", true},
      {__LINE__, "\xC2\x84\xC2\x86\xE2\x80\xA7\xE2\x80\xAA", true},  // beside the refused ones
      {__LINE__, "\xF4\x8F\xBF\xBF", true},                              // U+10FFFF
      {__LINE__, "a\nb", false},
      {__LINE__, "a\rb", false},
      {__LINE__, "a\tb", false},
      {__LINE__, "\x1F", false},
      {__LINE__, std::string("a\0b", 3), false},
      {__LINE__, "x\xC0\x8A" "accesspwd=pw", false},                      // overlong line feed
      {__LINE__, "\xC0\xBCsvg onload=x\xC0\xBE", false},                 // overlong markup
      {__LINE__, "\xE0\x80\x8A", false},
      {__LINE__, "\xF0\x80\x80\x8A", false},
      {__LINE__, "\xED\xA0\x80", false},                                  // lone surrogate
      {__LINE__, "\xED\xB0\x80", false},
      {__LINE__, "\xF4\x90\x80\x80", false},                             // past U+10FFFF
      {__LINE__, "\xF8\x88\x80\x80\x80", false},
      {__LINE__, "a\xC2\x85" "b", false},                                  // U+0085
      {__LINE__, "a\xE2\x80\xA8" "b", false},                             // U+2028
      {__LINE__, "a\xE2\x80\xA9" "b", false},                             // U+2029
      {__LINE__, "\xE9t\xE9", false},                                      // Latin-1
      {__LINE__, "ends in \xE2\x82", false},                               // cut short
      {__LINE__, "\x80", false},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(upnp_utf8_is_setting_value(c.text.data(), c.text.size()), c.allowed) << "line " << c.line;
  }
  // A length that ends inside a character is judged on those bytes alone.
  EXPECT_FALSE(upnp_utf8_is_setting_value("\xE2\x82\xAC", 2));
  EXPECT_TRUE(upnp_utf8_is_setting_value("\xE2\x82\xAC", 3));
  EXPECT_TRUE(upnp_utf8_is_setting_value(nullptr, 0));
  EXPECT_FALSE(upnp_utf8_is_setting_value(nullptr, 1));
}

TEST(CharsetUtf8, CutsFallBetweenCharacters) {
  // "Ж" is two bytes, "中" three, "🎵" four.
  const struct {
    int line;
    const char *text;
    size_t limit;
    size_t kept;
  } cuts[] = {
      {__LINE__, "abc", 5, 3},
      {__LINE__, "abc", 3, 3},
      {__LINE__, "abc", 2, 2},
      {__LINE__, "\xD0\x96\xD0\x96", 3, 2},
      {__LINE__, "\xD0\x96\xD0\x96", 2, 2},
      {__LINE__, "\xD0\x96\xD0\x96", 1, 0},
      {__LINE__, "a\xE4\xB8\xAD", 3, 1},
      {__LINE__, "a\xE4\xB8\xAD", 2, 1},
      {__LINE__, "a\xF0\x9F\x8E\xB5", 4, 1},
      {__LINE__, "a\xF0\x9F\x8E\xB5" "b", 5, 5},
      {__LINE__, "abc", 0, 0},
      // No UTF-8: more continuation bytes than a character has.
      {__LINE__, "\x80\x80\x80\x80\x80\x80", 5, 5},
  };
  for (const auto &c : cuts)
    EXPECT_EQ(upnp_utf8_cut(c.text, strlen(c.text), c.limit), c.kept) << "line " << c.line;
  const struct {
    int line;
    const char *text;
    size_t count;
    size_t bytes;
  } prefixes[] = {
      {__LINE__, "abc", 2, 2},
      {__LINE__, "abc", 9, 3},
      {__LINE__, "\xD0\x96\xE4\xB8\xAD\xF0\x9F\x8E\xB5z", 3, 9},
      {__LINE__, "\xD0\x96\xE4\xB8\xAD\xF0\x9F\x8E\xB5z", 1, 2},
      {__LINE__, "\xD0\x96\xE4\xB8\xAD\xF0\x9F\x8E\xB5z", 0, 0},
      {__LINE__, "\xE4\xB8", 1, 0},  // cut short by the end
      {__LINE__, "ab\xD0", 5, 2},
      {__LINE__, "\xE9t\xE9", 5, 3},  // no UTF-8: steps as the lead byte says
  };
  for (const auto &p : prefixes)
    EXPECT_EQ(upnp_utf8_prefix_bytes(p.text, p.count), p.bytes) << "line " << p.line;
  EXPECT_EQ(upnp_utf8_prefix_bytes(nullptr, 3), 0u);
}
