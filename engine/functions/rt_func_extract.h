// $EXTRACT and SET $EXTRACT, with the range rule that SET $EXTRACT and SET $PIECE share.
#pragma once

#include <cstdint>

#include "engine/core/rt_var.h"

namespace kovra {

// $EXTRACT(s[, m[, n]]), absent arguments null: byte 1 without m, byte m with m alone,
// bytes max(m,1) to min(n,length) with both; the empty string where there are none.
const Value* rt_func_extract_get(const Value* s, const Value* m, const Value* n);

// The place a SET $EXTRACT or SET $PIECE replaces, from its positions (null when
// absent): a 0-based start and a count. False when the range is empty and the SET
// changes nothing: m alone below 1, or n below m (an m below 1 counting as 1).
bool rt_func_extract_range(const Value* m, const Value* n, int64_t* start, int64_t* count);

// SET $EXTRACT: the old value with `count` bytes from `start` replaced by the new one;
// a start at or past its end pads it with spaces to `start` bytes first. MAXSTRING
// (M75) for a result over 32767 bytes.
const Value* rt_func_extract_set(const Value* old, int64_t start, int64_t count, const Value* text);

}  // namespace kovra
