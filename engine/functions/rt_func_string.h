// The small string functions: $ASCII, $CHAR, $LENGTH, $REVERSE, $TRANSLATE, and the
// shared pieces of the others (argument conversions, the delimiter search, the length
// limit of a result).
#pragma once

#include <cstddef>
#include <string_view>

#include "engine/core/rt_var.h"

namespace kovra {

// $ASCII(s[, n]), n null when absent: the code of byte n (1 when absent), -1 when
// there is no such byte.
const Value* rt_func_ascii(const Value* s, const Value* n);
// $CHAR: one byte per argument from 0 to 255, nothing for any other code.
const Value* rt_func_char(int count, const Value* const* codes);
// $LENGTH(s): the bytes.
const Value* rt_func_length(const Value* s);
// $LENGTH(s, d): the pieces s has between occurrences of d (found left to right, not
// overlapping); 0 for an empty d, so an empty s has 1.
const Value* rt_func_length_pieces(const Value* s, const Value* d);
// $REVERSE(s).
const Value* rt_func_reverse(const Value* s);
// $TRANSLATE(s, from[, to]): each byte found in from (its first place i) becomes byte i
// of to, or goes when to is absent or shorter; other bytes stay.
const Value* rt_func_translate(const Value* s, const Value* from, const Value* to);

// ---- shared by the string functions ---------------------------------------------------

// An argument's string form (a number's text pushed), integer and truth value. A string
// argument is read in place and an int32 taken as it is, without a call.
std::string_view rt_func_text_of_number(const Value* v);
inline std::string_view rt_func_text_arg(const Value* v) {
  return rt_var_is_string(v) ? rt_var_string_view(v) : rt_func_text_of_number(v);
}
int32_t rt_func_int_of_other(const Value* v);
inline int32_t rt_func_int_arg(const Value* v) {
  return rt_var_kind(v) == vk_int32 ? rt_var_int32(v) : rt_func_int_of_other(v);
}
bool rt_func_truth_arg(const Value* v);
// The offset of the first d in s at or after `from` (a one-byte d by a byte scan, a
// longer one by kvr_f_search); npos when there is none. d is not empty.
std::size_t rt_func_find_delimiter(std::string_view s, std::size_t from, std::string_view d);
// MAXSTRING (M75) in the module at the line when a result of `length` bytes would pass
// 32767: the compare in line, the raise out of it.
[[noreturn]] void rt_func_raise_too_long(const char* module, int line);
inline void rt_func_check_length(std::size_t length, const char* module, int line) {
  if (length > kMaxStringLength) rt_func_raise_too_long(module, line);
}

}  // namespace kovra
