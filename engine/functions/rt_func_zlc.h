// Packed integers: $ZWCHAR, $ZLCHAR and $ZQCHAR pack integers into 2-, 4- and 8-byte
// little-endian strings; $ZWASCII, $ZLASCII and $ZQASCII read them back.
#pragma once

#include "engine/core/rt_var.h"

namespace kovra {

// Each argument as a 64-bit integer: 0..65535 gives 2 bytes, 0..4294967295 4 bytes, any
// other value nothing; $ZQCHAR writes every argument as 8 bytes of two's complement.
const Value* rt_func_zlc_wchar(int count, const Value* const* args);
const Value* rt_func_zlc_lchar(int count, const Value* const* args);
const Value* rt_func_zlc_qchar(int count, const Value* const* args);

// The number in bytes p.. of s (p null: 1): $ZWASCII 0..65535, $ZLASCII a signed 32-bit
// and $ZQASCII a signed 64-bit integer; -1 when p is below 1 or s is too short.
const Value* rt_func_zlc_wascii(const Value* s, const Value* p);
const Value* rt_func_zlc_lascii(const Value* s, const Value* p);
const Value* rt_func_zlc_qascii(const Value* s, const Value* p);

}  // namespace kovra
