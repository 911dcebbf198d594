/*
 * Reads a byte range out of a string and builds the new value when such a range is replaced.
 * Reading takes a direct path for a string with two int32 positions and otherwise converts its
 * arguments in extract_any. For replacing, rt_func_extract_range turns 1-based positions into a
 * 0-based start and a count, which rt_func_extract_set then applies; when the range function
 * returns false, its outputs are not set.
 */
#include "engine/functions/rt_func_extract.h"

#include <algorithm>
#include <string>
#include <string_view>

#include "engine/functions/rt_func_string.h"

namespace kovra {

namespace {

constexpr const char* kModule = "rt_func_extract";
constexpr int kTooLongLine = 120;

// $EXTRACT of any arguments, out of line.
[[gnu::noinline]] const Value* extract_any(const Value* s, const Value* m, const Value* n) {
  const int64_t first = m ? rt_func_int_arg(m) : 1;
  const int64_t last = n ? rt_func_int_arg(n) : first;
  const std::string_view text = rt_func_text_arg(s);
  // The start is raised to 1 only when an end is given: positions 0 and 3 give bytes 1 to 3, while
  // position 0 alone gives the empty string.
  const int64_t from = n ? std::max<int64_t>(first, 1) : first;
  const int64_t to = std::min<int64_t>(last, int64_t(text.size()));
  if (from < 1 || from > to) return rt_var_push_bytes(0, nullptr);
  return rt_var_push_bytes(std::size_t(to - from + 1), text.data() + from - 1);
}

}  // namespace

const Value* rt_func_extract_get(const Value* s, const Value* m, const Value* n) {
  // The commonest form, a string from one int32 position to another, with no frame.
  if (m != nullptr && n != nullptr && rt_var_is_string(s) && rt_var_kind(m) == vk_int32 && rt_var_kind(n) == vk_int32) {
    // 64-bit positions keep to - from + 1 from overflowing, even for extreme int32 arguments.
    const int64_t from = std::max<int64_t>(rt_var_int32(m), 1);
    const int64_t to = std::min<int64_t>(rt_var_int32(n), int64_t(rt_var_string_length(s)));
    if (from > to) return rt_var_push_bytes(0, nullptr);
    return rt_var_push_bytes(std::size_t(to - from + 1), rt_var_string_bytes(s) + from - 1);
  }
  return extract_any(s, m, n);
}

bool rt_func_extract_range(const Value* m, const Value* n, int64_t* start, int64_t* count) {
  if (m == nullptr) {
    *start = 0;
    *count = 1;
    return true;
  }
  int64_t first = rt_func_int_arg(m);
  if (n == nullptr) {
    if (first < 1) return false;
    *start = first - 1;
    *count = 1;
    return true;
  }
  // Positions -2 and 3 become start 0 and count 3.
  first = std::max<int64_t>(first, 1);
  const int64_t last = rt_func_int_arg(n);
  if (last < first) return false;
  *start = first - 1;
  *count = last - first + 1;
  return true;
}

const Value* rt_func_extract_set(const Value* old, int64_t start, int64_t count, const Value* text) {
  const std::string_view o = rt_func_text_arg(old);
  const std::string_view v = rt_func_text_arg(text);
  const auto length = int64_t(o.size());
  std::string result;
  if (start < length) {
    // The count is cut to what the old value has. With "abcdef", start 2, count 3 and "XY", the
    // result is "abXYf".
    const int64_t replaced = std::min(count, length - start);
    rt_func_check_length(std::size_t(length - replaced) + v.size(), kModule, kTooLongLine);
    result.reserve(std::size_t(length - replaced) + v.size());
    result.append(o.substr(0, std::size_t(start)));
    result.append(v);
    result.append(o.substr(std::size_t(start + replaced)));
  } else {
    // A huge start is capped at one past the limit, still enough to fail the check, which has to
    // come before memory for the padding is reserved.
    rt_func_check_length(std::size_t(std::min<int64_t>(start, kMaxStringLength + 1)) + v.size(), kModule, kTooLongLine);
    result.reserve(std::size_t(start) + v.size());
    result.append(o);
    result.append(std::size_t(start - length), ' ');
    result.append(v);
  }
  return rt_var_push_bytes(result.size(), result.data());
}

}  // namespace kovra
