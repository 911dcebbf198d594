#include "engine/storage/base/db_crc32.h"

#include <array>
#include <bit>
#include <cstring>

namespace kovra {

namespace {

constexpr uint32_t kPolynomial = 0xEDB88320;  // 0x04C11DB7 reflected
constexpr int kSlices = 8;

// Table 0 is the CRC of each byte value; table k advances table k-1 by one more zero
// byte, so that eight bytes are folded in with eight look-ups and no carried chain.
constexpr std::array<std::array<uint32_t, 256>, kSlices> make_tables() {
  std::array<std::array<uint32_t, 256>, kSlices> tables{};
  for (uint32_t n = 0; n < 256; ++n) {
    uint32_t c = n;
    for (int bit = 0; bit < 8; ++bit) c = (c & 1) != 0 ? kPolynomial ^ (c >> 1) : c >> 1;
    tables[0][n] = c;
  }
  for (int k = 1; k < kSlices; ++k)
    for (uint32_t n = 0; n < 256; ++n) tables[k][n] = tables[0][tables[k - 1][n] & 0xFF] ^ (tables[k - 1][n] >> 8);
  return tables;
}

constexpr std::array<std::array<uint32_t, 256>, kSlices> kTables = make_tables();

uint32_t fold_byte(uint32_t c, uint8_t byte) { return kTables[0][(c ^ byte) & 0xFF] ^ (c >> 8); }

// Eight bytes, read as two little-endian words.
uint32_t fold_eight(uint32_t c, const uint8_t* p) {
  uint32_t low;
  uint32_t high;
  std::memcpy(&low, p, 4);
  std::memcpy(&high, p + 4, 4);
  if constexpr (std::endian::native == std::endian::big) {
    low = __builtin_bswap32(low);
    high = __builtin_bswap32(high);
  }
  low ^= c;
  return kTables[7][low & 0xFF] ^ kTables[6][(low >> 8) & 0xFF] ^ kTables[5][(low >> 16) & 0xFF] ^
         kTables[4][low >> 24] ^ kTables[3][high & 0xFF] ^ kTables[2][(high >> 8) & 0xFF] ^
         kTables[1][(high >> 16) & 0xFF] ^ kTables[0][high >> 24];
}

}  // namespace

uint32_t rt_crc32(const void* data, std::size_t length, uint32_t seed) {
  // The register starts and ends complemented, so a seed of 0 is the initial all-ones.
  uint32_t c = ~seed;
  const auto* p = static_cast<const uint8_t*>(data);
  for (; length >= kSlices; p += kSlices, length -= kSlices) c = fold_eight(c, p);
  for (; length > 0; ++p, --length) c = fold_byte(c, *p);
  return ~c;
}

}  // namespace kovra
