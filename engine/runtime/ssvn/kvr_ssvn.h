// The structured system variables ^$LOCK, ^$DEVICE, ^$GLOBAL, ^$JOB, ^$ROUTINE and
// ^$ZSYSTEM: the reference dispatch's operations on a reference of kind rk_ssvn, whose
// subscripts are canonic. Names are matched after upper-casing, full or abbreviated.
// Results are pushed on the StringStack; every error is raised in module "kvr_ssvn".
#pragma once

#include "engine/core/kvr_variable_op.h"
#include "engine/core/rt_var.h"

namespace kovra {

// $DATA as an integer Value; a value target (a reference, null when not given) receives
// the node's value where the variable has one.
const Value* kvr_ssvn_data(RefRecord& ref, const Value* target);
// $ORDER and $QUERY; the direction a fetched value, null for 1.
const Value* kvr_ssvn_order(RefRecord& ref, const Value* direction);
const Value* kvr_ssvn_query(RefRecord& ref, const Value* direction);
// $GET's value, null when the node has none.
const Value* kvr_ssvn_get_defined(RefRecord& ref);
// A value fetch: the value, or an error.
const Value* kvr_ssvn_get(RefRecord& ref);
void kvr_ssvn_kill(RefRecord& ref);
// SET: always M29.
[[noreturn]] void kvr_ssvn_reject(RefRecord& ref);

// The reference dispatch's entry (the ssvn_access slot): vo_data with `a` the value
// target, vo_order and vo_query with `a` the direction, vo_get, vo_get_defined, vo_kill;
// any change but KILL is rejected.
const Value* kvr_ssvn_dispatch(VariableOp op, RefRecord& ref, const Value* a, const Value* b);

}  // namespace kovra
