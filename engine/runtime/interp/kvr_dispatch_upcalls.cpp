/*
 * Fills both calls with defaults that raise UNIMPLEMENTED, so using either before the runtime's
 * install ends in an M error, not a silent wrong answer.
 */
#include "engine/runtime/interp/kvr_dispatch_upcalls.h"

#include "engine/core/rt_error.h"

namespace kovra {

namespace {

const Value* ssvn_not_installed(VariableOp, RefRecord& ref, const Value*, const Value*) {
  // The raise leaves by exception, so no caller receives a null value from here.
  rt_raise_kind(ek_unimplemented, "kvr_ssvn", 0, rt_var_at(&ref));
}

void local_bit_not_installed(RefRecord& ref, const Value*, const Value*) {
  rt_raise_kind(ek_unimplemented, "rt_func_bit", 0, rt_var_at(&ref));
}

}  // namespace

Upcall<const Value*(VariableOp, RefRecord&, const Value*, const Value*)> kvr_ssvn_access{"ssvn_access",
                                                                                           ssvn_not_installed};
Upcall<void(RefRecord&, const Value*, const Value*)> kvr_local_set_bit{"local_set_bit", local_bit_not_installed};

}  // namespace kovra
