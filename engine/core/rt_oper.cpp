#include "engine/core/rt_oper.h"

#include <cstring>
#include <string_view>

#include "engine/core/rt_compare.h"
#include "engine/core/rt_error.h"
#include "engine/core/rt_math.h"
#include "engine/core/rt_var.h"

namespace kovra {

namespace {

// The numeric interpretation; a fault left pending by the parse is raised here, so it
// never leaks into a later operation.
const Value* numeric(const Value* v) {
  if (!rt_var_is_string(v)) return v;
  const Value* n = v;
  rt_var_to_number(v, &n, nm_numeric);
  rt_math_check();
  return n;
}

const Value* boolean(bool b) { return rt_var_push_int(b ? 1 : 0); }

int compare_numbers(const Value* left, const Value* right) {
  if (rt_var_kind(left) == vk_int32 && rt_var_kind(right) == vk_int32) {
    const int32_t a = rt_var_int32(left);
    const int32_t b = rt_var_int32(right);
    return (a > b) - (a < b);
  }
  return rt_compare_collate(numeric(left), numeric(right));
}

// Byte order of the texts, unsigned, the shorter of two equal beginnings first.
int compare_texts(const Value* left, const Value* right) {
  const std::string_view a = rt_var_string_view(rt_var_string_of(left));
  const std::string_view b = rt_var_string_view(rt_var_string_of(right));
  return a.compare(b);
}

}  // namespace

bool rt_oper_truth(const Value* v) {
  if (rt_var_kind(v) == vk_int32) return rt_var_int32(v) != 0;
  const Value* n = numeric(v);
  switch (rt_var_kind(n)) {
    case vk_int32:
      return rt_var_int32(n) != 0;
    case vk_int64:
      return rt_var_int64(n) != 0;
    case vk_double:
      return rt_var_double(n) != 0;
    default:
      return false;
  }
}

const Value* rt_oper_greater(const Value* left, const Value* right) {
  return boolean(compare_numbers(left, right) > 0);
}

const Value* rt_oper_less(const Value* left, const Value* right) { return boolean(compare_numbers(left, right) < 0); }

const Value* rt_oper_and(const Value* left, const Value* right) {
  return boolean(rt_oper_truth(left) && rt_oper_truth(right));
}

const Value* rt_oper_or(const Value* left, const Value* right) {
  return boolean(rt_oper_truth(left) || rt_oper_truth(right));
}

const Value* rt_oper_xor(const Value* left, const Value* right) {
  return boolean(rt_oper_truth(left) != rt_oper_truth(right));
}

const Value* rt_oper_equal(const Value* left, const Value* right) {
  return boolean(rt_compare_collate(left, right) == 0);
}

const Value* rt_oper_contains(const Value* left, const Value* right) {
  const std::string_view text = rt_var_string_view(rt_var_string_of(left));
  const std::string_view part = rt_var_string_view(rt_var_string_of(right));
  return boolean(text.find(part) != std::string_view::npos);
}

const Value* rt_oper_follows(const Value* left, const Value* right) { return boolean(compare_texts(left, right) > 0); }

const Value* rt_oper_follows_or_equal(const Value* left, const Value* right) {
  return boolean(compare_texts(left, right) >= 0);
}

const Value* rt_oper_sorts_after(const Value* left, const Value* right) {
  return boolean(rt_compare_collate(left, right) > 0);
}

const Value* rt_oper_sorts_after_or_equal(const Value* left, const Value* right) {
  return boolean(rt_compare_collate(left, right) >= 0);
}

namespace {

// A string's end is the StringStack's top: the value was the last one pushed.
bool ends_at_top(const Value* v) { return rt_var_raw(v) + 2 + rt_var_string_length(v) == g_string_stack.top; }

// The left operand, a string pushed as a temporary, lengthened by the right one's text
// in place: when the right operand lies just behind it (pushed next), its bytes are moved
// down over its header; when the left one ends at the top, the text is appended there.
// Null when the left operand is no such temporary.
const Value* append_to_temporary(const Value* left, const Value* right, std::string_view b) {
  if (!rt_var_is_string(left) || rt_var_raw(left) < g_string_stack.base || rt_var_raw(left) >= g_string_stack.top)
    return nullptr;
  unsigned char* at = rt_var_raw(const_cast<Value*>(left));
  const std::size_t a = rt_var_string_length(left);
  if (rt_var_is_string(right) && rt_var_raw(right) == at + 2 + a && ends_at_top(right)) {
    rt_var_move_bytes(at + 2 + a, b.data(), b.size());
    rt_var_stack_restore(at + 2 + a + b.size());
  } else if (ends_at_top(left)) {
    rt_var_move_bytes(rt_var_reserve(b.size()), b.data(), b.size());
  } else {
    return nullptr;
  }
  const auto header = static_cast<uint16_t>(a + b.size());
  std::memcpy(at, &header, sizeof header);
  return left;
}

}  // namespace

const Value* rt_func_concat_strings(const Value* left, const Value* right) {
  // Numbers are formatted straight into the joined string, never pushed on their own.
  char left_number[kNumberTextSize];
  char right_number[kNumberTextSize];
  const std::string_view a = rt_var_text_of(left, left_number);
  const std::string_view b = rt_var_text_of(right, right_number);
  if (a.size() + b.size() > kMaxStringLength) rt_raise_kind(ek_maxstring, "rt_oper", 104);
  if (const Value* joined = append_to_temporary(left, right, b)) return joined;
  Value* joined = rt_var_alloc_string(a.size() + b.size());
  rt_var_move_bytes(rt_var_string_bytes(joined), a.data(), a.size());
  rt_var_move_bytes(rt_var_string_bytes(joined) + a.size(), b.data(), b.size());
  return joined;
}

}  // namespace kovra
