// $VIEW's DBG area: the inter-job debugger's commands. The debugger talks to other
// engines through the runtime's request mailbox and sets the caller's local variables,
// so the runtime installs the area's work at its start.
#pragma once

#include <span>

#include "engine/core/kvr_upcall.h"
#include "engine/core/rt_var.h"

namespace kovra {

struct ExecContext;

// $VIEW("DBG", code, ...): the command's result, pushed. Until the runtime is
// installed: UNIMPLEMENTED.
extern Upcall<const Value*(std::span<const Value* const> args, ExecContext& context)> rt_func_view_debug;

// The area as the dispatcher calls it.
const Value* rt_func_view_dbg_area(std::span<const Value* const> args, ExecContext& context);

}  // namespace kovra
