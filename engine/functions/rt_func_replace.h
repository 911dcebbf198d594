// $REPLACE.
#pragma once

#include "engine/core/rt_var.h"

namespace kovra {

// $REPLACE(s, old, new[, start[, count[, case]]]), absent arguments null: each
// occurrence of old, left to right, becomes new. From byte start on (below 2: the whole
// string; equal to the length: the last byte; beyond it: the empty string), at most
// count times (absent or -1: no limit; any other count below 1: s unchanged), with case
// true old matching without regard to letter case as the collation in force defines it.
// A scan that fails part-way through old goes on one byte after where that match began.
// MAXSTRING (M75) for a result over 32767 bytes.
const Value* rt_func_replace_all(const Value* s, const Value* old, const Value* replacement, const Value* start,
                                 const Value* count, const Value* ignore_case);

}  // namespace kovra
