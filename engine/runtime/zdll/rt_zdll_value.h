// Values across the library interface: the engine's Value layout is the interface's
// value form, so a value crosses by a byte copy once its header is known to be sound.
#pragma once

#include "engine/core/rt_var.h"
#include "engine/runtime/zdll/kovra_zdll.h"

namespace kovra {

// A string of at most 32767 bytes or one of the three number forms: what a library may
// leave as a result. Any other header (a reference form carries addresses) is refused.
bool rt_zdll_value_valid(const kovra_value* v);
// The library's value as an engine Value (never copied: read in place).
inline const Value* rt_zdll_value_in(const kovra_value* v) { return rt_var_at(v); }
// A sound value of a library copied onto the StringStack.
const Value* rt_zdll_push_value(const kovra_value* v);
// A Value, whole, into a library's buffer; the empty string into one.
void rt_zdll_value_out(const Value* v, kovra_value* buffer);
void rt_zdll_value_empty(kovra_value* buffer);

}  // namespace kovra
