// Handlers of LOCK: the name list between its markers, the time-out, and the argumentless
// form.
#include <algorithm>

#include "engine/runtime/interp/kvr_runtime_ops.h"
#include "engine/runtime/process/rt_lock_util.h"

namespace kovra {

namespace {

constexpr int kNakedLockLine = 180;

[[noreturn]] void raise_bytecode() { rt_raise_kind(ek_bytecode, "kvr_runtime", rl_bytecode); }

// Unwinds the stack from the top: the time-out, then a marker byte and a name for each entry,
// until the list marker ends the loop.
bool lock_list(LockForm form) {
  const Value* timeout = rt_stack_pop();
  const Value* names[kMaxLockNames];
  int count = 0;
  for (;;) {
    const uint8_t marker = rt_stack_pop_byte();
    if (marker == kvr_op_byte(Opcode::op_mark_lock_list)) break;
    // The count is tested before the store, so one name more than kMaxLockNames raises instead of
    // writing past the array.
    if (marker != kvr_op_byte(Opcode::op_mark_lock_name) || count == kMaxLockNames) raise_bytecode();
    names[count++] = rt_stack_pop();
  }
  // Names pushed as A, B, C pop as C, B, A; this restores the pushed order.
  std::reverse(names, names + count);
  RefRecord* refs[kMaxLockNames];
  for (int i = 0; i < count; ++i) {
    // A null name gets kind 0 and so ends in the bytecode error below.
    const int kind = names[i] ? rt_var_kind(names[i]) : 0;
    if (kind == vk_naked_ref) rt_raise_kind(ek_syntax, "kvr_runtime", kNakedLockLine);
    if (kind != vk_ref) raise_bytecode();
    refs[i] = rt_var_ref(const_cast<Value*>(names[i]));
    kvr_runtime_util_canonicalise(*refs[i]);
  }
  // Reached only once every name has passed its checks; an absent time-out stays null.
  rt_lock_command(form, count, refs, timeout ? kvr_runtime_util_get(timeout) : nullptr);
  return cut_and_go_on();
}

}  // namespace

bool kvr_op_lock(RunState&) { return lock_list(lf_plain); }
bool kvr_op_lock_add(RunState&) { return lock_list(lf_add); }
bool kvr_op_lock_remove(RunState&) { return lock_list(lf_remove); }

bool kvr_op_lock_release_all(RunState&) {
  rt_lock_command(lf_plain, 0, nullptr, nullptr);
  return cut_and_go_on();
}

}  // namespace kovra
