// $ZUCASE and $ZLCASE: letter case through the case tables of the collation in force.
#pragma once

#include "engine/core/rt_var.h"

namespace kovra {

// A string with every byte mapped through the upper-case (lower-case) table; a number
// comes back unchanged.
const Value* kvr_f_zucase(const Value* v);
const Value* kvr_f_zlcase(const Value* v);

}  // namespace kovra
