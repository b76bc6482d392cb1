/*
 * Checks a Blowfish implementation through its block, string and binary calls. The block tests
 * encrypt known plaintexts as pairs of 32-bit words and compare them with published ciphertexts.
 * The later tests cover what the string and binary forms add: padding, hex text, returned buffers,
 * and refused or malformed input. Hex constants become bytes and then big-endian words, and a
 * small helper sets up each keyed context. The tests that receive buffers first call upnp_mem_init
 * and hand those buffers back through upnp_free_impl.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "upnp_blowfish.h"
#include "upnp_mem.h"

namespace {

// Reads two digits per byte, so "4EF9" gives 0x4E, 0xF9. An odd last digit is dropped by the loop
// condition, and a pair that does not start with a hex digit makes std::stoul throw.
std::vector<unsigned char> from_hex(const std::string &hex) {
  std::vector<unsigned char> bytes;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) bytes.push_back(static_cast<unsigned char>(std::stoul(hex.substr(i, 2), nullptr, 16)));
  return bytes;
}

// Big-endian: bytes 4E F9 97 45 give 0x4EF99745. Each byte is widened to uint32_t before the
// shift, because a byte of 0x80 or more shifted by 24 would not fit a signed int. The caller must
// make sure that offset + 3 is inside the vector.
uint32_t word_at(const std::vector<unsigned char> &bytes, size_t offset) {
  return (uint32_t{bytes[offset]} << 24) | (uint32_t{bytes[offset + 1]} << 16) | (uint32_t{bytes[offset + 2]} << 8) |
         uint32_t{bytes[offset + 3]};
}

// EXPECT_EQ is used because ASSERT_EQ returns without a value and cannot stand in a function that
// returns one. After a failed init the test therefore goes on with whatever the context holds.
blowfish_context keyed(const std::vector<unsigned char> &key) {
  blowfish_context context;
  EXPECT_EQ(Blowfish_Init(&context, key.data(), static_cast<int32_t>(key.size())), 0);
  return context;
}

// The key is the characters alone; strlen leaves the terminating NUL out of it.
blowfish_context keyed(const char *text) {
  return keyed(std::vector<unsigned char>(text, text + std::strlen(text)));
}

// One row of the table. The line field is filled with __LINE__, so a failure message points at the
// row instead of at the shared loop. The other three are hex text of 8 bytes each.
struct vector_case {
  int line;
  const char *key;
  const char *plain;
  const char *cipher;
};

// Eric Young's published ECB test vectors for Blowfish (8-byte keys).
const vector_case kEcbVectors[] = {
    {__LINE__, "0000000000000000", "0000000000000000", "4EF997456198DD78"},
    {__LINE__, "FFFFFFFFFFFFFFFF", "FFFFFFFFFFFFFFFF", "51866FD5B85ECB8A"},
    {__LINE__, "3000000000000000", "1000000000000001", "7D856F9A613063F2"},
    {__LINE__, "1111111111111111", "1111111111111111", "2466DD878B963C9D"},
    {__LINE__, "0123456789ABCDEF", "1111111111111111", "61F9C3802281B096"},
    {__LINE__, "1111111111111111", "0123456789ABCDEF", "7D0CC630AFDA1EC7"},
    {__LINE__, "FEDCBA9876543210", "0123456789ABCDEF", "0ACEAB0FC6A0A28D"},
    {__LINE__, "7CA110454A1A6E57", "01A1D6D039776742", "59C68245EB05282B"},
    {__LINE__, "0131D9619DC1376E", "5CD54CA83DEF57DA", "B1B8CC0B250F09A0"},
    {__LINE__, "07A1133E4A0B2686", "0248D43806F67172", "1730E5778BEA1DA4"},
    {__LINE__, "3849674C2602319E", "51454B582DDF440A", "A25E7856CF2651EB"},
    {__LINE__, "04B915BA43FEB5B6", "42FD443059577FA2", "353882B109CE8F1A"},
    {__LINE__, "0113B970FD34F2CE", "059B5E0851CF143A", "48F4D0884C379918"},
    {__LINE__, "0170F175468FB5E6", "0756D8E0774761D2", "432193B78951FC98"},
    {__LINE__, "43297FAD38E373FE", "762514B829BF486A", "13F04154D69D1AE5"},
    {__LINE__, "07A7137045DA2A16", "3BDD119049372802", "2EEDDA93FFD39C79"},
    {__LINE__, "04689104C2FD3B2F", "26955F6835AF609A", "D887E0393C2DA6E3"},
    {__LINE__, "37D06BB516CB7546", "164D5E404F275232", "5F99D04F5B163969"},
    {__LINE__, "1F08260D1AC2465E", "6B056E18759F5CCA", "4A057A3B24D3977B"},
    {__LINE__, "584023641ABA6176", "004BD6EF09176062", "452031C1E4FADA8E"},
    {__LINE__, "025816164629B007", "480D39006EE762F2", "7555AE39F59B87BD"},
    {__LINE__, "49793EBC79B3258F", "437540C8698F3CFA", "53C55F9CB49FC019"},
    {__LINE__, "4FB05E1515AB73A7", "072D43A077075292", "7A8E7BFA937E89A3"},
    {__LINE__, "49E95D6D4CA229BF", "02FE55778117F12A", "CF9C5D7A4986ADB5"},
    {__LINE__, "018310DC409B26D6", "1D9D5C5018F728C2", "D1ABB290658BC778"},
    {__LINE__, "1C587F1C13924FEF", "305532286D6F295A", "55CB3774D13EF201"},
    {__LINE__, "0101010101010101", "0123456789ABCDEF", "FA34EC4847B268B2"},
    {__LINE__, "1F1F1F1F0E0E0E0E", "0123456789ABCDEF", "A790795108EA3CAE"},
    {__LINE__, "E0FEE0FEF1FEF1FE", "0123456789ABCDEF", "C39E072D9FAC631D"},
    {__LINE__, "0000000000000000", "FFFFFFFFFFFFFFFF", "014933E0CDAFF6E4"},
    {__LINE__, "FFFFFFFFFFFFFFFF", "0000000000000000", "F21E9A77B71C49BC"},
    {__LINE__, "0123456789ABCDEF", "0000000000000000", "245946885754369A"},
    {__LINE__, "FEDCBA9876543210", "FFFFFFFFFFFFFFFF", "6B5C5A9C5D9E0A5A"},
};

// Both calls work in place on left and right, so the decryption starts from the words just
// encrypted and has to bring back the plaintext of the same row.
TEST(Blowfish, PublishedEcbVectors) {
  for (const auto &c : kEcbVectors) {
    blowfish_context context = keyed(from_hex(c.key));
    std::vector<unsigned char> plain = from_hex(c.plain), cipher = from_hex(c.cipher);
    uint32_t left = word_at(plain, 0), right = word_at(plain, 4);
    Blowfish_Encrypt(&context, &left, &right);
    EXPECT_EQ(left, word_at(cipher, 0)) << "line " << c.line;
    EXPECT_EQ(right, word_at(cipher, 4)) << "line " << c.line;
    Blowfish_Decrypt(&context, &left, &right);
    EXPECT_EQ(left, word_at(plain, 0)) << "line " << c.line;
    EXPECT_EQ(right, word_at(plain, 4)) << "line " << c.line;
  }
}

TEST(Blowfish, PublishedVariableKeyLengthVectors) {
  // The same author's set_key test: the plaintext FEDCBA9876543210 under
  // the first 1 to 24 bytes of one key.
  const auto key = from_hex("F0E1D2C3B4A5968778695A4B3C2D1E0F0011223344556677");
  // Entry length - 1 belongs to the key of that length: the first is for the one-byte key F0, the
  // last for all 24 bytes.
  const char *ciphers[24] = {
      "F9AD597C49DB005E", "E91D21C1D961A6D6", "E9C2B70A1BC65CF3", "BE1E639408640F05", "B39E44481BDB1E6E",
      "9457AA83B1928C0D", "8BB77032F960629D", "E87A244E2CC85E82", "15750E7A4F4EC577", "122BA70B3AB64AE0",
      "3A833C9AFFC537F6", "9409DA87A90F6BF2", "884F80625060B8B4", "1F85031C19E11968", "79D9373A714CA34F",
      "93142887EE3BE15C", "03429E838CE2D14B", "A4299E27469FF67B", "AFD5AED1C1BC96A8", "10851C0E3858DA9F",
      "E6F51ED79B9DB21F", "64A6E14AFD36B46F", "80C7D7D45A5479AD", "05044B62FA52D080",
  };
  for (size_t length = 1; length <= key.size(); ++length) {
    blowfish_context context = keyed(std::vector<unsigned char>(key.begin(), key.begin() + length));
    uint32_t left = 0xFEDCBA98, right = 0x76543210;
    Blowfish_Encrypt(&context, &left, &right);
    auto cipher = from_hex(ciphers[length - 1]);
    EXPECT_EQ(left, word_at(cipher, 0)) << "key length " << length;
    EXPECT_EQ(right, word_at(cipher, 4)) << "key length " << length;
  }
}

TEST(Blowfish, InitRefusesMissingKeyAndIgnoresBytesPast72) {
  blowfish_context context;
  // The key itself is usable, so each refusal below comes from the one bad argument: a null
  // context, a null key, or a size of zero or less.
  const unsigned char key[80] = {1, 2, 3};
  EXPECT_EQ(Blowfish_Init(nullptr, key, 8), -1);
  EXPECT_EQ(Blowfish_Init(&context, nullptr, 8), -1);
  EXPECT_EQ(Blowfish_Init(&context, key, 0), -1);
  EXPECT_EQ(Blowfish_Init(&context, key, -5), -1);

  // Two 80-byte keys that differ at first only in index 75, which lies past the 72 bytes that
  // count.
  std::vector<unsigned char> long_key(80, 0x5A), other(80, 0x5A);
  other[75] = 0x00;
  blowfish_context a = keyed(long_key), b = keyed(other);
  // Compares the contexts byte for byte. They start uninitialised in keyed, so equality also
  // relies on the init writing the whole structure.
  EXPECT_EQ(std::memcmp(&a, &b, sizeof a), 0);
  // Index 71 is the last byte that counts. Index 75 stays changed, but the comparison above showed
  // that it has no effect, so a difference now comes from index 71.
  other[71] = 0x00;
  blowfish_context c = keyed(other);
  EXPECT_NE(std::memcmp(&a, &c, sizeof a), 0);
}

struct string_case {
  int line;
  std::string text;
  size_t hex_digits;
};

TEST(Blowfish, StringFormPadsWithNulAndRoundTrips) {
  upnp_mem_init();
  // Taken before the first encryption, so that the comparison at the end of the test shows any
  // returned buffer that was not given back.
  int32_t baseline = upnp_mem_used();
  // The empty text is one all-NUL block: the first published vector.
  blowfish_context zero = keyed(std::vector<unsigned char>(8, 0));
  char *hex = Blowfish_Encrypt_String(&zero, "");
  ASSERT_NE(hex, nullptr);
  EXPECT_STREQ(hex, "4ef997456198dd78");
  upnp_free_impl(hex);

  blowfish_context context = keyed("a key from the settings");
  // The expected digits follow from the text plus at least one NUL, rounded up to 8 bytes, at two
  // digits a byte. Seven characters fit one block (16 digits); eight need a second block for the
  // NUL (32 digits). The last text has 30 bytes, which makes 32 with padding and so 64 digits.
  const string_case cases[] = {
      {__LINE__, "", 16},
      {__LINE__, "1234567", 16},
      {__LINE__, "12345678", 32},
      {__LINE__, "123456789", 32},
      {__LINE__, "caf\xC3\xA9 \xFF\x80", 32},
      {__LINE__, "\xC3\xA9t\xC3\xA9 \xE2\x82\xAC more than two blocks", 64},
  };
  for (const auto &c : cases) {
    char *encrypted = Blowfish_Encrypt_String(&context, c.text.c_str());
    ASSERT_NE(encrypted, nullptr);
    EXPECT_EQ(std::strlen(encrypted), c.hex_digits) << "line " << c.line;
    // strspn counts the leading characters from the set, so a result equal to the full length
    // means lower-case hex digits throughout.
    EXPECT_EQ(std::strspn(encrypted, "0123456789abcdef"), c.hex_digits) << "line " << c.line;
    char *decrypted = Blowfish_Decrypt_String(&context, encrypted);
    ASSERT_NE(decrypted, nullptr);
    EXPECT_EQ(std::string(decrypted), c.text) << "line " << c.line;
    // The buffer is as long as the hex text; everything behind the text is
    // padding or zero fill.
    for (size_t i = c.text.size(); i < c.hex_digits; ++i) EXPECT_EQ(decrypted[i], '\0') << "line " << c.line;
    upnp_free_impl(decrypted);
    upnp_free_impl(encrypted);
  }
  EXPECT_EQ(upnp_mem_used(), baseline);
}

TEST(Blowfish, DecryptStringEdgeCases) {
  upnp_mem_init();
  blowfish_context context = keyed("k");
  EXPECT_EQ(Blowfish_Decrypt_String(&context, ""), nullptr);
  EXPECT_EQ(Blowfish_Decrypt_String(&context, nullptr), nullptr);
  EXPECT_EQ(Blowfish_Decrypt_String(nullptr, "00"), nullptr);
  EXPECT_EQ(Blowfish_Encrypt_String(nullptr, "x"), nullptr);
  EXPECT_EQ(Blowfish_Encrypt_String(&context, nullptr), nullptr);

  // 31 digits: one block, the short tail ignored.
  char *hex = Blowfish_Encrypt_String(&context, "abcdefghij");
  ASSERT_NE(hex, nullptr);
  // Ten characters and their padding fill 16 bytes, or 32 digits. Cutting the last digit leaves
  // one whole block of 16 and a tail of 15.
  hex[31] = '\0';
  char *decrypted = Blowfish_Decrypt_String(&context, hex);
  ASSERT_NE(decrypted, nullptr);
  EXPECT_EQ(std::string(decrypted), "abcdefgh");
  upnp_free_impl(decrypted);
  upnp_free_impl(hex);

  // Upper-case digits read like lower-case ones.
  hex = Blowfish_Encrypt_String(&context, "Upper");
  for (char *p = hex; *p; ++p) *p = static_cast<char>(toupper(*p));
  decrypted = Blowfish_Decrypt_String(&context, hex);
  EXPECT_STREQ(decrypted, "Upper");
  upnp_free_impl(decrypted);
  upnp_free_impl(hex);

  // Characters that are not hex digits end the word where they stand; the
  // output keeps one block per 16 characters and never overruns.
  decrypted = Blowfish_Decrypt_String(&context, "zzzzzzzzzzzzzzzzzzzz");
  ASSERT_NE(decrypted, nullptr);
  uint32_t left = 0, right = 0;
  // With no digit to read, both words of the block count as zero, so the expected output is the
  // decryption of an all-zero block, computed here directly.
  Blowfish_Decrypt(&context, &left, &right);
  // The first output byte is the top byte of left and the eighth is the low byte of right, which
  // checks both ends of the block.
  EXPECT_EQ(static_cast<unsigned char>(decrypted[0]), left >> 24);
  EXPECT_EQ(static_cast<unsigned char>(decrypted[7]), right & 0xFF);
  upnp_free_impl(decrypted);
}

// Here each padding byte holds the number of padding bytes, from 1 to 8. "12345" gets three bytes
// of value 3, and "12345678" gets a whole extra block of eight bytes of value 8, so the padding is
// never empty.
TEST(Blowfish, BinaryFormPadsWithItsLength) {
  upnp_mem_init();
  blowfish_context context = keyed("binary key");
  const struct {
    int line;
    std::string text;
    uint32_t length;
  } cases[] = {
      {__LINE__, "", 8},
      {__LINE__, "12345", 8},
      {__LINE__, "12345678", 16},
      {__LINE__, "123456789", 16},
  };
  for (const auto &c : cases) {
    unsigned char *bytes = nullptr;
    uint32_t length = 0;
    Blowfish_Encrypt_Bin(&context, c.text.c_str(), &bytes, &length);
    ASSERT_NE(bytes, nullptr);
    ASSERT_EQ(length, c.length) << "line " << c.line;
    std::string plain;
    for (uint32_t offset = 0; offset < length; offset += 8) {
      uint32_t left = (uint32_t{bytes[offset]} << 24) | (uint32_t{bytes[offset + 1]} << 16) |
                      (uint32_t{bytes[offset + 2]} << 8) | bytes[offset + 3];
      uint32_t right = (uint32_t{bytes[offset + 4]} << 24) | (uint32_t{bytes[offset + 5]} << 16) |
                       (uint32_t{bytes[offset + 6]} << 8) | bytes[offset + 7];
      Blowfish_Decrypt(&context, &left, &right);
      // Shifts of 24, 16, 8 and 0 write the bytes of a word from high to low, the reverse of how
      // they were joined above.
      for (int shift = 24; shift >= 0; shift -= 8) plain += static_cast<char>(left >> shift);
      for (int shift = 24; shift >= 0; shift -= 8) plain += static_cast<char>(right >> shift);
    }
    size_t pad = length - c.text.size();
    EXPECT_EQ(plain, c.text + std::string(pad, static_cast<char>(pad))) << "line " << c.line;
    upnp_free_impl(bytes);
  }

  // Both outputs start with values the call should not leave behind, so the checks below show that
  // it wrote them.
  unsigned char *bytes = reinterpret_cast<unsigned char *>(1);
  uint32_t length = 99;
  // Allocation failure is switched on just for the next call and off again before the checks. The
  // pointer must then be null, while the length still reports the padded size: 3 characters and 5
  // padding bytes make 8.
  upnp_mem_fail_after(0);
  Blowfish_Encrypt_Bin(&context, "abc", &bytes, &length);
  upnp_mem_fail_after(-1);
  EXPECT_EQ(bytes, nullptr);
  EXPECT_EQ(length, 8u);
  Blowfish_Encrypt_Bin(nullptr, "abc", &bytes, &length);
  EXPECT_EQ(length, 8u);
}

}  // namespace
