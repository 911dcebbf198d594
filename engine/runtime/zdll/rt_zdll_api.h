// The engine interface for users' libraries: the table of 25 entries that every $ZDLL
// function and DLL-device entry receives, and the process-wide state around it.
#pragma once

#include "engine/runtime/zdll/kovra_zdll.h"

namespace kovra {

// The address handed to libraries: entry 0 of the table, with the texts "ZDLL" and
// "1.32" in the two words before it. Null until the start-up set it.
const kovra_zdll_api* rt_zdll_api();
// Sets that address: once, at start-up, before any library can run.
void rt_zdll_api_set();

}  // namespace kovra
