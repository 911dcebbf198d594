// The text of a variable reference as M code receives it: $NAME, $QUERY of globals,
// $REFERENCE, ZWRITE and MERGE.
#pragma once

#include "engine/core/rt_var.h"

namespace kovra {

// The reference as text, pushed: its name part, then its subscripts in parentheses
// (canonic numbers as numbers, other strings quoted with their quotes doubled); with a
// count (a value, null when absent) only that many subscripts. FUNCTION for a negative
// count; M39 (NAME) for a name or environment that is not an M name and for a text
// over 3072 bytes, which is never cut.
const Value* kvr_f_reference_text(const RefRecord& ref, const Value* count);

}  // namespace kovra
