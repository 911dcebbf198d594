// $FNUMBER: a number formatted by format codes.
#pragma once

#include "engine/core/rt_var.h"

namespace kovra {

// $FNUMBER(value, codes[, decimals]), decimals null when absent and clipped to 0..12.
// Codes: "+" and "-" (force or suppress the sign), "," (thousands by commas), "."
// (European: comma point, thousands by points), "P" (negative in parentheses), "T"
// (trailing sign); "P" and "T" in either case, each code any number of times. "P"
// with "+", "-" or "T", and any other character, raise M2 (FNSYNTAX); "," with "."
// raises M2 (FUNCTION).
const Value* rt_func_fnumber_format(const Value* value, const Value* codes, const Value* decimals);

}  // namespace kovra
