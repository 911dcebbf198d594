// What $VIEW reads of the runtime, a layer above it: the slots the engine fills at its
// start.
#pragma once

#include <cstdint>

#include "engine/core/kvr_upcall.h"
#include "engine/core/rt_var.h"

namespace kovra {

// PROC 8 and 9: the environment as the runtime reads it (its `rt_env` functions, which
// the engine installs); UNIMPLEMENTED until then.
extern Upcall<const Value*()> rt_func_view_env_count;
extern Upcall<const Value*(const Value* n)> rt_func_view_env_nth;
extern Upcall<const Value*(const Value* name)> rt_func_view_env_get;
// ERR 3: the code the last external-library call returned (the runtime's
// `rt_zdll_last_call_code`, installed by the engine); UNIMPLEMENTED until then.
extern Upcall<int32_t()> rt_func_view_library_call_code;

}  // namespace kovra
