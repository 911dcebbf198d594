#include "engine/functions/kvr_f_search.h"

#include <algorithm>
#include <cstring>
#include <string_view>

#include "engine/functions/rt_func_string.h"

namespace kovra {

std::ptrdiff_t kvr_f_search(const char* text, std::size_t length, const char* pattern, std::size_t pattern_length) {
  if (length == 0 || pattern_length == 0 || pattern_length > length) return -1;
  const char* const end = text + length;
  // A candidate is where the first byte matches and the whole pattern still fits.
  const char* const last = end - pattern_length;
  for (const char* at = text; at <= last;) {
    const void* hit = std::memchr(at, static_cast<unsigned char>(pattern[0]), std::size_t(last - at) + 1);
    if (hit == nullptr) return -1;
    const char* candidate = static_cast<const char*>(hit);
    if (std::memcmp(candidate + 1, pattern + 1, pattern_length - 1) == 0) return candidate - text;
    at = candidate + 1;
  }
  return -1;
}

const Value* kvr_f_find(const Value* s, const Value* t, const Value* start) {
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

}  // namespace kovra
