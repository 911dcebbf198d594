/*
 * Turns the processor's floating-point flags into one pending fault, and that fault into an M
 * error. A step runs between rt_math_begin, which clears the flags, and rt_math_end, which records
 * what they show in g_math_fault; rt_math_check then raises it. Only one fault is held, so a newer
 * record replaces an older one.
 */
#include "engine/core/rt_math.h"

#include <cfloat>
#include <cmath>
#include <csignal>

#include "engine/core/rt_error.h"

namespace kovra {

MathFault g_math_fault{};

void rt_math_record(int signal, int sub_code) { g_math_fault = {signal, sub_code}; }

void rt_math_fault(int sub_code) { rt_math_record(SIGFPE, sub_code); }

bool rt_math_end() {
  // FE_INEXACT is left out, so 1.0 / 3 records nothing. When several flags are set, the first
  // matching branch below decides.
  const int flags = std::fetestexcept(FE_INVALID | FE_DIVBYZERO | FE_OVERFLOW | FE_UNDERFLOW);
  if (flags == 0) return false;
  if (flags & FE_INVALID) {
    rt_math_fault(msc_invalid);
  } else if (flags & FE_DIVBYZERO) {
    rt_math_fault(msc_divide);
  } else if (flags & FE_OVERFLOW) {
    rt_math_fault(msc_overflow);
  } else {
    rt_math_fault(msc_underflow);
  }
  return true;
}

bool rt_math_end(double result) {
  if (rt_math_end()) return true;
  // An exact subnormal raises no flag, but no subnormal may come out of arithmetic.
  if (result == 0 || std::fabs(result) >= DBL_MIN) return false;
  rt_math_fault(msc_underflow);
  return true;
}

void rt_math_check() {
  const int sub_code = g_math_fault.sub_code;
  if (sub_code == 0 || sub_code == msc_other) return;
  // Cleared first, because rt_math_raise does not return and the same fault would be raised again
  // by the next check.
  g_math_fault = {};
  rt_math_raise(sub_code);
}

void rt_math_raise(int sub_code) {
  switch (sub_code) {
    case msc_domain:
    case msc_singularity:
      rt_raise_kind(ek_illegal_value, "rt_math", 378);
    case msc_lib_overflow:
    case msc_int_overflow:
    case msc_overflow:
      rt_raise_kind(ek_maxnumber, "rt_math", 378);
    case msc_lib_underflow:
    case msc_underflow:
      rt_raise_kind(ek_minnumber, "rt_math", 378);
    case msc_int_divide:
    case msc_divide:
      rt_raise_mcode(9, ek_divide, "rt_math", 376);
    default:  // invalid operation, inexact, illegal instruction
      rt_raise_kind(ek_illegal, "rt_math", 378);
  }
}

}  // namespace kovra
