// The reference dispatch's calls into the variable kinds it reaches through the runtime's
// install (`rt_install_upcalls`): the structured system variables (filled with
// `kvr_ssvn_dispatch`) and SET $BIT of a local (filled with `kvr_local_set_bit_node`).
#pragma once

#include "engine/core/kvr_upcall.h"
#include "engine/core/kvr_variable_op.h"
#include "engine/core/rt_var.h"

namespace kovra {

// An operation of the reference dispatch on a structured system variable, its
// subscripts canonic (the arguments as for kvr_ssvn_dispatch). Until installed:
// UNIMPLEMENTED in "kvr_ssvn".
extern Upcall<const Value*(VariableOp, RefRecord&, const Value*, const Value*)> kvr_ssvn_access;
// SET $BIT of a local variable, the position checked. Until installed: UNIMPLEMENTED in
// "rt_func_bit".
extern Upcall<void(RefRecord&, const Value*, const Value*)> kvr_local_set_bit;

}  // namespace kovra
