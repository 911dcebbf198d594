// Sixteen bytes of a text compared with one byte at once: the string functions walk a
// text a block at a time (the pieces of a one-byte delimiter, the bytes $TRANSLATE
// changes) instead of a byte at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <algorithm>
#include <cstring>

#include "engine/core/rt_var.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace kovra {

inline constexpr std::size_t kByteBlock = 16;

// Bit i set when byte i of the block at `at` equals `byte`, for the bytes of the block
// that lie in the text of n bytes (at most 16 from `at`); nothing past the text is read.
inline uint32_t rt_func_byte_mask(const char* text, std::size_t n, std::size_t at, char byte) {
  const std::size_t count = std::min(kByteBlock, n - at);
#if defined(__SSE2__)
  const auto mask_of = [byte](const char* bytes) {
    const __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes));
    return static_cast<uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(block, _mm_set1_epi8(byte))));
  };
  if (count == kByteBlock) return mask_of(text + at);
  // A short last block: the text's last 16 bytes when it has them, else a copy, moved
  // in line.
  if (n >= kByteBlock) return mask_of(text + n - kByteBlock) >> (kByteBlock - count);
  char copy[kByteBlock] = {};
  rt_var_move_bytes(copy, text + at, count);
  return mask_of(copy) & ((1u << count) - 1);
#else
  uint32_t mask = 0;
  for (std::size_t i = 0; i < count; ++i) mask |= uint32_t(text[at + i] == byte) << i;
  return mask;
#endif
}

}  // namespace kovra
