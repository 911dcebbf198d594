// The byte-string search, and $FIND on top of it.
#pragma once

#include <cstddef>

#include "engine/core/rt_var.h"

namespace kovra {

// The offset of the first occurrence of the pattern in the text, or -1 when there is
// none, or when the text or the pattern is empty or the pattern is the longer. Nothing
// past either end is read.
std::ptrdiff_t kvr_f_search(const char* text, std::size_t length, const char* pattern, std::size_t pattern_length);

// $FIND(s, t[, start]), start null when absent: the position after the first t found
// in s from byte start on (start below 1 counts as 1), else 0; an empty t gives start,
// an empty s 0.
const Value* kvr_f_find(const Value* s, const Value* t, const Value* start);

}  // namespace kovra
