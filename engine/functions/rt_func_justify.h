// $JUSTIFY: a value right-aligned in a field.
#pragma once

#include "engine/core/rt_var.h"

namespace kovra {

// $JUSTIFY(value, width[, decimals]), decimals null when absent: with decimals the
// value as a fixed-point number of that many decimals (below 0 counts as 0), else its
// string form; padded on the left with spaces to width bytes, unchanged when longer.
// MAXSTRING (M75) for a width, or a number of decimals, that would pass 32767 bytes.
const Value* rt_func_justify_format(const Value* value, const Value* width, const Value* decimals);

}  // namespace kovra
