// Floating-point faults: operations record a pending fault, rt_math_check raises it as
// an M error. Traps stay masked; a step is bracketed by rt_math_begin and rt_math_end.
#pragma once

#include <cfenv>
#include <cmath>

namespace kovra {

enum MathSubCode : int {
  msc_other = -1,  // not a floating-point fault: left alone by the check
  msc_domain = 1,
  msc_singularity = 2,
  msc_lib_overflow = 3,
  msc_lib_underflow = 4,
  msc_int_overflow = 126,
  msc_int_divide = 127,
  msc_invalid = 129,
  msc_divide = 131,
  msc_overflow = 132,
  msc_underflow = 133,
  msc_inexact = 134,
};

// The process's pending fault; both 0 when none is pending.
struct MathFault {
  int signal;
  int sub_code;
};
extern MathFault g_math_fault;

void rt_math_record(int signal, int sub_code);
// A fault of the arithmetic itself (signal SIGFPE).
void rt_math_fault(int sub_code);

inline void rt_math_begin() { std::feclearexcept(FE_ALL_EXCEPT); }
// Passing operands and results through here keeps the step between begin and end.
inline double rt_math_fence(double x) {
  volatile double v = x;
  return v;
}
inline long double rt_math_fence(long double x) {
  volatile long double v = x;
  return v;
}
// Records the fault the step raised (inexact never counts); true when one was recorded.
bool rt_math_end();
// The same for a step whose result is a double: a subnormal result is an underflow too.
bool rt_math_end(double result);

// Raises the pending fault as an M error and clears it; sub-code -1 stays and returns.
void rt_math_check();

// One floating-point step between begin and end, its fault raised: its result. The step
// passes its operands through rt_math_fence.
template <class Step>
double rt_math_checked(Step step) {
  rt_math_begin();
  const double r = rt_math_fence(step());
  rt_math_end(r);
  rt_math_check();
  return r;
}
// 0 for a NaN or an infinity.
inline bool rt_math_is_finite(double x) { return std::isfinite(x); }

// Raises a fault found before any step as the check would (sub-code not -1).
[[noreturn]] void rt_math_raise(int sub_code);

}  // namespace kovra
