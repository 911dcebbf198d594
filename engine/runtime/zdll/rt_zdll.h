// $ZDLL: LOAD, UNLOAD and CALL of functions in users' libraries, the list of loaded
// libraries and the last call code.
#pragma once

#include <cstdint>

#include "engine/core/rt_var.h"

namespace kovra {

// $ZDLL(word, ...) with its `count` arguments, fetched; the result is a new value.
// LOAD, UNLOAD and CALL are matched without regard to case.
const Value* rt_zdll_function(int count, const Value* const* args);

// The code the last called library function returned; -1 when it faulted, 0 before
// the first call.
int32_t rt_zdll_last_call_code();

// Lets go of every library LOAD kept (UNLOAD without a name, the end of the process).
void rt_zdll_unload_all();

}  // namespace kovra
