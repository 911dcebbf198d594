// The reference dispatch: every read, write, test and kill of a variable goes through
// one of these, which put the reference's subscripts into canonic form (in place: the
// record changes) and hand the operation to the layer of its kind: local variables,
// globals or structured system variables. Also the operand fetch and the completion of
// a naked reference ^(...).
#pragma once

#include "engine/runtime/rt_var.h"

namespace kovra {

// Every dispatcher but the fetch takes a vk_ref. A typed number raises the operation's
// FUNCTION or COMMAND error; any other Value, or a record of no known kind, raises
// BYTECODE: compiled code never hands one over.

// $DATA: 0, 1, 10 or 11.
const Value* kvr_runtime_util_data(const Value* ref);
// $ORDER and $QUERY; a null direction is forward.
const Value* kvr_runtime_util_order(const Value* ref, const Value* direction);
const Value* kvr_runtime_util_query(const Value* ref, const Value* direction);
// $GET: the value, or when there is none the empty string (null with null_when_absent).
const Value* kvr_runtime_util_get_defined(const Value* ref, bool null_when_absent);
// SET $BIT(var,position)=bit: RANGE for a position outside 1 to 262104.
void kvr_runtime_util_set_bit(const Value* ref, const Value* position, const Value* bit);
// SET: the value is a fetched one.
void kvr_runtime_util_set(const Value* ref, const Value* value);
// $INCREMENT: the new value; a null increment adds 1.
const Value* kvr_runtime_util_increment(const Value* ref, const Value* increment);
// KILL, KVALUE and KSUBSCRIPTS; the StringStack is as it was afterwards.
void kvr_runtime_util_kill(const Value* ref);
void kvr_runtime_util_kvalue(const Value* ref);
void kvr_runtime_util_ksubscripts(const Value* ref);

// A vk_ref as it is; a vk_naked_ref joined with the naked indicator into a new global
// reference: the indicator's last subscript replaced by the naked subscripts. NAKED (M1)
// without an indicator to join, SUBSCRIPT beyond 63 subscripts, BYTECODE for another Value.
Value* kvr_runtime_util_resolve_naked(const Value* ref);

// The value a vk_ref or vk_naked_ref names; an undefined node raises UNDEFINED.
const Value* kvr_runtime_util_read(const Value* ref);

// The operand fetch: a reference is replaced by the value it names, any other Value is
// its own operand.
inline const Value* kvr_runtime_util_get(const Value* v) {
  const int kind = rt_var_kind(v);
  return kind == vk_ref || kind == vk_naked_ref ? kvr_runtime_util_read(v) : v;
}

}  // namespace kovra
