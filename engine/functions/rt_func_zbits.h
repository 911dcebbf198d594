// The $ZBIT functions over ZBitStrings: byte 0 holds in its low 3 bits the number u of
// spare bits at the top of the last data byte, bytes 1.. the data; bit n (1-based) is
// data byte (n-1)/8, mask 1 << (n-1)%8; the bit length is (bytes - 1) * 8 - u, at most
// 262128. A typed value, the empty string, or one byte with u not 0 (no data to spare
// bits of) is not a ZBitString. Every result has its spare bits clear. Every error is
// FUNCTION; results are new values on the StringStack.
#pragma once

#include "engine/core/rt_var.h"

namespace kovra {

// $ZBITSTR(n, v): n bits, all v; n from 0 to 262128.
const Value* rt_func_zbitstr(const Value* n, const Value* v);
// $ZBITLEN(s), $ZBITCOUNT(s): the bit length, the 1 bits.
const Value* rt_func_zbitlen(const Value* s);
const Value* rt_func_zbitcount(const Value* s);
// $ZBITGET(s, n): the bit, 0 beyond the length; n from 1 to 262128.
const Value* rt_func_zbitget(const Value* s, const Value* n);
// $ZBITSET(s, n, v): a copy with bit n set to v; n within the length.
const Value* rt_func_zbitset(const Value* s, const Value* n, const Value* v);
// $ZBITFIND(s, v[, pos]): the position after the first bit from pos (1 to 262129,
// absent: 1) that equals v, or 0; 0 for the empty string.
const Value* rt_func_zbitfind(const Value* s, const Value* v, const Value* pos);
// $ZBITNOT(s): every bit inverted.
const Value* rt_func_zbitnot(const Value* s);
// $ZBITAND (operation 0), $ZBITOR (1), $ZBITXOR (2): and and xor as long as the shorter
// operand, or as long as the longer one, whose further bits it keeps.
const Value* rt_func_zbitlogic(const Value* a, const Value* b, int operation);
const Value* rt_func_zbitand(const Value* a, const Value* b);
const Value* rt_func_zbitor(const Value* a, const Value* b);
const Value* rt_func_zbitxor(const Value* a, const Value* b);
// $ZBITCAT(a, b): a's bits, then b's; at most 262128 in all.
const Value* rt_func_zbitcat(const Value* a, const Value* b);
// $ZBITEXTRACT(s, m, n): the n bits from bit m, which must lie within s (m >= 1, n >= 0,
// m + n - 1 at most the length).
const Value* rt_func_zbitextract(const Value* s, const Value* m, const Value* n);
// $ZBITROT(s, d): every bit one place up (d 1, the last becoming the first) or down (d
// -1, the first becoming the last).
const Value* rt_func_zbitrot(const Value* s, const Value* d);

}  // namespace kovra
