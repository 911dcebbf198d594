// Handlers of values and operators: pushes, unary operators, jumps and short circuits,
// and the building of variable references.
#include "engine/runtime/interp/kvr_runtime_ops.h"
#include "engine/core/rt_binary_oper.h"
#include "engine/core/rt_oper.h"

namespace kovra {

namespace {

bool jump_unless(RunState& r, uint32_t distance) {
  if (!rt_oper_truth(pop_value())) tape_skip(r, distance);
  return true;
}

// The left side of a short circuit: when its truth value is `decides`, the result is
// `result` and the right side is jumped over; otherwise the right side's code follows
// and gives the result.
bool short_circuit(RunState& r, uint32_t distance, bool decides, int32_t result) {
  if (rt_oper_truth(pop_value()) == decides) {
    rt_stack_push(rt_var_push_int(result));
    tape_skip(r, distance);
  }
  return true;
}

// A new reference of a kind to a name, pushed on the EvalStack.
RefRecord* push_ref(ValueKind header, RefKind kind, const Value* name) {
  Value* v = rt_var_push_ref();
  RefRecord* ref = rt_var_ref(v);
  ref->header = static_cast<uint16_t>(header);
  ref->ref_kind = kind;
  ref->name = name;
  rt_stack_push(v);
  return ref;
}

bool push_global_env(const Value* name) {
  // The environment was pushed before the name was read from the tape.
  const Value* environment = pop_value();
  push_ref(vk_ref, rk_global, name)->nspace = environment;
  return true;
}

// A subscript as the variable layers take it: a canonic number held in a string
// becomes that number ("1.5"), any other string stays a string ("01", "1.50").
const Value* canonic_subscript(const Value* v) {
  const Value* s = kvr_runtime_util_get(v);
  if (!rt_var_is_string(s)) return s;
  const Value* number;
  return rt_var_to_number(s, &number, nm_canonic) ? number : s;
}

[[noreturn]] void raise_max_index() { rt_raise_kind_text(ek_subscript, rl_max_index, "kvr_runtime", "MAX INDEX"); }

}  // namespace

bool kvr_op_nop(RunState&) { return true; }

bool kvr_op_push_pool8(RunState& r) {
  rt_stack_push(kvr_runtime_push_pool_value(tape_u8(r)));
  return true;
}

bool kvr_op_push_pool16(RunState& r) {
  rt_stack_push(kvr_runtime_push_pool_value(tape_u16(r)));
  return true;
}

// Only strings and the three numbers stand in the tape, so the copy needs no alignment.
bool kvr_op_push_inline(RunState& r) {
  const Value* v = rt_var_at(r.tape->data + r.tape->read_pos);
  const Value* copy = rt_var_push_copy(v);
  tape_skip(r, uint32_t(rt_var_kind(v) == vk_int32 ? 6 : rt_var_size(v)));
  rt_stack_push(copy);
  return true;
}

// The constant in place, for code that uses it before the tape can change
// (kvr_parser_fuse_views).
bool kvr_op_push_inline_view(RunState& r) {
  const Value* v = rt_var_at(r.tape->data + r.tape->read_pos);
  tape_skip(r, uint32_t(rt_var_size(v)));
  return push_result(v);
}

bool kvr_op_push_null(RunState&) {
  rt_stack_push(nullptr);
  return true;
}

bool kvr_op_fetch(RunState&) {
  rt_stack_push(pop_value());
  return true;
}

bool kvr_op_plus(RunState&) {
  rt_stack_push(rt_var_plus(pop_value()));
  return true;
}

bool kvr_op_negate(RunState&) {
  rt_stack_push(rt_var_negate(pop_value()));
  return true;
}

bool kvr_op_not(RunState&) {
  rt_stack_push(rt_var_not(pop_value()));
  return true;
}

bool kvr_op_jump_false8(RunState& r) { return jump_unless(r, tape_u8(r)); }
bool kvr_op_jump_false16(RunState& r) { return jump_unless(r, tape_u16(r)); }

bool kvr_op_jump8(RunState& r) {
  tape_skip(r, tape_u8(r));
  return true;
}

bool kvr_op_jump16(RunState& r) {
  tape_skip(r, tape_u16(r));
  return true;
}

bool kvr_op_select_none(RunState&) { rt_raise_mcode(4, ek_select, "kvr_runtime", rl_select); }

bool kvr_op_and_then8(RunState& r) { return short_circuit(r, tape_u8(r), false, 0); }
bool kvr_op_and_then16(RunState& r) { return short_circuit(r, tape_u16(r), false, 0); }
bool kvr_op_or_else8(RunState& r) { return short_circuit(r, tape_u8(r), true, 1); }
bool kvr_op_or_else16(RunState& r) { return short_circuit(r, tape_u16(r), true, 1); }
bool kvr_op_not_and_then8(RunState& r) { return short_circuit(r, tape_u8(r), false, 1); }
bool kvr_op_not_and_then16(RunState& r) { return short_circuit(r, tape_u16(r), false, 1); }
bool kvr_op_not_or_else8(RunState& r) { return short_circuit(r, tape_u8(r), true, 0); }
bool kvr_op_not_or_else16(RunState& r) { return short_circuit(r, tape_u16(r), true, 0); }

bool kvr_op_local_ref_pool8(RunState& r) {
  push_ref(vk_ref, rk_local, kvr_runtime_push_pool_value(tape_u8(r)));
  return true;
}

bool kvr_op_local_ref_pool16(RunState& r) {
  push_ref(vk_ref, rk_local, kvr_runtime_push_pool_value(tape_u16(r)));
  return true;
}

bool kvr_op_local_ref_inline(RunState& r) {
  push_ref(vk_ref, rk_local, tape_string(r));
  return true;
}

bool kvr_op_global_ref_pool8(RunState& r) {
  push_ref(vk_ref, rk_global, kvr_runtime_push_pool_value(tape_u8(r)));
  return true;
}

bool kvr_op_global_ref_pool16(RunState& r) {
  push_ref(vk_ref, rk_global, kvr_runtime_push_pool_value(tape_u16(r)));
  return true;
}

bool kvr_op_global_ref_inline(RunState& r) {
  push_ref(vk_ref, rk_global, tape_string(r));
  return true;
}

bool kvr_op_global_env_ref_pool8(RunState& r) { return push_global_env(kvr_runtime_push_pool_value(tape_u8(r))); }
bool kvr_op_global_env_ref_pool16(RunState& r) { return push_global_env(kvr_runtime_push_pool_value(tape_u16(r))); }
bool kvr_op_global_env_ref_inline(RunState& r) { return push_global_env(tape_string(r)); }

bool kvr_op_ssvn_ref_pool8(RunState& r) {
  push_ref(vk_ref, rk_ssvn, kvr_runtime_push_pool_value(tape_u8(r)));
  return true;
}

bool kvr_op_ssvn_ref_pool16(RunState& r) {
  push_ref(vk_ref, rk_ssvn, kvr_runtime_push_pool_value(tape_u16(r)));
  return true;
}

bool kvr_op_ssvn_ref_inline(RunState& r) {
  push_ref(vk_ref, rk_ssvn, tape_string(r));
  return true;
}

bool kvr_op_naked_ref(RunState&) {
  push_ref(vk_naked_ref, rk_global, nullptr);
  return true;
}

bool kvr_op_add_subscripts(RunState& r) {
  const int n = tape_u8(r);
  const Value* subscripts[255];
  rt_stack_pop_n(std::size_t(n), subscripts);
  const RefRecord* base = rt_var_ref(rt_stack_pop());
  if (base->count + n > kMaxSubscripts) raise_max_index();
  Value* copy = rt_var_push_copy(rt_var_at(base));
  RefRecord* ref = rt_var_ref(copy);
  for (int i = 0; i < n; ++i) ref->subscripts[ref->count + i] = canonic_subscript(subscripts[i]);
  ref->count += n;
  rt_stack_push(copy);
  return true;
}

bool kvr_op_set_subscripts(RunState& r) {
  const int n = tape_u8(r);
  if (n > kMaxSubscripts) raise_max_index();
  const Value* subscripts[kMaxSubscripts];
  rt_stack_pop_n(std::size_t(n), subscripts);
  const Value* v = rt_stack_top();
  RefRecord* ref = rt_var_ref(const_cast<Value*>(v));
  for (int i = 0; i < n; ++i) ref->subscripts[i] = canonic_subscript(subscripts[i]);
  ref->count = n;
  return true;
}

}  // namespace kovra
