// The byte format of bit strings as plain functions over bytes (no Value, nothing
// raised); the bit numbering and the counting also serve the $ZBIT functions' format: a signed 32-bit little-endian count c, then the data. c >= 0: plain, exactly
// ceil(c/8) data bytes; c < 0: the data of -c bits run-length coded. Bit n (1-based) is
// data byte (n-1)/8, mask 1 << (n-1)%8. The built-in functions read and write them;
// the journal undo sets a bit of a plain one back.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace kovra {

inline constexpr int32_t kBitMaxCount = 262104;
inline constexpr std::size_t kBitHeaderBytes = 4;

// Data bytes for a count of bits, 0 <= count <= kBitMaxCount.
constexpr std::size_t rt_bit_bytes(int32_t count) { return (static_cast<std::size_t>(count) + 7) / 8; }

// The count a value of at least 4 bytes starts with.
inline int32_t rt_bit_read_count(const unsigned char* bytes) {
  int32_t count;
  std::memcpy(&count, bytes, sizeof count);
  return count;
}
inline void rt_bit_write_count(unsigned char* bytes, int32_t count) { std::memcpy(bytes, &count, sizeof count); }

// |count| within the limit, tested without negating (-2147483648 has no negation).
constexpr bool rt_bit_count_in_range(int32_t count) { return count >= -kBitMaxCount && count <= kBitMaxCount; }

// The bits of a plain bit string of these bytes, or -1 when they are not one.
inline int32_t rt_bit_plain_count(const unsigned char* bytes, std::size_t length) {
  if (length < kBitHeaderBytes) return -1;
  const int32_t count = rt_bit_read_count(bytes);
  if (count < 0 || count > kBitMaxCount || length != kBitHeaderBytes + rt_bit_bytes(count)) return -1;
  return count;
}

inline bool rt_bit_get(const unsigned char* data, int32_t n) {
  return (data[(n - 1) / 8] >> ((n - 1) % 8) & 1) != 0;
}
inline void rt_bit_put(unsigned char* data, int32_t n, bool bit) {
  const unsigned char mask = static_cast<unsigned char>(1u << ((n - 1) % 8));
  if (bit)
    data[(n - 1) / 8] |= mask;
  else
    data[(n - 1) / 8] &= static_cast<unsigned char>(~mask);
}

// The 1 bits among the first `bits` bits of the data.
inline int32_t rt_bit_ones(const unsigned char* data, int32_t bits) {
  int32_t count = 0;
  const int32_t whole = bits / 8;
  for (int32_t i = 0; i < whole; ++i) count += std::popcount(static_cast<unsigned>(data[i]));
  if (bits % 8 != 0) count += std::popcount(static_cast<unsigned>(data[whole] & ((1u << (bits % 8)) - 1)));
  return count;
}

// Clears the bits of the last data byte beyond `count`.
inline void rt_bit_clear_spare(unsigned char* data, int32_t count) {
  if (count % 8 != 0) data[count / 8] &= static_cast<unsigned char>((1u << (count % 8)) - 1);
}

}  // namespace kovra
