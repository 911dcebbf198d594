// $SYSTEM, $ZVERSION and $ZVERSION(n): what system this is and where it runs.
#pragma once

#include "engine/core/rt_var.h"

namespace kovra {

// $SYSTEM: "52," the host name, "," the instance name.
const Value* kvr_f_system();
// $ZVERSION: "Kovra for Linux <processor> 64 bit 1.32 release build".
const Value* kvr_f_zversion();
// $ZVERSION(n): 0 the version, 1 the product, 2 the system, 3 the word size in bits,
// 4 the build kind, 5 the processor; any other n raises FUNCTION.
const Value* kvr_f_zversion_item(const Value* n);

}  // namespace kovra
