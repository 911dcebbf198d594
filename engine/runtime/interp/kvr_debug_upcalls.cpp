/*
 * Gives both debugger calls defaults that return at once, so a run can make them unconditionally.
 */
#include "engine/runtime/interp/kvr_debug_upcalls.h"

namespace kovra {

namespace {

void no_debugger_place(int) {}

void no_debugger_attach() {}

}  // namespace

Upcall<void(int)> kvr_debug_place{"debug_place", no_debugger_place};
Upcall<void()> kvr_debug_attach{"debug_attach", no_debugger_attach};

}  // namespace kovra
