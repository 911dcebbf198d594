#include "engine/functions/kvr_f_search.h"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "engine/functions/rt_func_byte_mask.h"
#include "engine/functions/rt_func_string.h"

namespace kovra {

namespace {

// Whether n bytes at a and b are the same: eight at a time, then one at a time, in line
// (no call, so the search keeps its values in registers).
bool same_bytes(const char* a, const char* b, std::size_t n) {
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    uint64_t x;
    uint64_t y;
    std::memcpy(&x, a + i, 8);
    std::memcpy(&y, b + i, 8);
    if (x != y) return false;
  }
  for (; i < n; ++i)
    if (a[i] != b[i]) return false;
  return true;
}

}  // namespace

std::ptrdiff_t kvr_f_search(const char* text, std::size_t length, const char* pattern, std::size_t pattern_length) {
  if (length == 0 || pattern_length == 0 || pattern_length > length) return -1;
  // A candidate is a place where the pattern still fits and both its first and its last
  // byte match: the places of a block of 16 are compared with those two bytes at once.
  const std::size_t places = length - pattern_length + 1;
  const char* const ends = text + pattern_length - 1;
  const std::size_t middle = pattern_length > 2 ? pattern_length - 2 : 0;
  for (std::size_t block = 0; block < places; block += kByteBlock) {
    uint32_t mask = rt_func_byte_mask(text, places, block, pattern[0]);
    if (mask == 0) continue;
    mask &= rt_func_byte_mask(ends, places, block, pattern[pattern_length - 1]);
    for (; mask != 0; mask &= mask - 1) {
      const std::size_t at = block + std::size_t(std::countr_zero(mask));
      if (same_bytes(text + at + 1, pattern + 1, middle)) return std::ptrdiff_t(at);
    }
  }
  return -1;
}

namespace {

// $FIND of any arguments, out of line.
[[gnu::noinline]] const Value* find_any(const Value* s, const Value* t, const Value* start) {
  int64_t from = 1;
  if (start != nullptr) from = std::max<int64_t>(1, rt_func_int_arg(start));
  // Numbers are formatted into these, never pushed.
  char text_number[kNumberTextSize];
  char pattern_number[kNumberTextSize];
  const std::string_view text = rt_var_text_of(s, text_number);
  const std::string_view pattern = rt_var_text_of(t, pattern_number);
  int64_t found = 0;
  if (text.empty()) {
    found = 0;
  } else if (pattern.empty()) {
    found = from;
  } else if (from <= int64_t(text.size())) {
    const std::size_t offset = std::size_t(from - 1);
    const std::ptrdiff_t k = kvr_f_search(text.data() + offset, text.size() - offset, pattern.data(), pattern.size());
    if (k >= 0) found = from + k + int64_t(pattern.size());
  }
  return rt_var_push_int(int32_t(found));
}

}  // namespace

const Value* kvr_f_find(const Value* s, const Value* t, const Value* start) {
  // The commonest form, a string searched for another from its start, with no frame.
  if (start == nullptr && rt_var_is_string(s) && rt_var_is_string(t) && rt_var_string_length(t) != 0) {
    const std::ptrdiff_t k =
        kvr_f_search(rt_var_string_bytes(s), rt_var_string_length(s), rt_var_string_bytes(t), rt_var_string_length(t));
    return rt_var_push_int(k < 0 ? 0 : int32_t(k + 1 + std::ptrdiff_t(rt_var_string_length(t))));
  }
  return find_any(s, t, start);
}

}  // namespace kovra
