#pragma once

// The MD5 message digest of RFC 1321, for HTTP digest authentication and
// for names derived from texts. Written here: the device carries no
// cryptographic library.

#include <cstddef>
#include <cstdint>

// Bytes of a digest.
constexpr uint32_t MD5_DIGEST_LENGTH = 16;
// Bytes MD5DigestToHex writes, terminating NUL included.
constexpr uint32_t MD5_HEX_LENGTH = 33;

// Running digest; owned by the caller, cleared by MD5Final.
struct MD5_CTX {
  uint32_t state[4];
  uint32_t count[2];  // bits hashed so far, low word first
  unsigned char buffer[64];
};

// Starts a digest.
void MD5Init(MD5_CTX *context) noexcept;

// Adds count bytes of input.
void MD5Update(MD5_CTX *context, const unsigned char *input, uint32_t count) noexcept;

// Writes the 16-byte digest and wipes the context.
void MD5Final(unsigned char digest[16], MD5_CTX *context) noexcept;

// The compression step: mixes one 64-byte block into state.
void MD5Transform(uint32_t state[4], const unsigned char block[64]) noexcept;

// Writes the digest as 32 lower-case hex digits and a NUL into output.
void MD5DigestToHex(const unsigned char digest[16], char output[33]) noexcept;
