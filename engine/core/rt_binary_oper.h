// The binary arithmetic operators of M. Strings are taken by numeric interpretation;
// each operator returns a new typed number on the StringStack.
#pragma once

#include <cstdint>

#include "engine/core/rt_var.h"

namespace kovra {

// The integer operators on two int32 operands, whose results always fit an int64: the
// interpreter's fast path, which gives what the operators below give for such operands.
enum class SmallArith { add, subtract, multiply, modulo, int_divide };

// The result, or false when the operator itself must decide (a zero divisor raises).
inline bool rt_binary_oper_small(SmallArith op, int32_t x, int32_t y, int64_t* result) {
  const int64_t a = x;
  const int64_t b = y;
  switch (op) {
    case SmallArith::add:
      *result = a + b;
      return true;
    case SmallArith::subtract:
      *result = a - b;
      return true;
    case SmallArith::multiply:
      *result = a * b;
      return true;
    case SmallArith::modulo: {
      if (b == 0) return false;
      int64_t r = a % b;
      if (r != 0 && (r < 0) != (b < 0)) r += b;
      *result = r;
      return true;
    }
    case SmallArith::int_divide:
      if (b == 0) return false;
      *result = a / b;
      return true;
  }
  return false;
}

// An integer result as the operators push one: int32 when it fits, else int64.
inline const Value* rt_binary_oper_push_integer(int64_t x) {
  if (x >= INT32_MIN && x <= INT32_MAX) return rt_var_push_int(static_cast<int32_t>(x));
  return rt_var_push_int64(x);
}

// The fast path on two values: the result when both are int32 and the operator is decided
// here, else null (the operator proper takes them).
inline const Value* rt_binary_oper_small_values(SmallArith op, const Value* left, const Value* right) {
  int64_t result;
  if (rt_var_kind(left) != vk_int32 || rt_var_kind(right) != vk_int32 ||
      !rt_binary_oper_small(op, rt_var_int32(left), rt_var_int32(right), &result))
    return nullptr;
  return rt_binary_oper_push_integer(result);
}

const Value* rt_binary_oper_add(const Value* left, const Value* right);
// left + (-right): the right side negated first, into the next wider kind at its smallest.
const Value* rt_binary_oper_subtract(const Value* left, const Value* right);
const Value* rt_binary_oper_multiply(const Value* left, const Value* right);
const Value* rt_binary_oper_divide(const Value* left, const Value* right);
const Value* rt_binary_oper_modulo(const Value* left, const Value* right);
const Value* rt_binary_oper_int_divide(const Value* left, const Value* right);
const Value* rt_binary_oper_power(const Value* base, const Value* exponent);

}  // namespace kovra
