// Handlers of the variables: locals fetched by name, $DATA, $GET, $NAME, $ORDER, $QUERY,
// $INCREMENT, $REFERENCE and NEW of it, KILL, KVALUE, KSUBSCRIPTS, NEW, ZNEW, MERGE and
// the listing of argumentless WRITE and ZWRITE. References reach the variable layers
// through the reference dispatch, naked references completed first.

#include "engine/functions/kvr_f_reference_text.h"
#include "engine/runtime/vars/kvr_global.h"
#include "engine/runtime/vars/kvr_local.h"
#include "engine/runtime/interp/kvr_runtime_ops.h"
#include "engine/runtime/vars/rt_merge.h"
#include "engine/runtime/vars/rt_naked.h"

namespace kovra {

namespace {

// Names of an exclusive list: its count is one byte.
constexpr int kMaxListNames = 255;

const Value* pop_ref() { return kvr_runtime_util_resolve_naked(rt_stack_pop()); }

[[noreturn]] void raise_bytecode() { rt_raise_kind(ek_bytecode, "kvr_runtime", rl_bytecode); }

// A name of a NEW, ZNEW or exclusive list: a local reference, as the compiler makes it.
RefRecord& local_name(const Value* v) {
  if (v == nullptr || rt_var_kind(v) != vk_ref || rt_var_ref(v)->ref_kind != rk_local) raise_bytecode();
  return *rt_var_ref(const_cast<Value*>(v));
}

void expect_marker(Opcode marker) {
  if (rt_stack_pop_byte() != kvr_op_byte(marker)) raise_bytecode();
}

template <void (*Operation)()>
bool all_form(RunState&) {
  Operation();
  return cut_and_go_on();
}

template <void (*Operation)(const Value*)>
bool ref_form(RunState&) {
  Operation(pop_ref());
  return cut_and_go_on();
}

template <void (*Operation)(const ExclusionList&)>
bool except_form(RunState& r) {
  const int n = tape_u8(r);
  const Value* names[kMaxListNames];
  rt_stack_pop_n(std::size_t(n), names);
  for (int i = 0; i < n; ++i) local_name(names[i]);
  Operation({names, n});
  return cut_and_go_on();
}

bool order(const Value* direction) {
  const Value* ref = pop_ref();
  return push_result(kvr_runtime_util_order(ref, direction ? kvr_runtime_util_get(direction) : nullptr));
}

bool query(const Value* direction) {
  const Value* ref = pop_ref();
  return push_result(kvr_runtime_util_query(ref, direction ? kvr_runtime_util_get(direction) : nullptr));
}

bool increment(const Value* amount) {
  const Value* ref = pop_ref();
  return push_result(kvr_runtime_util_increment(ref, amount ? kvr_runtime_util_get(amount) : nullptr));
}

}  // namespace

// The node the site keeps, else the name looked up in place: the value pushed is a copy,
// and an UNDEFINED error takes the name's text when it is raised.
bool kvr_op_local_value_pool8(RunState& r) {
  uint8_t* slot = tape_site(r);
  const uint8_t name = tape_u8(r);
  if (const LocalSite* site = kvr_local_site(slot)) return push_result(kvr_local_kept_value(*site));
  return push_result(kvr_local_get_at(slot, kvr_runtime_pool_value(name)));
}
bool kvr_op_local_value_pool16(RunState& r) {
  uint8_t* slot = tape_site(r);
  const uint16_t name = tape_u16(r);
  if (const LocalSite* site = kvr_local_site(slot)) return push_result(kvr_local_kept_value(*site));
  return push_result(kvr_local_get_at(slot, kvr_runtime_pool_value(name)));
}
bool kvr_op_local_value_inline(RunState& r) {
  uint8_t* slot = tape_site(r);
  const Value* name = tape_name(r);
  if (const LocalSite* site = kvr_local_site(slot)) return push_result(kvr_local_kept_value(*site));
  return push_result(kvr_local_get_at(slot, name));
}

// The same without the copy: the value in place, for code that uses it before anything
// can change the variable (kvr_parser_fuse_views).
bool kvr_op_local_view_pool8(RunState& r) {
  uint8_t* slot = tape_site(r);
  const uint8_t name = tape_u8(r);
  return push_result(kvr_local_read_at(slot, kvr_runtime_pool_value(name)));
}
bool kvr_op_local_view_pool16(RunState& r) {
  uint8_t* slot = tape_site(r);
  const uint16_t name = tape_u16(r);
  return push_result(kvr_local_read_at(slot, kvr_runtime_pool_value(name)));
}
bool kvr_op_local_view_inline(RunState& r) {
  uint8_t* slot = tape_site(r);
  return push_result(kvr_local_read_at(slot, tape_name(r)));
}

bool kvr_op_data(RunState&) { return push_result(kvr_runtime_util_data(pop_ref())); }

bool kvr_op_data_value(RunState&) {
  const Value* target = rt_stack_pop();
  return push_result(kvr_runtime_util_data_value(pop_ref(), target));
}

// A structured system variable name the compiler does not know.
bool kvr_op_ssvn_name_error(RunState&) { rt_raise_mcode(60, ek_ssvn_name, "kvr_ssvn", 5); }

bool kvr_op_get1(RunState&) { return push_result(kvr_runtime_util_get_defined(pop_ref(), false)); }

bool kvr_op_get2(RunState&) {
  const Value* fallback = rt_stack_pop();
  const Value* value = kvr_runtime_util_get_defined(pop_ref(), true);
  return push_result(value ? value : kvr_runtime_util_get(fallback));
}

bool kvr_op_name1(RunState&) { return push_result(kvr_f_reference_text(*rt_var_ref(pop_ref()), nullptr)); }

bool kvr_op_name2(RunState&) {
  const Value* count = rt_stack_pop();
  const RefRecord& ref = *rt_var_ref(pop_ref());
  return push_result(kvr_f_reference_text(ref, kvr_runtime_util_get(count)));
}

bool kvr_op_order1(RunState&) { return order(nullptr); }
bool kvr_op_order2(RunState&) { return order(rt_stack_pop()); }

// $ORDER of name(v*n,local) in one instruction: the reference made here, from the tape
// and the n subscripts on the stack, and its last subscript the local's value read at
// its site in place (an undefined local raises UNDEFINED with its name, as its read
// does); the direction a constant on the tape. With kOrderSetsLocal the answer is SET
// into that local (SET x=$ORDER(...,x)) and the command ends.
template <RefKind Kind>
bool kvr_op_order_site(RunState& r) {
  const int count = tape_u8(r);
  const uint8_t flags = tape_u8(r);
  RefRecord ref;
  ref.header = static_cast<uint16_t>(vk_ref);
  ref.ref_kind = Kind;
  ref.nspace = nullptr;
  ref.name = tape_name(r);
  uint8_t* slot = tape_site(r);
  const Value* local = tape_name(r);
  rt_stack_pop_n(std::size_t(count), ref.subscripts);
  for (int i = 0; i < count; ++i) ref.subscripts[i] = kvr_runtime_util_get(ref.subscripts[i]);
  ref.subscripts[count] = kvr_local_read_at(slot, local);
  ref.count = count + 1;
  kvr_runtime_util_canonicalise(ref);
  const Value* direction = flags & kOrderBackward ? rt_var_push_int(-1) : nullptr;
  const Value* answer = Kind == rk_global ? kvr_global_order(ref, direction) : kvr_local_order(ref, direction);
  if ((flags & kOrderSetsLocal) == 0) return push_result(answer);
  kvr_runtime_set_local_at(slot, local, answer);
  return cut_and_go_on();
}
template bool kvr_op_order_site<rk_local>(RunState&);
template bool kvr_op_order_site<rk_global>(RunState&);

// x="" and x'="" of an unsubscripted local, its value read at its site in place.
template <bool Equal>
bool kvr_op_local_equal_empty(RunState& r) {
  uint8_t* slot = tape_site(r);
  return push_result(kvr_equal_empty(kvr_local_read_at(slot, tape_name(r)), Equal));
}
template bool kvr_op_local_equal_empty<true>(RunState&);
template bool kvr_op_local_equal_empty<false>(RunState&);
bool kvr_op_zprevious(RunState&) { return order(rt_var_push_int(-1)); }
bool kvr_op_query1(RunState&) { return query(nullptr); }
bool kvr_op_query2(RunState&) { return query(rt_stack_pop()); }
bool kvr_op_increment1(RunState&) { return increment(nullptr); }
bool kvr_op_increment2(RunState&) { return increment(rt_stack_pop()); }

bool kvr_op_reference(RunState&) { return push_result(rt_naked_reference()); }

bool kvr_op_new_reference(RunState&) {
  rt_naked_clear_frame();
  return true;
}

bool kvr_op_new_reference_value(RunState&) {
  rt_naked_set_reference(pop_value());
  return cut_and_go_on();
}

bool kvr_op_mark(RunState& r) {
  rt_stack_push_byte(r.opcode);
  return true;
}

bool kvr_op_kill_all(RunState& r) { return all_form<kvr_local_kill_all>(r); }
bool kvr_op_kill(RunState& r) { return ref_form<kvr_runtime_util_kill>(r); }
bool kvr_op_kill_except(RunState& r) { return except_form<kvr_local_kill_except>(r); }

bool kvr_op_kill_marked(RunState&) {
  expect_marker(Opcode::op_mark_kill_ref);
  const Value* ref = rt_stack_pop();
  expect_marker(Opcode::op_mark_kill);
  kvr_runtime_util_kill(kvr_runtime_util_resolve_naked(ref));
  return cut_and_go_on();
}

bool kvr_op_kvalue_all(RunState& r) { return all_form<kvr_local_kvalue_all>(r); }
bool kvr_op_kvalue(RunState& r) { return ref_form<kvr_runtime_util_kvalue>(r); }
bool kvr_op_kvalue_except(RunState& r) { return except_form<kvr_local_kvalue_except>(r); }
bool kvr_op_ksubscripts_all(RunState& r) { return all_form<kvr_local_ksubscripts_all>(r); }
bool kvr_op_ksubscripts(RunState& r) { return ref_form<kvr_runtime_util_ksubscripts>(r); }
bool kvr_op_ksubscripts_except(RunState& r) { return except_form<kvr_local_ksubscripts_except>(r); }

bool kvr_op_new_all(RunState& r) { return all_form<kvr_local_new_all>(r); }
bool kvr_op_new_except(RunState& r) { return except_form<kvr_local_new_except>(r); }

bool kvr_op_new_name(RunState&) {
  kvr_local_new(local_name(rt_stack_pop()), -1, true);
  return cut_and_go_on();
}

bool kvr_op_new_marked(RunState&) {
  for (;;) {
    const uint8_t marker = rt_stack_pop_byte();
    if (marker == kvr_op_byte(Opcode::op_mark_new_list)) return cut_and_go_on();
    if (marker != kvr_op_byte(Opcode::op_mark_new_name)) raise_bytecode();
    kvr_local_new(local_name(rt_stack_pop()), -1, true);
  }
}

bool kvr_op_new_name_value(RunState&) {
  const Value* value = pop_value();
  kvr_local_new_value(local_name(rt_stack_pop()), value);
  return cut_and_go_on();
}

bool kvr_op_znew_all(RunState& r) { return all_form<kvr_local_znew_all>(r); }
bool kvr_op_znew_except(RunState& r) { return except_form<kvr_local_znew_except>(r); }

bool kvr_op_znew(RunState&) {
  kvr_local_znew(local_name(rt_stack_pop()));
  return cut_and_go_on();
}

bool kvr_op_merge(RunState&) {
  const Value* source = rt_stack_pop();
  const Value* target = pop_ref();
  rt_merge_command(target, kvr_runtime_util_resolve_naked(source));
  return cut_and_go_on();
}

bool kvr_op_zwrite_all(RunState& r) { return all_form<kvr_local_write_all>(r); }

}  // namespace kovra
