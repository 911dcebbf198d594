// $VIEW's ROU area: the routine compiler it reaches. Compiling a stored routine reads
// ^ROUTINE and writes ^rOBJ through the global access layer, which the runtime owns; the
// runtime installs its compile at its start.
#pragma once

#include "engine/core/kvr_upcall.h"
#include "engine/core/rt_var.h"

namespace kovra {

// $VIEW("ROU","c",name): the count of lines in error, 0 when the object was stored.
// Until the runtime is installed: UNIMPLEMENTED.
extern Upcall<int(const Value* routine)> rt_func_view_compile_routine;

}  // namespace kovra
