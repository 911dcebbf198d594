/*
 * Computes a 16-byte digest over data that may arrive in pieces of any size. The context carries
 * four chaining words, the count of bits so far and the bytes of an unfinished block; md5_update
 * runs whole blocks through md5_block and keeps the remainder. A caller goes through md5_init,
 * md5_update as often as needed, then md5_final, which pads by calling md5_update itself and so
 * leaves the context changed.
 */
#include "engine/storage/base/db_md5.h"

#include <algorithm>
#include <bit>
#include <cstring>

namespace kovra {
namespace {

// floor(abs(sin(i + 1)) * 2^32)
constexpr uint32_t kSine[64] = {
    0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613,
    0xfd469501, 0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193,
    0xa679438e, 0x49b40821, 0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d,
    0x02441453, 0xd8a1e681, 0xe7d3fbc8, 0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed,
    0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a, 0xfffa3942, 0x8771f681, 0x6d9d6122,
    0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70, 0x289b7ec6, 0xeaa127fa,
    0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665, 0xf4292244,
    0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
    0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb,
    0xeb86d391};

// Rotation amounts of the four rounds, each repeating its four values.
constexpr int kShift[4][4] = {{7, 12, 17, 22}, {5, 9, 14, 20}, {4, 11, 16, 23}, {6, 10, 15, 21}};

void md5_block(uint32_t state[4], const uint8_t block[64]) {
  uint32_t words[16];
  for (int i = 0; i < 16; ++i) {
    // Words are put together byte by byte, lowest first, so the digest is the same on hosts of
    // either byte order and the block needs no alignment.
    words[i] = uint32_t(block[4 * i]) | uint32_t(block[4 * i + 1]) << 8 |
               uint32_t(block[4 * i + 2]) << 16 | uint32_t(block[4 * i + 3]) << 24;
  }
  uint32_t a = state[0];
  uint32_t b = state[1];
  uint32_t c = state[2];
  uint32_t d = state[3];
  for (int i = 0; i < 64; ++i) {
    const int round = i / 16;
    uint32_t f;
    int word;
    switch (round) {
      case 0:
        f = (b & c) | (~b & d);
        word = i;
        break;
      case 1:
        f = (d & b) | (~d & c);
        // The round still reads each of the 16 words once, in another order: i = 16, 17, 18 give
        // words 1, 6, 11.
        word = (5 * i + 1) % 16;
        break;
      case 2:
        f = b ^ c ^ d;
        word = (3 * i + 5) % 16;
        break;
      default:
        f = c ^ (b | ~d);
        word = (7 * i) % 16;
        break;
    }
    const uint32_t rotated = std::rotl(a + f + kSine[i] + words[word], kShift[round][i % 4]);
    a = d;
    d = c;
    c = b;
    b += rotated;
  }
  state[0] += a;
  state[1] += b;
  state[2] += c;
  state[3] += d;
}

}  // namespace

void md5_init(Md5Context& context) {
  context.bit_count = 0;
  context.state[0] = 0x67452301;
  context.state[1] = 0xefcdab89;
  context.state[2] = 0x98badcfe;
  context.state[3] = 0x10325476;
  std::memset(context.buffer, 0, sizeof context.buffer);
}

void md5_update(Md5Context& context, const void* data, size_t length) {
  if (length == 0) return;
  const auto* in = static_cast<const uint8_t*>(data);
  // The bit count doubles as the fill level of the buffer: 70 bytes are 560 bits, so 6 are
  // waiting. It must be read before the new length is added.
  size_t used = size_t(context.bit_count / 8 % 64);
  context.bit_count += uint64_t(length) * 8;

  if (used > 0) {
    const size_t take = std::min(length, 64 - used);
    std::memcpy(context.buffer + used, in, take);
    in += take;
    length -= take;
    if (used + take < 64) return;
    md5_block(context.state, context.buffer);
  }
  for (; length >= 64; in += 64, length -= 64) md5_block(context.state, in);
  if (length > 0) std::memcpy(context.buffer, in, length);
}

void md5_final(Md5Context& context, uint8_t digest[16]) {
  uint8_t bit_count[8];
  // Taken before the padding, because md5_update counts the padding bytes too.
  for (int i = 0; i < 8; ++i) bit_count[i] = uint8_t(context.bit_count >> (8 * i));

  // A 0x80 byte, then zeros up to 56 bytes modulo 64, then the bit count.
  static constexpr uint8_t kPadding[64] = {0x80};
  const size_t used = size_t(context.bit_count / 8 % 64);
  // Leaves room for the 8 count bytes: with 10 bytes used it adds 46, with 60 used it adds 60 and
  // spills into a second block. The length runs from 1 to 64, so it stays within kPadding.
  md5_update(context, kPadding, used < 56 ? 56 - used : 120 - used);
  md5_update(context, bit_count, sizeof bit_count);

  for (int i = 0; i < 4; ++i) {
    for (int j = 0; j < 4; ++j) digest[4 * i + j] = uint8_t(context.state[i] >> (8 * j));
  }
}

}  // namespace kovra
