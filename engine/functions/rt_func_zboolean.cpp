/*
 * Combines two operands bit by bit by a 4-bit truth table. Two integral numbers go through apply
 * as one 64-bit word; any other pair is taken as text and goes through it byte by byte. Both
 * operands pass integer_of before that choice, so a double with a fraction raises even when the
 * other operand is a string.
 */
#include "engine/functions/rt_func_zboolean.h"

#include <cmath>
#include <cstdint>
#include <optional>

#include "engine/core/rt_error.h"
#include "engine/functions/rt_func_string.h"

namespace kovra {

namespace {

constexpr const char* kModule = "rt_func_zboolean";
constexpr int kLineDouble = 101;
// 2 to the power 63: the first double past the 64-bit range.
constexpr double kInt64Limit = 9223372036854775808.0;

// Each of the four low bits of op adds one term. With op 6, x 12 and y 10 the second term gives 4
// and the third 2, together 6, their xor.
template <class T>
T apply(int op, T x, T y) {
  T result = 0;
  if (op & 1) result |= x & y;
  if (op & 2) result |= x & ~y;
  if (op & 4) result |= ~x & y;
  if (op & 8) result |= ~x & ~y;
  return result;
}

// A typed number as a 64-bit integer; none for a string. FUNCTION for a double that is
// not an integer or lies beyond the 64-bit range.
std::optional<int64_t> integer_of(const Value* v) {
  if (rt_var_is_integer(v)) return rt_var_integer(v);
  if (rt_var_kind(v) != vk_double) return std::nullopt;
  const double d = rt_var_double(v);
  // The upper bound is exclusive because 2 to the power 63 itself does not fit, while its negative
  // does.
  if (!std::isfinite(d) || std::trunc(d) != d || d < -kInt64Limit || d >= kInt64Limit)
    rt_raise_kind(ek_function, kModule, kLineDouble, v);
  return static_cast<int64_t>(d);
}

}  // namespace

const Value* rt_func_zboolean_eval(const Value* a, const Value* b, const Value* op) {
  const int32_t code = rt_func_int_arg(op);
  const int operation = code < 0 ? 0 : code & 15;
  const std::optional<int64_t> x = integer_of(a);
  const std::optional<int64_t> y = integer_of(b);
  if (x && y) {
    const auto result = static_cast<int64_t>(apply<uint64_t>(operation, uint64_t(*x), uint64_t(*y)));
    if (result >= INT32_MIN && result <= INT32_MAX) return rt_var_push_int(int32_t(result));
    return rt_var_push_int64(result);
  }
  const std::string_view left = rt_func_text_arg(a);
  const std::string_view right = rt_func_text_arg(b);
  // Also keeps the % below from dividing by zero.
  if (right.empty()) return rt_var_push_bytes(left.size(), left.data());
  Value* result = rt_var_alloc_string(left.size());
  char* out = rt_var_string_bytes(result);
  for (std::size_t i = 0; i < left.size(); ++i)
    out[i] = char(apply<unsigned char>(operation, static_cast<unsigned char>(left[i]),
                                       static_cast<unsigned char>(right[i % right.size()])));
  return result;
}

}  // namespace kovra
