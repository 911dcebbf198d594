// The relational and logical operators of M and concatenation. Each operator takes two
// fetched Values in source order and pushes its result: int32 0 or 1 for the tests,
// a string for concatenation.
#pragma once

#include "engine/core/rt_var.h"

namespace kovra {

// The truth value of a Value: its numeric interpretation is not zero.
bool rt_oper_truth(const Value* v);

// > and <: both sides taken as numbers, then compared in collation order.
const Value* rt_oper_greater(const Value* left, const Value* right);
const Value* rt_oper_less(const Value* left, const Value* right);
// & ! !!: on the truth values.
const Value* rt_oper_and(const Value* left, const Value* right);
const Value* rt_oper_or(const Value* left, const Value* right);
const Value* rt_oper_xor(const Value* left, const Value* right);
// = : equal in collation order (canonic numbers in strings count as numbers).
const Value* rt_oper_equal(const Value* left, const Value* right);
// [ : the right side's text occurs in the left side's; the empty text always does.
const Value* rt_oper_contains(const Value* left, const Value* right);
// ] and ]= : the left text follows the right one (or equals it) by byte values.
const Value* rt_oper_follows(const Value* left, const Value* right);
const Value* rt_oper_follows_or_equal(const Value* left, const Value* right);
// ]] and ]]= : the left side sorts after the right one (or with it) in collation order.
const Value* rt_oper_sorts_after(const Value* left, const Value* right);
const Value* rt_oper_sorts_after_or_equal(const Value* left, const Value* right);

// _ : the texts joined; MAXSTRING past 32767 bytes.
const Value* rt_func_concat_strings(const Value* left, const Value* right);

}  // namespace kovra
