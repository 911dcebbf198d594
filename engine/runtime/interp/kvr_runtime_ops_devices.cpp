// Handlers of the device commands: OPEN, USE, CLOSE, READ and ZZDUMP. Each fills the
// device-parameter list from the stack, calls the device table and cuts the stacks back.
#include "engine/devices/rt_dev.h"
#include "engine/runtime/interp/kvr_runtime_ops.h"

namespace kovra {

namespace {

const Value* pop_optional() {
  const Value* v = rt_stack_pop();
  return v != nullptr ? kvr_runtime_util_get(v) : nullptr;
}

// The n {keyword, value} pairs under the top, in source order, into the list.
void pop_params(int n) {
  const Value* pushed[2 * kMaxDeviceParams];
  rt_stack_pop_n(std::size_t(2 * n), pushed);
  DeviceParam* list = rt_dev_param_list();
  for (int i = 0; i < n; ++i) {
    list[i].keyword = pushed[2 * i] != nullptr ? kvr_runtime_util_get(pushed[2 * i]) : nullptr;
    list[i].value = pushed[2 * i + 1] != nullptr ? kvr_runtime_util_get(pushed[2 * i + 1]) : nullptr;
  }
}

int param_count(RunState& r) {
  const int n = tape_u8(r);
  if (n > kMaxDeviceParams) rt_raise_kind(ek_bytecode, "kvr_runtime", rl_bytecode);
  return n;
}

void store(const Value* target, const Value* value) {
  kvr_runtime_util_set(kvr_runtime_util_resolve_naked(target), value);
}

}  // namespace

bool kvr_op_open(RunState& r) {
  const int n = param_count(r);
  const Value* space = pop_optional();
  const Value* timeout = pop_optional();
  pop_params(n);
  rt_dev_open(pop_value(), n, timeout, space);
  return cut_and_go_on();
}

bool kvr_op_use(RunState& r) {
  const int n = param_count(r);
  const Value* space = pop_optional();
  pop_params(n);
  rt_dev_use(pop_value(), space, n);
  return cut_and_go_on();
}

bool kvr_op_close(RunState& r) {
  const int n = param_count(r);
  pop_params(n);
  rt_dev_close_by_name(pop_value(), n);
  return cut_and_go_on();
}

bool kvr_op_close_all(RunState&) {
  rt_dev_close_all();
  return cut_and_go_on();
}

bool kvr_op_read(RunState&) {
  const Value* timeout = pop_optional();
  const Value* length = pop_optional();
  const Value* target = rt_stack_pop();
  store(target, rt_dev_read_string(length, timeout));
  return cut_and_go_on();
}

bool kvr_op_read_char(RunState&) {
  const Value* timeout = pop_optional();
  const Value* target = rt_stack_pop();
  store(target, rt_dev_read_char(timeout));
  return cut_and_go_on();
}

bool kvr_op_zzdump(RunState&) {
  rt_dev_hex_dump(pop_value());
  return cut_and_go_on();
}

}  // namespace kovra
