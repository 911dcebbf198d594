// The $Z math functions over doubles: $ZPI, the trigonometric functions and their
// inverses, $ZEXP, $ZLN, $ZLOG, $ZSQR, and $ZABS. A floating-point fault of a step
// raises its M error (rt_math): ILLEGAL, M9 (DIVIDE), MAXNUMBER or MINNUMBER.
#pragma once

#include "engine/core/rt_var.h"

namespace kovra {

// The double pi.
const Value* rt_func_zmath_pi();

// x taken as a number (numeric interpretation) and widened to a double; the result a
// double. Angles in radians.
const Value* rt_func_zmath_arccos(const Value* x);
const Value* rt_func_zmath_arcsin(const Value* x);
const Value* rt_func_zmath_arctan(const Value* x);
const Value* rt_func_zmath_cos(const Value* x);
const Value* rt_func_zmath_sin(const Value* x);
const Value* rt_func_zmath_tan(const Value* x);
// 1/tangent, 1/sine, 1/cosine: two steps, each checked.
const Value* rt_func_zmath_cot(const Value* x);
const Value* rt_func_zmath_csc(const Value* x);
const Value* rt_func_zmath_sec(const Value* x);
const Value* rt_func_zmath_exp(const Value* x);
const Value* rt_func_zmath_ln(const Value* x);
const Value* rt_func_zmath_log(const Value* x);
const Value* rt_func_zmath_sqr(const Value* x);

// |x| of the kind x has; the one integer of each width whose negation does not fit it
// widens: -2147483648 gives the 64-bit 2147483648, the 64-bit -9223372036854775808 the
// double 9223372036854775808.
const Value* rt_func_zmath_abs(const Value* x);

}  // namespace kovra
