// Bit strings (format in engine/core/rt_bit_codec.h): $BIT, $BITCOUNT, $BITFIND, the
// steps of $BITLOGIC and the new value of SET $BIT, every one accepting the plain and the
// run-length coded form. A bit-string argument is null when absent (an undefined
// variable); absent and empty are the bit string of no bits. Every bit string is
// checked before use: INVALID BIT STRING for a typed value, 1 to 3 bytes, a count past
// 262104 bits, a plain length that does not match the count, coded data that does not
// expand to exactly the count's bytes. Results are new values on the StringStack.
#pragma once

#include <cstdint>

#include "engine/core/rt_var.h"

namespace kovra {

// $BIT(s, n): the bit, 0 beyond the count; RANGE for n outside 1..262104.
const Value* rt_func_bit_get(const Value* s, const Value* n);
// $BITCOUNT(s[, v]): without v the count of bits; with v the bits equal to it (v taken as
// an integer, non-zero meaning 1).
const Value* rt_func_bit_count(const Value* s, const Value* v);
// $BITFIND(s, v[, pos[, dir]]): the first position from pos (1 when absent or below 1)
// whose bit equals v, forward (dir absent or 1) up to the count or backward (dir -1)
// from min(pos, count) down to 1; 0 when there is none. FUNCTION for another dir.
const Value* rt_func_bit_find(const Value* s, const Value* v, const Value* pos, const Value* dir);

// $BITLOGIC's steps. not: every bit inverted, plain. and, or: as many bits as the longer
// operand (the second when both are as long), the bits the shorter one lacks counting 0,
// plain. pack: the end step, a plain operand coded when that saves at least 4 bytes.
const Value* rt_func_bit_not(const Value* s);
const Value* rt_func_bit_and(const Value* a, const Value* b);
const Value* rt_func_bit_or(const Value* a, const Value* b);
const Value* rt_func_bit_pack(const Value* s);

// SET $BIT(var, n) = bit, n already checked to lie in 1..262104: the new value of the
// variable from its old one (null when it has none). An absent or empty old value gives
// n bits, coded when that saves at least 4 bytes; otherwise the old bits, grown to n
// when shorter, plain. `old_bit`, when not null, gets bit n of the old value.
const Value* rt_func_bit_set(const Value* old, int32_t n, const Value* bit, int* old_bit);

// The run-length code (PackBits). compress: repeat runs of 3 to 127 equal bytes and
// literal runs of 1 to 127 bytes into `out` (room for 32763 bytes); the coded length, or
// -1 when it would pass 32763. decompress: at most `capacity` bytes into `out`; their
// number, or -1 for a run cut off at the end or an output past `capacity`.
int rt_func_bit_compress(const unsigned char* in, int length, unsigned char* out);
int rt_func_bit_decompress(const unsigned char* in, int length, unsigned char* out, int capacity);

}  // namespace kovra
