// The M collation order of values and names. Each comparison gives < 0, 0 or > 0 as the
// left operand sorts before, with or after the right one.
#pragma once

#include <cstddef>

#include "engine/core/rt_var.h"

namespace kovra {

// Canonic numbers in strings count as numbers; the empty string sorts first, then
// numbers, then the other strings by the collation weights. The canonic test leaves its
// values on the StringStack.
int rt_compare_collate(const Value* left, const Value* right);
// The same for values whose numeric subscripts are typed already: strings stay strings.
int rt_compare_values(const Value* left, const Value* right);
// rt_compare_collate with the StringStack top put back.
int rt_compare_scoped(const Value* left, const Value* right);
// Two strings by the collation weights, the shorter of two equal beginnings first.
int rt_compare_names(const Value* left, const Value* right);
int rt_compare_bytes(const void* left, std::size_t left_length, const void* right, std::size_t right_length);
// Two values by their string forms through the upper-case table; 0 when equal.
int rt_compare_nocase(const Value* a, const Value* b);

}  // namespace kovra
