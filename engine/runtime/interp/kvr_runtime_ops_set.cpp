// SET (op 67): one value stored into each target in source order: variables through the
// reference dispatch, special variables by their own rules. A target that fails leaves
// the ones before it set.
#include "engine/devices/rt_dev.h"
#include "engine/runtime/interp/kvr_runtime_ops.h"
#include "engine/runtime/interp/rt_error_frames.h"
#include "engine/runtime/interp/rt_error_trap.h"
#include "engine/runtime/vars/kvr_local.h"
#include "engine/runtime/vars/rt_naked.h"

namespace kovra {

namespace {

// Targets of one SET: the count is one byte.
constexpr int kMaxTargets = 255;

[[noreturn]] void raise_bytecode(const Value* target) {
  rt_raise_kind(ek_bytecode, "kvr_runtime", rl_bytecode, target);
}

void set_position(void (*DeviceOps::*operation)(DeviceRecord*, int64_t), const Value* value) {
  const int64_t position = rt_dev_check_position(value);
  DeviceRecord* dev = rt_dev_current();
  if (dev->ops.*operation) (dev->ops.*operation)(dev, position);
}

void set_special(const Value* target, const Value* value) {
  // A Ctrl-C pending before a special variable changes is taken first.
  db_check_interrupt();
  switch (rt_var_int32(target)) {
    case st_etrap:
      return rt_error_set_etrap(value);
    case st_ecode:
      if (rt_var_is_string(value) && rt_var_string_length(value) == 0) return rt_error_clear();
      rt_raise_ecode(value);
    case st_zerror:
      return rt_zerror_set(value);
    case st_x:
      return set_position(&DeviceOps::set_x, value);
    case st_y:
      return set_position(&DeviceOps::set_y, value);
    case st_reference:
      return rt_naked_assign(value);
    case st_key: {
      DeviceRecord* dev = rt_dev_current();
      if (dev->ops.set_key) dev->ops.set_key(dev, value);
      return;
    }
    case st_device:
      return rt_dev_set_device_var(value);
    case st_ztrap:
      return rt_ztrap_assign(value);
    default:
      raise_bytecode(target);
  }
}

void store(const Value* target, const Value* value) {
  switch (target ? rt_var_kind(target) : 0) {
    case vk_ref:
    case vk_naked_ref:
      return kvr_runtime_util_set(kvr_runtime_util_resolve_naked(target), value);
    case vk_svn_target:
      return set_special(target, value);
    case vk_fn_target:
      return kvr_runtime_set_function_target(*reinterpret_cast<const FnTarget*>(target), value);
    default:
      raise_bytecode(target);
  }
}

// SET of one unsubscripted local (op_set_local_*): the value, then the name at its site.
bool set_local(uint8_t* slot, const Value* name) {
  kvr_runtime_set_local_at(slot, name, pop_value());
  return cut_and_go_on();
}

}  // namespace

// SET x=x+c: the local's value read at its site as a read takes it (UNDEFINED with its
// name), the sum worked out as op_add_int does and SET at the same site; an int32 whose
// sum stays one is added in its node in place.
bool kvr_op_set_local_add_int(RunState& r) {
  uint8_t* slot = tape_site(r);
  const auto constant = static_cast<int32_t>(tape_u32(r));
  const Value* name = tape_name(r);
  const LocalSite* site = kvr_local_site(slot);
  const Value* value = site != nullptr ? kvr_local_site_value(*site) : kvr_local_get_at(slot, name);
  int32_t sum;
  if (site != nullptr && site->settable && rt_var_kind(value) == vk_int32 &&
      !__builtin_add_overflow(rt_var_int32(value), constant, &sum)) {
    kvr_local_site_put_int32(*site, sum);
  } else {
    kvr_runtime_set_local_at(slot, name, kvr_arithmetic_int<SmallArith::add, rt_binary_oper_add>(value, constant));
  }
  return cut_and_go_on();
}

// SET x=f(...) of a built-in whose arguments are on the stack: the built-in called and
// its result SET at the local's site, with no push and pop between them.
bool kvr_op_set_local_call(RunState& r) {
  const BuiltinCall call = kvr_runtime_call_table[tape_u8(r)];
  uint8_t* slot = tape_site(r);
  const Value* name = tape_name(r);
  kvr_runtime_set_local_at(slot, name, call());
  return cut_and_go_on();
}

bool kvr_op_set_local_pool8(RunState& r) {
  uint8_t* slot = tape_site(r);
  return set_local(slot, kvr_runtime_pool_value(tape_u8(r)));
}
bool kvr_op_set_local_pool16(RunState& r) {
  uint8_t* slot = tape_site(r);
  return set_local(slot, kvr_runtime_pool_value(tape_u16(r)));
}
bool kvr_op_set_local_inline(RunState& r) {
  uint8_t* slot = tape_site(r);
  return set_local(slot, tape_name(r));
}

bool kvr_op_set(RunState& r) {
  const int n = tape_u8(r);
  const Value* value = pop_value();
  const Value* targets[kMaxTargets];
  rt_stack_pop_n(std::size_t(n), targets);
  for (int i = 0; i < n; ++i) store(targets[i], value);
  kvr_runtime_reset_stacks();
  return true;
}

}  // namespace kovra
