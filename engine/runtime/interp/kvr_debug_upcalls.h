// The run's calls into the inter-job debugger, filled with `rt_debug`'s by the runtime's
// install (`rt_install_upcalls`).
#pragma once

#include "engine/core/kvr_upcall.h"

namespace kovra {

// The debugger's look at a new place (flag 0 on entering, 1 on returning) and at the
// start of a line run or job. Until installed: returns, as no debugger can attach.
extern Upcall<void(int)> kvr_debug_place;
extern Upcall<void()> kvr_debug_attach;

}  // namespace kovra
