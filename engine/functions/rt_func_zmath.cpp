/*
 * Evaluates elementary functions on a value taken as a number. Apart from pi and the absolute
 * value, the functions hand a lambda to apply, which converts the argument to a double, runs the
 * lambda inside rt_math_checked and pushes the result. The absolute value does not go that way: it
 * keeps integers as integers where it can and picks the width of the result itself.
 */
#include "engine/functions/rt_func_zmath.h"

#include <cmath>
#include <cstdint>
#include <limits>
#include <numbers>

#include "engine/core/rt_math.h"

namespace kovra {

namespace {

const Value* number_of(const Value* x) {
  const Value* n = x;
  rt_var_to_number(x, &n, nm_numeric);
  return n;
}

double library_step(double (*f)(double), double x) {
  return rt_math_checked([&] { return f(rt_math_fence(x)); });
}

// f of x, checked; with `reciprocal`, then 1 divided by it, checked again.
const Value* apply(double (*f)(double), const Value* x, bool reciprocal = false) {
  double r = library_step(f, rt_var_number_double(number_of(x)));
  // A separate checked step, since the first can be free of faults where the division is not: the
  // sine of 0 is a plain 0, and 1 / 0 then faults.
  if (reciprocal) r = rt_math_checked([&] { return 1.0 / rt_math_fence(r); });
  return rt_var_push_double(r);
}

}  // namespace

const Value* rt_func_zmath_pi() { return rt_var_push_double(std::numbers::pi); }

// The lambdas have no captures, so they turn into plain function pointers, and their double
// parameter picks the double overload.
const Value* rt_func_zmath_arccos(const Value* x) { return apply([](double v) { return std::acos(v); }, x); }
const Value* rt_func_zmath_arcsin(const Value* x) { return apply([](double v) { return std::asin(v); }, x); }
const Value* rt_func_zmath_arctan(const Value* x) { return apply([](double v) { return std::atan(v); }, x); }
const Value* rt_func_zmath_cos(const Value* x) { return apply([](double v) { return std::cos(v); }, x); }
const Value* rt_func_zmath_sin(const Value* x) { return apply([](double v) { return std::sin(v); }, x); }
const Value* rt_func_zmath_tan(const Value* x) { return apply([](double v) { return std::tan(v); }, x); }
const Value* rt_func_zmath_cot(const Value* x) { return apply([](double v) { return std::tan(v); }, x, true); }
const Value* rt_func_zmath_csc(const Value* x) { return apply([](double v) { return std::sin(v); }, x, true); }
const Value* rt_func_zmath_sec(const Value* x) { return apply([](double v) { return std::cos(v); }, x, true); }
const Value* rt_func_zmath_exp(const Value* x) { return apply([](double v) { return std::exp(v); }, x); }
// std::log is the natural logarithm.
const Value* rt_func_zmath_ln(const Value* x) { return apply([](double v) { return std::log(v); }, x); }
const Value* rt_func_zmath_log(const Value* x) { return apply([](double v) { return std::log10(v); }, x); }
const Value* rt_func_zmath_sqr(const Value* x) { return apply([](double v) { return std::sqrt(v); }, x); }

const Value* rt_func_zmath_abs(const Value* x) {
  const Value* n = number_of(x);
  switch (rt_var_kind(n)) {
    case vk_int32: {
      const int32_t i = rt_var_int32(n);
      // Negating this value in 32 bits would overflow, which is undefined, so it is widened first.
      if (i == std::numeric_limits<int32_t>::min()) return rt_var_push_int64(-int64_t(i));
      return rt_var_push_int(i < 0 ? -i : i);
    }
    case vk_int64: {
      const int64_t i = rt_var_int64(n);
      // No wider integer is left to take the result; 2 to the power 63 is exact as a double.
      if (i == std::numeric_limits<int64_t>::min()) return rt_var_push_double(-double(i));
      return rt_var_push_int64(i < 0 ? -i : i);
    }
    default:
      return rt_var_push_double(std::fabs(rt_var_double(n)));
  }
}

}  // namespace kovra
