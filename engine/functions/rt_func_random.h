// $RANDOM.
#pragma once

#include "engine/core/rt_var.h"

namespace kovra {

// $RANDOM(n): a number from 0 to n-1, each as likely as the others, from a generator
// of the process seeded once from the clock and the process id. M3 (FUNCTION) for n
// below 1.
const Value* rt_func_random_int(const Value* n);

}  // namespace kovra
