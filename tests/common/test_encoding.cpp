/*
 * Checks the hexadecimal, Base64, URL and password encodings against fixed examples and by
 * encoding and decoding again. Encoders and decoders that return a new text hand its ownership to
 * the caller, so the local take copies such a text and frees it. The fixture compares the
 * allocator's use before and after a test, which turns a forgotten free into a failure. The
 * password functions write into a buffer of the caller instead, so their tests look at sizes,
 * cutting and termination and need no fixture.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "upnp_encoding.h"
#include "upnp_mem.h"
#include "upnp_result.h"

namespace {

// The count is taken after upnp_mem_init and compared at the end, so every text a test receives
// must be freed before the test returns.
class EncodingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    upnp_mem_init();
    start_ = upnp_mem_used();
  }
  void TearDown() override {
    // Switches off simulated allocation failures, so that a test which leaves early cannot pass
    // them on to the next one.
    upnp_mem_fail_after(-1);
    EXPECT_EQ(upnp_mem_used(), start_);
  }
  int32_t start_ = 0;
};

// Takes ownership of the text. Null becomes "<null>", so a refused conversion shows up as a
// readable mismatch instead of a crash in std::string.
std::string take(char *text) {
  if (!text) return "<null>";
  std::string s(text);
  upnp_free_impl(text);
  return s;
}

// Reading stops at the first character that is no hex digit: "12g4" gives 0x12, and "0x10" gives 0
// because the 'x' ends it after the leading zero.
TEST(EncodingHex, DigitsAndNumbers) {
  struct Case {
    const char *text;
    uint32_t value;  // of upnp_hexStringToLong / upnp_hexToi
    int line;
  } cases[] = {
      {"ff", 0xFF, __LINE__},          {"DeadBeef", 0xDEADBEEF, __LINE__},
      {"123456789", 0x12345678, __LINE__},  // at most 8 digits
      {"12g4", 0x12, __LINE__},        {"0x10", 0, __LINE__},  // no prefix
      {"-1", 0, __LINE__},             {"", 0, __LINE__},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(upnp_hexStringToLong(c.text), c.value);
    EXPECT_EQ(upnp_hexToi(c.text), c.value);
  }
  // The second argument limits the digits read: 16 of the 18 here, and two of "abc" below, giving
  // 0xAB.
  EXPECT_EQ(upnp_hexStringToNumber("0123456789abcdefFF", 16), 0x0123456789ABCDEFull);
  EXPECT_EQ(upnp_hexStringToNumber("abc", 2), 0xABu);
  EXPECT_EQ(upnp_hexStringToNumber(nullptr, 4), 0u);
  EXPECT_EQ(hexchar_to_i('a'), 10);
  EXPECT_EQ(hexchar_to_i('F'), 15);
  // A character that is no digit gives 0, just as '0' does, so the result alone does not tell them
  // apart.
  EXPECT_EQ(hexchar_to_i('g'), 0);

  char buffer[UPNP_HEX_LONG_SIZE];
  upnp_longToHexString(0xABCDEF, buffer);
  EXPECT_STREQ(buffer, "00abcdef");
  upnp_longToHexString(0xFFFFFFFFu, buffer);
  EXPECT_STREQ(buffer, "ffffffff");
}

// The bytes FF FE FD split into the six-bit values 63, 63, 59 and 61, which are "//79"; this
// covers bytes with the high bit set and one of the two alphabet characters that are neither
// letter nor digit.
TEST_F(EncodingTest, Base64EncodeBothEncodersAlike) {
  struct Case {
    const char *plain;
    const char *encoded;
    int line;
  } cases[] = {
      {"", "", __LINE__},           {"M", "TQ==", __LINE__},      {"Ma", "TWE=", __LINE__},
      {"Man", "TWFu", __LINE__},    {"user:pass", "dXNlcjpwYXNz", __LINE__},
      {"\xFF\xFE\xFD", "//79", __LINE__},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(take(upnp_string_to_base64(c.plain)), c.encoded);
    EXPECT_EQ(take(upnp_bin_to_base64(c.plain, strlen(c.plain))), c.encoded);
  }
  // Only the encoder that takes a length can carry a zero byte; the one for strings would end at
  // it.
  EXPECT_EQ(take(upnp_bin_to_base64("a\0b", 3)), "YQBi");
  EXPECT_EQ(upnp_string_to_base64(nullptr), nullptr);
  // A null pointer is refused when bytes are promised, but with length 0 it counts as empty input
  // and gives an empty text.
  EXPECT_EQ(upnp_bin_to_base64(nullptr, 3), nullptr);
  EXPECT_EQ(take(upnp_bin_to_base64(nullptr, 0)), "");
}

TEST_F(EncodingTest, Base64Decode) {
  struct Case {
    const char *encoded;
    const char *plain;
    int line;
  } cases[] = {
      {"TQ==", "M", __LINE__},
      {"TWE=", "Ma", __LINE__},
      {"TWFu", "Man", __LINE__},
      {"TW\r\nFu", "Man", __LINE__},  // characters outside the alphabet skipped
      {"TWFu=TWFu", "Man", __LINE__},  // stops at the first '='
      {"=TWFu", "", __LINE__},
      {"TQ", "M", __LINE__},  // unpadded
      {"", "", __LINE__},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(take(upnp_string_from_base64(c.encoded)), c.plain);
  }
  EXPECT_EQ(upnp_string_from_base64(nullptr), nullptr);
}

TEST_F(EncodingTest, Base64RoundTripOfEveryLengthAndByte) {
  std::string bytes;
  // Zero is left out because the decoder returns a C string, which would end at that byte.
  for (int i = 1; i < 256; ++i) bytes += static_cast<char>(i);
  // Steps of 7 give the lengths 0, 7, 14 up to 252. As 7 leaves remainder 1 when divided by 3, the
  // three padding cases take turns.
  for (size_t n = 0; n <= bytes.size(); n += 7) {
    std::string part = bytes.substr(0, n);
    char *encoded = upnp_bin_to_base64(part.data(), part.size());
    ASSERT_NE(encoded, nullptr);
    // Each group of up to three bytes becomes four characters: for n = 7, (7 + 2) / 3 * 4 is 12.
    EXPECT_EQ(strlen(encoded), (n + 2) / 3 * 4);
    EXPECT_EQ(take(upnp_string_from_base64(encoded)), part) << n;
    upnp_free_impl(encoded);
  }
}

// With already_utf8 at 0, bytes that are not UTF-8 are read as Latin-1: E9 becomes C3 A9 and is
// then escaped as "%C3%A9". A text that is UTF-8 already is not converted a second time.
TEST_F(EncodingTest, UrlEncoding) {
  struct Case {
    const char *text;
    int already_utf8;
    const char *encoded;
    int line;
  } cases[] = {
      {"a b-c/d", 1, "a%20b%2Dc%2Fd", __LINE__},
      {"$.:?@_", 1, "$.:?@_", __LINE__},
      {"a&b=c,d", 1, "a%26b%3Dc%2Cd", __LINE__},
      // Every byte of a multi-byte character is escaped on its own; nothing
      // is folded, so the decoder gives back the very same UTF-8.
      {"\xC2\xB0", 1, "%C2%B0", __LINE__},
      {"\xC3\xA9t\xC3\xA9", 1, "%C3%A9t%C3%A9", __LINE__},
      {"\xD0\x94", 1, "%D0%94", __LINE__},  // Cyrillic, outside Latin-1
      {"\xF0\x9F\x8E\xB5", 1, "%F0%9F%8E%B5", __LINE__},
      {"\xE9t\xE9", 0, "%C3%A9t%C3%A9", __LINE__},  // Latin-1 taken to UTF-8 first
      {"\xC3\xA9", 0, "%C3%A9", __LINE__},          // UTF-8 stays UTF-8
      {"\xC3", 1, "%C3", __LINE__},                 // a lead at the end is kept
      {"", 1, "", __LINE__},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(take(upnp_string_to_encoded_url(c.text, c.already_utf8)), c.encoded);
  }
  EXPECT_EQ(upnp_string_to_encoded_url(nullptr, 1), nullptr);
}

TEST_F(EncodingTest, UrlDecoding) {
  struct Case {
    const char *text;
    const char *decoded;  // null: refused
    int line;
  } cases[] = {
      {"a%20b+c", "a b c", __LINE__},
      {"%4a%4B", "JK", __LINE__},
      {"%C3%A9", "\xC3\xA9", __LINE__},
      {"%z1", "\x01", __LINE__},     // a non-hex digit counts 0
      {"ab%4", "ab", __LINE__},      // fewer than two characters: dropped
      {"ab%", "ab", __LINE__},
      {"", "", __LINE__},
      {"100%25", "100%", __LINE__},
      // A decoded NUL would cut the text unseen; the request is refused.
      {"%4a%zz+x", nullptr, __LINE__},
      {"file%00.jpg", nullptr, __LINE__},
      {"%00", nullptr, __LINE__},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.line);
    char *decoded = upnp_string_from_encoded_url(c.text);
    if (!c.decoded) {
      EXPECT_EQ(decoded, nullptr);
      // The pointer starts with a value that is not null and is never followed, so the check below
      // proves that a refusal clears it.
      char *out = reinterpret_cast<char *>(1);
      EXPECT_EQ(upnp_string_decode_url(c.text, &out), UPNP_E_BAD_PARAM);
      EXPECT_EQ(out, nullptr);
      continue;
    }
    EXPECT_EQ(take(decoded), c.decoded);
  }
  EXPECT_EQ(upnp_string_from_encoded_url(nullptr), nullptr);
  char *out = nullptr;
  // Makes the very next allocation fail. The result code separates this case from a bad text,
  // which the variant returning only a pointer reports as null too.
  upnp_mem_fail_after(0);
  EXPECT_EQ(upnp_string_decode_url("abc", &out), UPNP_E_NO_MEMORY);
  upnp_mem_fail_after(-1);
  EXPECT_EQ(out, nullptr);
}

// Names of files and titles go out in URLs and come back in requests; the
// decoded text must be exactly what was encoded.
TEST_F(EncodingTest, UrlRoundTripIsExact) {
  const char *texts[] = {
      "Music/Artist - Title.mp3",
      "caf\xC3\xA9 \xC2\xB0 100%",
      "\xD0\x94\xD0\xB0 \xE6\x97\xA5\xE6\x9C\xAC \xF0\x9F\x8E\xB5",
      "a+b=c&d?e#f",
      "\x01\x7F\xFF",
  };
  for (const char *text : texts) {
    SCOPED_TRACE(text);
    char *encoded = upnp_string_to_encoded_url(text, 1);
    ASSERT_NE(encoded, nullptr);
    // Where plain char is signed, a byte such as C3 is negative and would pass the comparison,
    // hence the cast.
    for (const char *p = encoded; *p; ++p) EXPECT_LT(static_cast<unsigned char>(*p), 0x80);
    EXPECT_EQ(take(upnp_string_from_encoded_url(encoded)), text);
    upnp_free_impl(encoded);
  }
}

// A stored form is "::", one hex digit and two hex digits per byte of the password, so "secret"
// takes 3 + 2 * 6 = 15 characters.
TEST(EncodingPassword, StoredFormRoundTrips) {
  const char *passwords[] = {"secret", "p\xC3\xA4ss w:rd", "x", "~!@#$%^&*()_+"};
  for (const char *plain : passwords) {
    SCOPED_TRACE(plain);
    char stored[UPNP_PASSWORD_STORED_SIZE];
    upnp_string_encrypt(plain, stored, sizeof stored);
    ASSERT_EQ(strlen(stored), 3 + 2 * strlen(plain));
    EXPECT_EQ(strncmp(stored, "::", 2), 0);
    for (const char *p = stored + 2; *p; ++p) EXPECT_TRUE(strchr("0123456789ABCDEF", *p)) << stored;
    EXPECT_EQ(strstr(stored, plain), nullptr);

    char again[UPNP_PASSWORD_STORED_SIZE];
    upnp_string_encrypt(stored, again, sizeof again);  // never scrambled twice
    EXPECT_STREQ(again, stored);

    char back[UPNP_PASSWORD_MAX_PLAIN + 1];
    upnp_string_decrypt(stored, back, sizeof back);
    EXPECT_STREQ(back, plain);
  }
}

// The random element follows the millisecond clock, so encryptions a few
// milliseconds apart give different stored forms; each must decrypt.
TEST(EncodingPassword, TwoEncryptionsMayDifferButBothDecrypt) {
  const char plain[] = "hunter2";
  std::string first;
  bool differed = false;
  // Stops at the first stored form that differs; with 1 ms between attempts, the clock has at
  // least about 200 ms to move on.
  for (int attempt = 0; attempt < 200 && !differed; ++attempt) {
    char stored[UPNP_PASSWORD_STORED_SIZE];
    upnp_string_encrypt(plain, stored, sizeof stored);
    char back[32];
    upnp_string_decrypt(stored, back, sizeof back);
    ASSERT_STREQ(back, plain);
    if (first.empty())
      first = stored;
    else if (first != stored)
      differed = true;
    if (!differed) usleep(1000);
  }
  EXPECT_TRUE(differed);
}

TEST(EncodingPassword, EdgeCases) {
  char buffer[16];
  memset(buffer, 'x', sizeof buffer);
  upnp_string_encrypt("", buffer, sizeof buffer);
  EXPECT_STREQ(buffer, "");

  // Cut to the buffer, still terminated.
  upnp_string_encrypt("longer password", buffer, 8);
  // The full form of these 15 characters would need 33; a buffer of 8 keeps seven and the
  // terminator.
  EXPECT_EQ(strlen(buffer), 7u);

  std::string long_plain(200, 'p');
  // The buffer is larger than any stored form needs, so it is the limit on the password that cuts
  // the text, not the buffer.
  char stored[UPNP_PASSWORD_STORED_SIZE + 100];
  upnp_string_encrypt(long_plain.c_str(), stored, sizeof stored);
  EXPECT_EQ(strlen(stored), 3 + 2 * UPNP_PASSWORD_MAX_PLAIN);
  char back[300];
  upnp_string_decrypt(stored, back, sizeof back);
  EXPECT_EQ(std::string(back), long_plain.substr(0, UPNP_PASSWORD_MAX_PLAIN));

  memset(buffer, 'x', sizeof buffer);
  upnp_string_decrypt("plain", buffer, sizeof buffer);  // not a stored form
  EXPECT_STREQ(buffer, "");
  memset(buffer, 'x', sizeof buffer);
  upnp_string_decrypt("::", buffer, sizeof buffer);  // too short: untouched
  // Filling the buffer with 'x' beforehand separates "left alone" from "set to empty", which is
  // what "::5", a prefix and digit with no bytes after them, gives.
  EXPECT_EQ(buffer[0], 'x');
  upnp_string_decrypt("::5", buffer, sizeof buffer);
  EXPECT_STREQ(buffer, "");

  // These calls have no result to check; the test only requires that they return with a null
  // pointer or a size of 0.
  upnp_string_encrypt(nullptr, buffer, sizeof buffer);
  upnp_string_encrypt("a", nullptr, 4);
  upnp_string_decrypt(nullptr, buffer, sizeof buffer);
  upnp_string_encrypt("a", buffer, 0);
}

}  // namespace
