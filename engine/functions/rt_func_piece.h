// $PIECE and SET $PIECE.
#pragma once

#include <cstdint>

#include "engine/core/rt_var.h"

namespace kovra {

// $PIECE(s, d[, m[, n]]), absent arguments null: pieces m (1 when absent) to n (m when
// absent) of s between occurrences of d, the delimiters between them kept; the empty
// string for an empty s or d, an m alone below 1, n below m, or too few pieces.
const Value* rt_func_piece_get(const Value* s, const Value* d, const Value* m, const Value* n);

// SET $PIECE: the old value with `count` pieces from the 0-based piece `start` replaced
// by the new text, delimiters added when the old value has fewer pieces. With an empty
// delimiter a start of 0 gives the text alone, a later one the old value followed by
// it. MAXSTRING (M75) for a result over 32767 bytes.
const Value* rt_func_piece_set(const Value* old, const Value* d, int64_t start, int64_t count, const Value* text);

}  // namespace kovra
