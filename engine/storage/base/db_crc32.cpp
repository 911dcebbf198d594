#include "engine/storage/base/db_crc32.h"

#include <array>

namespace kovra {

namespace {

constexpr uint32_t kPolynomial = 0xEDB88320;  // 0x04C11DB7 reflected

constexpr std::array<uint32_t, 256> make_table() {
  std::array<uint32_t, 256> table{};
  for (uint32_t n = 0; n < 256; ++n) {
    uint32_t c = n;
    for (int bit = 0; bit < 8; ++bit) c = (c & 1) != 0 ? kPolynomial ^ (c >> 1) : c >> 1;
    table[n] = c;
  }
  return table;
}

constexpr std::array<uint32_t, 256> kTable = make_table();

}  // namespace

uint32_t rt_crc32(const void* data, std::size_t length, uint32_t seed) {
  // The register starts and ends complemented, so a seed of 0 is the initial all-ones.
  uint32_t c = ~seed;
  const auto* p = static_cast<const uint8_t*>(data);
  for (std::size_t i = 0; i < length; ++i) c = kTable[(c ^ p[i]) & 0xFF] ^ (c >> 8);
  return ~c;
}

}  // namespace kovra
