#include "engine/functions/rt_func_justify.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "engine/functions/rt_func_string.h"

namespace kovra {

namespace {

constexpr const char* kModule = "rt_func_justify";
constexpr int kWidthLine = 180;
constexpr int kDecimalsLine = 170;

// The value in fixed-point notation, within 32767 bytes.
std::string fixed_point(const Value* value, int32_t decimals) {
  // The decimals alone, with their point, must leave room for a digit.
  rt_func_check_length(std::size_t(decimals) + 2, kModule, kDecimalsLine);
  const StringStackMark mark;
  const double x = rt_var_double(rt_var_double_of(value));
  const int n = std::snprintf(nullptr, 0, "%.*f", int(decimals), x);
  rt_func_check_length(std::size_t(std::max(n, 0)), kModule, kDecimalsLine);
  std::string text(std::size_t(n) + 1, '\0');
  std::snprintf(text.data(), text.size(), "%.*f", int(decimals), x);
  text.pop_back();
  return text;
}

// The text right-justified in `width` bytes, as it is when it is that long already. Short
// texts and paddings move in line (rt_var_move_bytes), never through a library call.
const Value* justified(std::string_view text, int32_t width) {
  if (width <= int32_t(text.size())) return rt_var_push_bytes(text.size(), text.data());
  rt_func_check_length(std::size_t(width), kModule, kWidthLine);
  Value* result = rt_var_alloc_string(std::size_t(width));
  char* bytes = rt_var_string_bytes(result);
  const std::size_t pad = std::size_t(width) - text.size();
  static constexpr char kBlanks[] = "                                ";
  if (pad < sizeof kBlanks) {
    rt_var_move_bytes(bytes, kBlanks, pad);
  } else {
    std::fill_n(bytes, pad, ' ');
  }
  rt_var_move_bytes(bytes + pad, text.data(), text.size());
  return result;
}

// $JUSTIFY with decimals, out of line: its text's frame stays off the plain form.
[[gnu::noinline]] const Value* justified_fixed_point(const Value* value, int32_t width, const Value* decimals) {
  return justified(fixed_point(value, std::max(rt_func_int_arg(decimals), 0)), width);
}

}  // namespace

const Value* rt_func_justify_format(const Value* value, const Value* width_value, const Value* decimals) {
  const int32_t width = rt_func_int_arg(width_value);
  if (decimals) return justified_fixed_point(value, width, decimals);
  char number[kNumberTextSize];
  return justified(rt_var_text_of(value, number), width);
}

}  // namespace kovra
