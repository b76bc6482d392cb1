/*
 * Checks the MD5 functions against known digests, then the wiping of the context, then the block
 * step on its own. A table of texts runs through one helper that feeds each text in pieces of a
 * chosen size, so the digest must not depend on how the input is cut. The other two tests call the
 * library directly.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "upnp_md5.h"

namespace {

// chunk must be above zero, or the loop would not advance. An empty text makes no update call, so
// init and final alone must give its digest.
std::string md5_hex(const std::string &text, size_t chunk) {
  MD5_CTX context;
  MD5Init(&context);
  const auto *bytes = reinterpret_cast<const unsigned char *>(text.data());
  for (size_t offset = 0; offset < text.size(); offset += chunk) {
    // The last piece takes what is left: 80 bytes with a chunk of 63 go in as 63 and 17.
    size_t n = text.size() - offset < chunk ? text.size() - offset : chunk;
    MD5Update(&context, bytes + offset, static_cast<uint32_t>(n));
  }
  unsigned char digest[MD5_DIGEST_LENGTH];
  MD5Final(digest, &context);
  char hex[MD5_HEX_LENGTH];
  MD5DigestToHex(digest, hex);
  return hex;
}

struct digest_case {
  int line;
  std::string text;
  const char *digest;
};

// The test suite of RFC 1321, appendix A.5, plus lengths around the
// padding boundary of 56 bytes, checked against md5sum.
const digest_case kCases[] = {
    {__LINE__, "", "d41d8cd98f00b204e9800998ecf8427e"},
    {__LINE__, "a", "0cc175b9c0f1b6a831c399e269772661"},
    {__LINE__, "abc", "900150983cd24fb0d6963f7d28e17f72"},
    {__LINE__, "message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
    {__LINE__, "abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
    {__LINE__, "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
     "d174ab98d277d9f5a5611c2c9f419d9f"},
    {__LINE__, "12345678901234567890123456789012345678901234567890123456789012345678901234567890",
     "57edf4a22be3c955ac49da2e2107b67a"},
    {__LINE__, std::string(55, 'x'), "04364420e25c512fd958a70738aa8f72"},
    {__LINE__, std::string(56, 'x'), "668a72d5ba17f08e62dabcafad6db14b"},
    {__LINE__, std::string(64, 'x'), "c1bb4f81d892b2d57947682aeb252456"},
    {__LINE__, std::string(1000, 'x'), "398533d48111e9f664b1f64cb10c4b63"},
};

TEST(Md5, Rfc1321SuiteInOneAndInManyUpdates) {
  for (const auto &c : kCases) {
    // The added one keeps the chunk above zero for the empty text and makes a single update take
    // the whole of any other.
    EXPECT_EQ(md5_hex(c.text, c.text.size() + 1), c.digest) << "line " << c.line;
    // MD5 works on 64-byte blocks; these sizes fall short of a block, fill it exactly and run over
    // it.
    for (size_t chunk : {1u, 3u, 63u, 64u, 65u})
      EXPECT_EQ(md5_hex(c.text, chunk), c.digest) << "line " << c.line << " chunk " << chunk;
  }
}

TEST(Md5, FinalWipesTheContext) {
  MD5_CTX context;
  MD5Init(&context);
  MD5Update(&context, reinterpret_cast<const unsigned char *>("secret"), 6);
  unsigned char digest[MD5_DIGEST_LENGTH];
  MD5Final(digest, &context);
  MD5_CTX zero;
  std::memset(&zero, 0, sizeof zero);
  // Compares the whole structure, so bytes left over anywhere in it fail the test.
  EXPECT_EQ(std::memcmp(&context, &zero, sizeof zero), 0);
}

TEST(Md5, TransformIsTheCompressionStep) {
  // One block holding the padded empty message gives the empty digest.
  unsigned char block[64] = {0x80};
  // These are MD5's standard starting values, and the transform updates them in place. The digest
  // stores words low byte first, so d4 1d 8c d9 is read back as 0xd98c1dd4.
  uint32_t state[4] = {0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476};
  MD5Transform(state, block);
  EXPECT_EQ(state[0], 0xd98c1dd4u);
}

}  // namespace
