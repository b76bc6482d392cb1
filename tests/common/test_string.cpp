/*
 * Checks the growable byte string, the plain C string helpers and the zero-filled uString2 buffer,
 * mostly through tables of inputs and expected results. Tests that allocate use a memory-checking
 * fixture, so freeing what a call returns is part of what they verify. Several helpers may return
 * their argument, a new block or null, and the tests pin down which, since that decides who frees
 * what. Allocation failures are injected with a counter that has to be switched off again before
 * the test ends. Table entries carry their source line, so a failure points at its case.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "upnp_mem.h"
#include "upnp_string.h"
#include "zm_test_mem.h"

namespace {

// The base fixture checks for leaks, so each test must free the strings and text buffers it is
// handed, including those from calls that return null for a consumed argument.
class StringTest : public zm_test::MemCheckedTest {};

// Builds from pointer and length, so an embedded NUL is kept. It should be called on a string that
// has a buffer; one created empty with capacity 0 has null data.
std::string text_of(const upnp_string *s) { return std::string(s->data, s->length); }

// The needed size is length plus appended bytes plus one for the terminator. If it exceeds the
// capacity, the new capacity is the larger of twice the old one and the need. With capacity 8 and
// "hello", 10 more bytes need 16, which doubling gives; 20 more need 26, which it does not.
TEST_F(StringTest, GrowthRuleDoublesOrTakesWhatIsNeeded) {
  struct Case {
    uint32_t capacity;
    const char *initial;
    size_t append;
    uint32_t expected_capacity;
    int line;
  } cases[] = {
      {8, "hello", 10, 16, __LINE__},  // doubling is enough
      {8, "hello", 20, 26, __LINE__},  // doubling is not: exactly what is needed
      {16, "hello", 10, 16, __LINE__}, // 5 + 10 + 1 fits exactly
      {0, "", 3, 4, __LINE__},         // no buffer yet: grows on the first append
      {0, "", 0, 0, __LINE__},         // an empty append does not allocate
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.line);
    upnp_string *s = upnp_string_create(c.initial, c.capacity);
    ASSERT_NE(s, nullptr);
    std::string tail(c.append, 'x');
    // The result is assigned back, as an append can also be made on a null string and then returns
    // a new one.
    s = upnp_string_add(s, tail.data(), tail.size());
    EXPECT_EQ(s->capacity, c.expected_capacity);
    EXPECT_EQ(s->length, strlen(c.initial) + c.append);
    // The last case ends without a buffer, so its data pointer is null and there are no contents
    // to compare.
    if (s->data) {
      EXPECT_EQ(text_of(s), std::string(c.initial) + tail);
      EXPECT_EQ(s->data[s->length], '\0');
    }
    upnp_string_free(s);
  }
}

TEST_F(StringTest, CreateOnNullAndEmptyAppends) {
  // A null string stands for "create one": the append allocates it with 256 bytes of room even
  // when there is no text to add.
  upnp_string *s = upnp_string_concat(nullptr, nullptr);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->capacity, 256u);
  EXPECT_EQ(s->length, 0u);
  EXPECT_STREQ(s->data, "");
  EXPECT_TRUE(upnp_string_is_empty(s));
  upnp_string *same = upnp_string_concat(s, "");
  EXPECT_EQ(same, s);
  EXPECT_EQ(s->capacity, 256u);
  upnp_string_free(s);

  s = upnp_string_concat(nullptr, "abc");
  // The room for a string created by an append is the text length plus 256, here 3 + 256.
  EXPECT_EQ(s->capacity, 259u);
  EXPECT_EQ(text_of(s), "abc");
  upnp_string_free(s);

  // Null text must win over the stated length of 5: nothing is read and the result is a valid
  // empty string.
  s = upnp_string_add(nullptr, nullptr, 5);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->length, 0u);
  upnp_string_free(s);

  EXPECT_TRUE(upnp_string_is_empty(nullptr));
  upnp_string *bare = upnp_string_create("", 0);
  ASSERT_NE(bare, nullptr);
  // An empty text with capacity 0 gives a record without a buffer, so code that reads data
  // directly must allow for null here.
  EXPECT_EQ(bare->data, nullptr);
  EXPECT_TRUE(upnp_string_is_empty(bare));
  upnp_string_empty(bare);  // no buffer: nothing to do
  upnp_string_free(bare);
}

TEST_F(StringTest, AddKeepsEmbeddedNulAndConcatStringCopiesBytes) {
  const char bytes[] = {'a', '\0', 'b'};
  upnp_string *s = upnp_string_add(nullptr, bytes, 3);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->length, 3u);
  // Compared with memcmp because a string comparison would stop at the NUL in the middle. The
  // length counts all three bytes, and a terminator still follows them.
  EXPECT_EQ(memcmp(s->data, bytes, 3), 0);
  EXPECT_EQ(s->data[3], '\0');

  upnp_string *t = upnp_string_create("x", 4);
  // One byte plus three plus the terminator makes 5, more than the capacity of 4, so this copy
  // also goes through growth.
  t = upnp_string_concat_string(t, s);
  EXPECT_EQ(t->length, 4u);
  EXPECT_EQ(std::string(t->data, 4), std::string("xa\0b", 4));
  // A null or empty source changes nothing and hands back the same string.
  EXPECT_EQ(upnp_string_concat_string(t, nullptr), t);
  upnp_string *empty = upnp_string_create("", 8);
  EXPECT_EQ(upnp_string_concat_string(t, empty), t);
  EXPECT_EQ(t->length, 4u);
  upnp_string_free(empty);
  upnp_string_free(t);
  upnp_string_free(s);
}

TEST_F(StringTest, CreateGrowsWhenTextDoesNotFit) {
  upnp_string *s = upnp_string_create("hello", 2);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(text_of(s), "hello");
  // The requested capacity is too small even when doubled, 4 against 6, so the buffer gets exactly
  // five characters and the terminator.
  EXPECT_EQ(s->capacity, 6u);
  upnp_string_free(s);
}

// Cutting drops n bytes from the end and shifting drops n from the front: with n = 2, "hello"
// becomes "hel" and "llo". An n equal to or above the length empties the string instead of
// wrapping the unsigned length.
TEST_F(StringTest, CutAndShiftLeft) {
  struct Case {
    const char *text;
    uint32_t n;
    const char *after_cut;
    const char *after_shift;
    int line;
  } cases[] = {
      {"hello", 2, "hel", "llo", __LINE__},
      {"hello", 5, "", "", __LINE__},
      {"hello", 7, "", "", __LINE__},
      {"hello", 0, "hello", "hello", __LINE__},
      {"", 3, "", "", __LINE__},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.line);
    // Both operations change their string in place, so each gets its own copy of the text.
    upnp_string *a = upnp_string_create(c.text, 16);
    upnp_string *b = upnp_string_create(c.text, 16);
    EXPECT_EQ(upnp_string_cut(a, c.n), a);
    upnp_string_shift_left(b, c.n);
    EXPECT_EQ(text_of(a), c.after_cut);
    EXPECT_EQ(text_of(b), c.after_shift);
    EXPECT_EQ(a->data[a->length], '\0');
    EXPECT_EQ(b->data[b->length], '\0');
    // Shortening keeps the buffer at its size, so a later append can reuse the room.
    EXPECT_EQ(a->capacity, 16u);
    upnp_string_free(a);
    upnp_string_free(b);
  }
  EXPECT_EQ(upnp_string_cut(nullptr, 1), nullptr);
  upnp_string_shift_left(nullptr, 1);
}

TEST_F(StringTest, SprintfFormatsAppendsAndGrowsPastFirstBuffer) {
  upnp_string *s = upnp_string_sprintf(nullptr, "%s=%d", "n", 42);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(text_of(s), "n=42");
  // A null string is created here too, with the formatted length plus 256 as its capacity.
  EXPECT_EQ(s->capacity, 4u + 256u);
  // Much longer than the 260 bytes at hand, so the formatter has to enlarge the buffer and still
  // keep the "n=42" already stored.
  std::string big(10000, 'q');
  s = upnp_string_sprintf(s, "[%s]", big.c_str());
  EXPECT_EQ(text_of(s), "n=42[" + big + "]");
  upnp_string_free(s);
}

// The parsers store short values through this formatter; a longer text is
// cut to the room of the short buffer rather than overrunning it.
TEST_F(StringTest, FormatShortFormatsAndCutsAtItsRoom) {
  char *text = upnp_string_format_short("%dx%d", 1920, 1080);
  ASSERT_NE(text, nullptr);
  EXPECT_STREQ(text, "1920x1080");
  upnp_free_impl(text);
  std::string long_name(200, 'p');
  text = upnp_string_format_short("WMDRM_%s", long_name.c_str());
  ASSERT_NE(text, nullptr);
  // The expected text is cut to one less than the buffer size, since the last byte is kept for the
  // terminator.
  EXPECT_EQ(std::string(text), ("WMDRM_" + long_name).substr(0, UPNP_STRING_SHORT_SIZE - 1));
  upnp_free_impl(text);
  // The argument is the number of allocations that still succeed: 0 makes the next one fail, and
  // -1 turns the failures off.
  upnp_mem_fail_after(0);
  EXPECT_EQ(upnp_string_format_short("%d", 1), nullptr);
  upnp_mem_fail_after(-1);
}

TEST_F(StringTest, OutOfMemoryLosesTextButKeepsString) {
  // Capacity 5 is exactly "keep" and its terminator, so any append has to allocate and will meet
  // the injected failure.
  upnp_string *s = upnp_string_create("keep", 5);
  ASSERT_NE(s, nullptr);
  upnp_mem_fail_after(0);
  // Appending and formatting report failure differently. The append returns the unchanged string,
  // so its caller sees no error; the formatter returns null while the string stays valid.
  // Assigning that null over the only pointer would leak the string.
  EXPECT_EQ(upnp_string_concat(s, "more"), s);
  EXPECT_EQ(text_of(s), "keep");
  EXPECT_EQ(upnp_string_sprintf(s, "%d", 1), nullptr);
  EXPECT_EQ(text_of(s), "keep");
  EXPECT_EQ(upnp_string_create("x", 8), nullptr);
  EXPECT_EQ(upnp_string_concat(nullptr, "x"), nullptr);
  EXPECT_EQ(upnp_string_replace("a-b", "-", "+"), nullptr);
  // The record alone succeeds, its buffer fails: nothing is left behind.
  upnp_mem_fail_after(1);
  EXPECT_EQ(upnp_string_create("x", 8), nullptr);
  // Must be switched off before the test ends, or later allocations would keep failing.
  upnp_mem_fail_after(-1);
  upnp_string_free(s);
}

// The copy flag matters only when nothing is replaced: 0 returns the input pointer itself, 1 a
// fresh copy. A real replacement allocates in either case, as the last entry shows with copy 0. A
// null replacement deletes the matches, like an empty one.
TEST_F(StringTest, ReplaceOrCopy) {
  struct Case {
    const char *text;
    const char *pattern;
    const char *replacement;
    int copy;
    const char *expected;
    bool same_pointer;
    int line;
  } cases[] = {
      {"a-b-c", "-", "+-", 1, "a+-b+-c", false, __LINE__},
      {"a-b-c", "-", nullptr, 1, "abc", false, __LINE__},
      {"a-b-c", "-", "", 1, "abc", false, __LINE__},
      {"aaaa", "aa", "a", 1, "aa", false, __LINE__},     // non-overlapping, left to right
      {"aaa", "a", "aa", 1, "aaaaaa", false, __LINE__},  // replacements are not searched again
      {"abc", "x", "y", 0, "abc", true, __LINE__},       // no occurrence, no copy
      {"abc", "x", "y", 1, "abc", false, __LINE__},
      {"abc", "", "y", 0, "abc", true, __LINE__},
      {"abc", nullptr, "y", 0, "abc", true, __LINE__},
      {"", "a", "y", 0, "", true, __LINE__},
      {"abcabc", "abc", "", 0, "", false, __LINE__},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.line);
    const char *result = upnp_string_replace_or_copy(c.text, c.pattern, c.replacement, c.copy);
    ASSERT_NE(result, nullptr);
    EXPECT_STREQ(result, c.expected);
    EXPECT_EQ(result == c.text, c.same_pointer);
    // The result is owned by the caller only if it differs from the input. Freeing it without this
    // check would free a string literal.
    if (result != c.text) upnp_free_impl(const_cast<char *>(result));
  }
  EXPECT_EQ(upnp_string_replace_or_copy(nullptr, "a", "b", 1), nullptr);
  char *deleted = upnp_string_delete("x--y", "-");
  EXPECT_STREQ(deleted, "xy");
  upnp_free_impl(deleted);
}

TEST_F(StringTest, ReplaceInStringAlwaysConsumesTheOldString) {
  upnp_string *s = upnp_string_create("a-b", 8);
  upnp_string *r = upnp_string_replace_in_string(s, "-", "+");
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(text_of(r), "a+b");
  // Even a call that cannot replace anything and returns null frees its argument, so r must not be
  // used or freed afterwards.
  upnp_string *none = upnp_string_replace_in_string(r, nullptr, "+");
  EXPECT_EQ(none, nullptr);  // r was freed; the fixture checks for leaks
  EXPECT_EQ(upnp_string_replace_in_string(nullptr, "-", "+"), nullptr);
  // The string created inline has no buffer and no other owner. The call has to free it although
  // it returns null, or the fixture would find a leak.
  EXPECT_EQ(upnp_string_replace_in_string(upnp_string_create("", 0), "-", "+"), nullptr);
}

// Both functions return a new block that the caller frees. Null and empty differ: two null inputs
// append to null, while two empty ones give an allocated empty string.
TEST_F(StringTest, AppendAndRemoveChars) {
  struct Case {
    const char *a;
    const char *b;
    const char *expected;  // null: null result
    int line;
  } appends[] = {
      {"ab", "cd", "abcd", __LINE__}, {nullptr, "cd", "cd", __LINE__}, {"", "cd", "cd", __LINE__},
      {"ab", nullptr, "ab", __LINE__}, {"ab", "", "ab", __LINE__},    {nullptr, nullptr, nullptr, __LINE__},
      {"", "", "", __LINE__},
  };
  for (const Case &c : appends) {
    SCOPED_TRACE(c.line);
    char *r = upnp_string_append(c.a, c.b);
    if (!c.expected) {
      EXPECT_EQ(r, nullptr);
      continue;
    }
    ASSERT_NE(r, nullptr);
    EXPECT_STREQ(r, c.expected);
    upnp_free_impl(r);
  }
  // Here the second text is a set of single characters, not a substring: with ",;" both separators
  // vanish from "a,b;c". A null set removes nothing but still returns a copy.
  Case removes[] = {
      {"a,b;c", ",;", "abc", __LINE__},
      {"abc", nullptr, "abc", __LINE__},
      {"", "a", "", __LINE__},
      {nullptr, "a", nullptr, __LINE__},
  };
  for (const Case &c : removes) {
    SCOPED_TRACE(c.line);
    char *r = upnp_string_remove_chars(c.a, c.b);
    if (!c.expected) {
      EXPECT_EQ(r, nullptr);
      continue;
    }
    ASSERT_NE(r, nullptr);
    EXPECT_STREQ(r, c.expected);
    upnp_free_impl(r);
  }
}

// '@' and '[' are the neighbours of 'A' and 'Z', so they catch a range that is one too wide. Bytes
// above 127 come back unchanged but as signed values: 0xC4 is 196, and 196 - 256 = -60.
TEST(StringCase, TablesFoldOnlyAsciiLetters) {
  struct Case {
    int in;
    int lower;
    int upper;
    int line;
  } cases[] = {
      {'A', 'a', 'A', __LINE__}, {'z', 'z', 'Z', __LINE__}, {'@', '@', '@', __LINE__},
      {'[', '[', '[', __LINE__}, {0xC4, -60, -60, __LINE__}, {0xE4, -28, -28, __LINE__},
      {0, 0, 0, __LINE__},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(upnp_tolower(c.in), c.lower);
    EXPECT_EQ(upnp_toupper(c.in), c.upper);
  }
  // Where plain char is signed, the argument arrives as -60 rather than 196 and must still give
  // the same result.
  EXPECT_EQ(upnp_tolower(static_cast<char>(0xC4)), -60);
}

// The repeated prefixes test how far the search falls back after a mismatch. For "aaab" in
// "aaaaab" it must keep part of the run already matched to find offset 2. An empty needle counts
// as not found, unlike with strstr.
TEST(StringSearch, IstrstrFindsFirstMatchIgnoringCase) {
  struct Case {
    const char *haystack;
    const char *needle;
    int offset;  // -1: not found
    int line;
  } cases[] = {
      {"Content-Type", "TYPE", 8, __LINE__},
      {"aaaaab", "aaab", 2, __LINE__},
      {"abaabab", "abab", 3, __LINE__},
      {"ABCABD", "abd", 3, __LINE__},
      {"abc", "abcd", -1, __LINE__},
      {"abc", "", -1, __LINE__},
      {"", "a", -1, __LINE__},
      {"x\xC4y", "\xE4", -1, __LINE__},  // no folding beyond ASCII
      {"x\xC4y", "\xC4Y", 1, __LINE__},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.line);
    const char *hit = upnp_istrstr(c.haystack, c.needle);
    if (c.offset < 0) {
      EXPECT_EQ(hit, nullptr);
    } else {
      ASSERT_NE(hit, nullptr);
      EXPECT_EQ(hit - c.haystack, c.offset);
    }
  }
  EXPECT_EQ(upnp_istrstr(nullptr, "a"), nullptr);
  EXPECT_EQ(upnp_istrstr("a", nullptr), nullptr);
  // A needle of 1025 characters is turned down although the haystack contains it. With one
  // character less, 1024, the match at the start is found, which marks the limit.
  std::string needle(1025, 'a');
  std::string haystack(2000, 'A');
  EXPECT_EQ(upnp_istrstr(haystack.c_str(), needle.c_str()), nullptr);
  needle.pop_back();
  EXPECT_EQ(upnp_istrstr(haystack.c_str(), needle.c_str()), haystack.c_str());
}

// The failure table is easy to get subtly wrong; every haystack and needle
// over a small alphabet up to a few characters is checked against a plain
// search.
TEST(StringSearch, IstrstrAgreesWithPlainSearchOnSmallAlphabet) {
  const char alphabet[] = "abAB";
  // Reads the code as a number in base 4, lowest digit first. Code 6 with length 2 gives digit 2,
  // 'A', then digit 1, 'b', so "Ab". Codes below 4 to the power of length cover each string of
  // that length once.
  auto build = [&](unsigned code, int length) {
    std::string s;
    for (int i = 0; i < length; ++i, code /= 4) s += alphabet[code % 4];
    return s;
  };
  // Folds both texts before the plain find, so the expected offset ignores case just as the tested
  // search does.
  auto lower = [](std::string s) {
    for (char &c : s) c = static_cast<char>(upnp_tolower(c));
    return s;
  };
  for (int hl = 1; hl <= 6; ++hl) {
    // Steps through every third haystack code, which cuts the work to about a third, while the
    // needles of one to four characters are all tried. Needles longer than the haystack are
    // included and must not be found.
    for (unsigned h = 0; h < (1u << (2 * hl)); h += 3) {
      std::string hay = build(h, hl);
      for (int nl = 1; nl <= 4; ++nl) {
        for (unsigned n = 0; n < (1u << (2 * nl)); ++n) {
          std::string needle = build(n, nl);
          size_t expected = lower(hay).find(lower(needle));
          const char *hit = upnp_istrstr(hay.c_str(), needle.c_str());
          // A null result is mapped to npos, so "not found" and an offset can be compared in one
          // check.
          ASSERT_EQ(hit ? static_cast<size_t>(hit - hay.c_str()) : std::string::npos, expected)
              << hay << " / " << needle;
        }
      }
    }
  }
}

TEST(StringPredicates, PrefixSuffixWhiteSpaceAndCharacterClasses) {
  EXPECT_TRUE(upnp_ends_with("FILE.MP3", ".mp3"));
  // An empty suffix does not count as a match, even on an empty text.
  EXPECT_FALSE(upnp_ends_with("", ""));
  EXPECT_FALSE(upnp_ends_with("mp3", ".mp3"));
  EXPECT_FALSE(upnp_ends_with(nullptr, "a"));
  EXPECT_TRUE(upnp_starts_with("Content-Length: 5", "content-length"));
  EXPECT_FALSE(upnp_starts_with("Con", "content"));
  EXPECT_FALSE(upnp_starts_with(nullptr, ""));

  for (int c : {'\t', '\n', '\r', ' '}) EXPECT_TRUE(upnp_is_white_space(c)) << c;
  // Vertical tab and form feed are not white space here, unlike with isspace. The NUL is not
  // either, so skipping stops at the end of the text.
  for (int c : {'\v', '\f', 'a', '\0'}) EXPECT_FALSE(upnp_is_white_space(c)) << c;
  EXPECT_STREQ(upnp_skip_white_space(" \t\r\nx y"), "x y");
  EXPECT_STREQ(upnp_skip_white_space("\vx"), "\vx");
  EXPECT_EQ(upnp_skip_white_space(nullptr), nullptr);
  char trailing[] = "value \t\r\n";
  EXPECT_STREQ(upnp_string_strip_trailing_whitespaces(trailing), "value");
  char all_blank[] = "  ";
  EXPECT_STREQ(upnp_string_strip_trailing_whitespaces(all_blank), "");

  // A value may hold '+', '/' and ',', a name may not: in "a+b/c,d;e" the name ends at index 1 and
  // the value at the ';' at index 7. Both stop at '=' and at a space, and null text gives 0.
  struct Case {
    const char *text;
    size_t name_end;
    size_t value_end;
    int line;
  } cases[] = {
      {"a+b/c,d;e", 1, 7, __LINE__},
      {"DLNA.ORG_PN=MP3", 11, 11, __LINE__},
      {"x-y_z.1 rest", 7, 7, __LINE__},
      {"", 0, 0, __LINE__},
      {nullptr, 0, 0, __LINE__},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(upnp_find_name_end(c.text), c.name_end);
    EXPECT_EQ(upnp_find_value_end(c.text), c.value_end);
  }
}

// Gives the index of the first byte that is in the set, or the text's length if none is, so "abc"
// gives 3. That leaves -1 free to mean a null argument.
TEST(StringSearch, SpanToTheFirstByteOfASet) {
  struct Case {
    int line;
    const char *text;
    const char *set;
    int32_t position;
  } cases[] = {
      {__LINE__, "abc?x=1", "?#", 3}, {__LINE__, "abc", "?#", 3},  {__LINE__, "", "?", 0},
      {__LINE__, "abc", "", 3},       {__LINE__, "#a", "?#", 0},   {__LINE__, nullptr, "?", -1},
      {__LINE__, "abc", nullptr, -1},
  };
  for (const Case &c : cases) EXPECT_EQ(upnp_string_span(c.text, c.set), c.position) << "line " << c.line;
}

// The signed conversion accepts a '+' followed by a '-', but not the reverse order, and wraps: the
// largest 64-bit unsigned value reads as -1. The other conversions take digits alone, so a leading
// sign yields 0 with no digits consumed. Leading zeros count as digits, which is why "007" reports
// 3.
TEST(StringNumbers, DecimalConversions) {
  struct Case {
    const char *text;
    int64_t signed_value;
    uint64_t digits_value;
    int digits;
    int line;
  } cases[] = {
      {"+-12x", -12, 0, 0, __LINE__},
      {"-+5", 0, 0, 0, __LINE__},
      {"42abc", 42, 42, 2, __LINE__},
      {"007", 7, 7, 3, __LINE__},
      {"", 0, 0, 0, __LINE__},
      {"x1", 0, 0, 0, __LINE__},
      {"18446744073709551615", -1, UINT64_MAX, 20, __LINE__},
      {"9223372036854775807", INT64_MAX, 9223372036854775807ull, 19, __LINE__},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(upnp_ascii_to_long_long(c.text), c.signed_value);
    int digits = -1;
    EXPECT_EQ(upnp_string_to_longlong(c.text, &digits), c.digits_value);
    EXPECT_EQ(digits, c.digits);
    // The int and unsigned versions keep the low 32 bits of the 64-bit result, so both of the
    // largest values in the table become -1 as an int.
    EXPECT_EQ(upnp_string_to_int(c.text, &digits), static_cast<int>(static_cast<unsigned>(c.digits_value)));
    EXPECT_EQ(upnp_atoui(c.text), static_cast<unsigned>(c.digits_value));
  }
  EXPECT_EQ(upnp_ascii_to_long_long(nullptr), 0);
  EXPECT_EQ(upnp_string_to_int(nullptr, nullptr), 0);

  char buffer[8];
  EXPECT_EQ(upnp_longlong_to_string(-1234, buffer, sizeof buffer), 5);
  EXPECT_STREQ(buffer, "-1234");
  // The return value is the length of the whole number, 12, while the buffer holds 7 digits and
  // the terminator. A caller can detect the cut by comparing the result with the buffer size.
  EXPECT_EQ(upnp_longlong_to_string(123456789012LL, buffer, sizeof buffer), 12);
  EXPECT_STREQ(buffer, "1234567");  // cut, still terminated
  EXPECT_EQ(upnp_longlong_to_string(1, nullptr, 8), 0);
  EXPECT_EQ(upnp_longlong_to_string(1, buffer, 0), 0);
}

TEST_F(StringTest, UString2GrowsClearsAndDestroys) {
  uString2 *s = uString2_create();
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->capacity, 1024u);
  EXPECT_EQ(s->length, 0u);
  std::string part(600, 'a');
  uString2_append_cstr(s, part.c_str());
  uString2_append_cstr(s, part.c_str());
  EXPECT_EQ(s->length, 1200u);
  // Two parts of 600 and a terminator need 1201 bytes, more than the initial 1024, so the capacity
  // doubles once.
  EXPECT_EQ(s->capacity, 2048u);
  EXPECT_EQ(std::string(s->str), part + part);
  uString2_append_cstr(s, nullptr);
  EXPECT_EQ(s->length, 1200u);
  uString2_clear(s);
  EXPECT_EQ(s->length, 0u);
  // Clearing wipes the whole buffer, not just the first byte, and keeps its capacity.
  for (uint32_t i = 0; i < s->capacity; ++i) ASSERT_EQ(s->str[i], '\0');
  // Takes the address of the pointer so that it can be set to null, which makes the second call
  // below harmless.
  uString2_destroy(&s);
  EXPECT_EQ(s, nullptr);
  uString2_destroy(&s);
  uString2_append_cstr(nullptr, "x");
}

}  // namespace
