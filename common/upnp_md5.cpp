/*
 * Computes MD5 digests over input that may arrive in pieces of any length. A caller runs MD5Init,
 * then MD5Update as often as needed, then MD5Final; the context carries the chaining state, the
 * bit count and the unfinished block between calls. MD5Update passes each full 64-byte block to
 * MD5Transform, and MD5Final sends its padding and length through the same path. MD5DigestToHex
 * works on the finished digest alone.
 */
#include "upnp_md5.h"

#include <cstring>

namespace {

// Per-round shift amounts and the additive constants, the integer part of
// 2^32 * |sin(i + 1)| for i = 0..63.
const uint32_t kShift[64] = {
    7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22,
    5, 9,  14, 20, 5, 9,  14, 20, 5, 9,  14, 20, 5, 9,  14, 20,
    4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23,
    6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21,
};

const uint32_t kSine[64] = {
    0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
    0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
    0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
    0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
    0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
    0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
    0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
    0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391,
};

// n must stay within 1 to 31, since a shift by 32 is undefined; kShift holds 4 to 23.
uint32_t rotate_left(uint32_t x, uint32_t n) { return (x << n) | (x >> (32 - n)); }

// MD5 is little-endian throughout; bytes are assembled one by one so the
// big-endian target computes the same digest.
uint32_t load_little_endian(const unsigned char *bytes) {
  return static_cast<uint32_t>(bytes[0]) | (static_cast<uint32_t>(bytes[1]) << 8) |
         (static_cast<uint32_t>(bytes[2]) << 16) | (static_cast<uint32_t>(bytes[3]) << 24);
}

void store_little_endian(uint32_t word, unsigned char *bytes) {
  bytes[0] = static_cast<unsigned char>(word);
  bytes[1] = static_cast<unsigned char>(word >> 8);
  bytes[2] = static_cast<unsigned char>(word >> 16);
  bytes[3] = static_cast<unsigned char>(word >> 24);
}

// Clears memory in a way the compiler may not drop as a dead store: the
// context held the tail of a password hash.
void wipe(void *memory, size_t size) {
  volatile unsigned char *bytes = static_cast<volatile unsigned char *>(memory);
  while (size--) *bytes++ = 0;
}

}  // namespace

void MD5Init(MD5_CTX *context) noexcept {
  context->count[0] = 0;
  context->count[1] = 0;
  context->state[0] = 0x67452301;
  context->state[1] = 0xefcdab89;
  context->state[2] = 0x98badcfe;
  context->state[3] = 0x10325476;
}

void MD5Update(MD5_CTX *context, const unsigned char *input, uint32_t count) noexcept {
  if (count == 0) return;
  // The bit count also gives the fill of the buffer: 80 bits are 10 bytes, so the next byte goes
  // to index 10.
  uint32_t index = (context->count[0] >> 3) & 0x3F;
  uint32_t low = context->count[0] + (count << 3);
  // An unsigned sum smaller than its old value has wrapped, so a carry goes to the high word. The
  // three bits that count << 3 drops are added there below.
  if (low < context->count[0]) ++context->count[1];
  context->count[0] = low;
  context->count[1] += count >> 29;

  uint32_t room = 64 - index;
  uint32_t i = 0;
  if (count >= room) {
    std::memcpy(context->buffer + index, input, room);
    MD5Transform(context->state, context->buffer);
    // Further full blocks are hashed straight from the input. With index 10 and count 100, 54
    // bytes complete the buffer and the other 46 are kept for later.
    for (i = room; i + 63 < count; i += 64) MD5Transform(context->state, input + i);
    index = 0;
  }
  std::memcpy(context->buffer + index, input + i, count - i);
}

void MD5Final(unsigned char digest[16], MD5_CTX *context) noexcept {
  unsigned char bits[8];
  // The length is saved before padding, because MD5Update counts the padding bytes too.
  store_little_endian(context->count[0], bits);
  store_little_endian(context->count[1], bits + 4);
  // Pad to 56 bytes modulo 64 with 0x80 and zeros, then append the length.
  static const unsigned char kPadding[64] = {0x80};
  uint32_t index = (context->count[0] >> 3) & 0x3F;
  // The pad is 1 to 64 bytes, so the 0x80 marker always fits: index 55 gives 1, 56 gives 64, and
  // 60 gives 60, running into another block.
  uint32_t pad = index < 56 ? 56 - index : 120 - index;
  MD5Update(context, kPadding, pad);
  // These 8 bytes complete the block, which triggers the last transform before the state is read.
  MD5Update(context, bits, 8);
  for (int i = 0; i < 4; ++i) store_little_endian(context->state[i], digest + 4 * i);
  wipe(context, sizeof *context);
}

void MD5Transform(uint32_t state[4], const unsigned char block[64]) noexcept {
  uint32_t x[16];
  for (int i = 0; i < 16; ++i) x[i] = load_little_endian(block + 4 * i);
  uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
  for (uint32_t i = 0; i < 64; ++i) {
    uint32_t f, g;
    if (i < 16) {
      f = (b & c) | (~b & d);
      // g picks the message word; each group of 16 steps uses every word once, in its own order.
      // Step 17, for example, takes (5 * 17 + 1) % 16 = 6.
      g = i;
    } else if (i < 32) {
      f = (b & d) | (c & ~d);
      g = (5 * i + 1) % 16;
    } else if (i < 48) {
      f = b ^ c ^ d;
      g = (3 * i + 5) % 16;
    } else {
      f = c ^ (b | ~d);
      g = (7 * i) % 16;
    }
    // Computed before the registers move, as it needs the old a and the f of this step.
    uint32_t rotated = rotate_left(a + f + kSine[i] + x[g], kShift[i]);
    a = d;
    d = c;
    c = b;
    b += rotated;
  }
  // Adding to the previous state, not replacing it, chains the blocks together.
  state[0] += a;
  state[1] += b;
  state[2] += c;
  state[3] += d;
  wipe(x, sizeof x);
}

void MD5DigestToHex(const unsigned char digest[16], char output[33]) noexcept {
  static const char kDigits[] = "0123456789abcdef";
  for (int i = 0; i < 16; ++i) {
    // High half first: byte 0x3f becomes "3f".
    output[2 * i] = kDigits[digest[i] >> 4];
    output[2 * i + 1] = kDigits[digest[i] & 0x0F];
  }
  output[32] = '\0';
}
