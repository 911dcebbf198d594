// The copy of a record's fields: most of them (names, keys, short values) are a few bytes,
// copied in line.
#pragma once

#include <cstddef>
#include <cstring>

namespace kovra {

// Two copies of `size` bytes, the first from the field's start and the second ending at
// its end (they overlap when the field is shorter than both): a field of `size` to
// 2 * `size` bytes copied with no call.
template <size_t size>
[[gnu::always_inline]] inline void journal_copy_ends(unsigned char* p, const unsigned char* from, size_t n) {
  unsigned char head[size], tail[size];
  std::memcpy(head, from, size);
  std::memcpy(tail, from + n - size, size);
  std::memcpy(p, head, size);
  std::memcpy(p + n - size, tail, size);
}

// Copies `n` bytes to `p` and returns their end.
[[gnu::always_inline]] inline unsigned char* journal_put_bytes(unsigned char* p, const void* bytes, size_t n) {
  const auto* from = static_cast<const unsigned char*>(bytes);
  if (n > 32)
    std::memcpy(p, from, n);
  else if (n >= 16)
    journal_copy_ends<16>(p, from, n);
  else if (n >= 8)
    journal_copy_ends<8>(p, from, n);
  else if (n >= 4)
    journal_copy_ends<4>(p, from, n);
  else if (n != 0)
    p[0] = from[0], p[n / 2] = from[n / 2], p[n - 1] = from[n - 1];
  return p + n;
}

}  // namespace kovra
