// $ZBOOLEAN(a, b, op): one of the sixteen two-operand boolean functions, bit by bit.
#pragma once

#include "engine/core/rt_var.h"

namespace kovra {

// op below 0 counts as 0, only its low 4 bits count: bit 0 selects x and y, bit 1 x and
// not y, bit 2 not x and y, bit 3 not x and not y, so 1 is and, 6 xor, 7 or, 15 all set.
// A double must be an integer within the 64-bit range (else FUNCTION). Two integers give
// the integer of their 64-bit two's complements; anything else is taken as strings, the
// result as long as a, each byte combined with b's bytes in turn (an empty b gives a).
const Value* rt_func_zboolean_eval(const Value* a, const Value* b, const Value* op);

}  // namespace kovra
