// CRC-32 of IEEE 802.3, the reflected form zlib computes: data blocks, routine objects
// and backup files all check their bytes with it.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kovra {

// The CRC-32 of the bytes, continuing from `seed`, the CRC of the bytes before them (0
// for none): rt_crc32(b, m, rt_crc32(a, n)) is the CRC of a followed by b.
// Runs of 128 bytes and more go through carry-less multiplication where the processor
// has it (runs of 512 and more 256 bytes a step in 512-bit registers where it has
// VPCLMULQDQ), else (and shorter runs) through the tables.
uint32_t rt_crc32(const void* data, std::size_t length, uint32_t seed = 0);

// The raw table step over the bytes from register `r`, without the initial and final
// inversions: backup files carry this checksum, started at 0.
inline uint32_t rt_crc32_update(const void* data, std::size_t length, uint32_t r) {
  return ~rt_crc32(data, length, ~r);
}

}  // namespace kovra
