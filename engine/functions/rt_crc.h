// $ZCRC: checksums of a string.
#pragma once

#include "engine/core/rt_var.h"

namespace kovra {

// $ZCRC(s, mode[, seed]), the seed null when absent. Modes, in any letter case: "XOR"
// (of the bytes, from the seed's low 8 bits), "SUM" (modulo 2^32), "16" (CRC-16/ARC),
// "32" (CRC-32; a seed is the raw register, inverted at the end as the start value is),
// "CCITT" (CRC-16/KERMIT), each from the seed's low 32 bits or its own start value, as
// an unsigned number; "MD5" (no seed), the digest in 32 upper-case hex digits.
// FUNCTION for another mode and for MD5 with a seed.
const Value* rt_zcrc(const Value* s, const Value* mode, const Value* seed);

}  // namespace kovra
