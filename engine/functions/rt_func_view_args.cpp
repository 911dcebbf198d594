/*
 * Converts $VIEW arguments to plain C++ values and raises FUNCTION under the module name the area
 * gave. The conversions index the span without a bounds check, so the count must be known before
 * they are called.
 */
#include "engine/functions/rt_func_view_args.h"

#include "engine/core/rt_error.h"

namespace kovra {

void ViewArgs::expect(std::size_t low, std::size_t high, int line) const {
  if (count() < low || count() > high) fail(line);
}

void ViewArgs::fail(int line) const { rt_raise_kind(ek_function, module_, line); }

int32_t ViewArgs::integer(std::size_t i) const {
  const StringStackMark mark;
  return rt_var_int32(rt_var_int_of(args_[i]));
}

int64_t ViewArgs::integer64(std::size_t i) const {
  const StringStackMark mark;
  return rt_var_integer(rt_var_int64_of(args_[i]));
}

// The string is copied out before the mark goes; a view could point at a text that is no longer on
// the stack.
std::string ViewArgs::text(std::size_t i) const {
  const StringStackMark mark;
  return std::string(rt_var_string_view(rt_var_string_of(args_[i])));
}

const Value* rt_func_view_text_result(std::string_view text) { return rt_var_push_bytes(text.size(), text.data()); }

const Value* rt_func_view_empty() { return rt_var_push_cstr(""); }

}  // namespace kovra
