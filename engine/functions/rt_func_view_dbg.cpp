/*
 * Forwards the DBG area to an upcall whose first target, no_debugger, raises UNIMPLEMENTED with
 * the area word as its subject; installing another target changes the area without touching the
 * dispatcher.
 */
#include "engine/functions/rt_func_view_dbg.h"

#include "engine/core/rt_error.h"
#include "engine/functions/rt_func_view_areas.h"

namespace kovra {

namespace {

constexpr int kLineNoDebugger = 1010;

const Value* no_debugger(std::span<const Value* const> args, ExecContext&) {
  rt_raise_kind(ek_unimplemented, kViewModule, kLineNoDebugger, args[0]);
}

}  // namespace

Upcall<const Value*(std::span<const Value* const>, ExecContext&)> rt_func_view_debug{"view_debug", no_debugger};

const Value* rt_func_view_dbg_area(std::span<const Value* const> args, ExecContext& context) {
  return rt_func_view_debug(args, context);
}

}  // namespace kovra
