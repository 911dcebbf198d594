// Handlers of WRITE and of the special variables of the current and principal device.
#include "engine/devices/rt_dev.h"
#include "engine/runtime/interp/kvr_runtime_ops.h"

namespace kovra {

// Hands WRITE's operands to the device layer and pushes the device's special variables as results.
// The first three write handlers pop one operand each, form feed and newline none. The device call
// comes before the reset, because the popped Value may still lie on the stacks that the reset
// clears.
bool kvr_op_write_expr(RunState&) {
  rt_dev_write_string(pop_value());
  kvr_runtime_reset_stacks();
  return true;
}

bool kvr_op_write_char(RunState&) {
  rt_dev_write_char(pop_value());
  kvr_runtime_reset_stacks();
  return true;
}

bool kvr_op_write_tab(RunState&) {
  rt_dev_write_tab(pop_value());
  kvr_runtime_reset_stacks();
  return true;
}

bool kvr_op_write_formfeed(RunState&) {
  rt_dev_write_formfeed();
  kvr_runtime_reset_stacks();
  return true;
}

bool kvr_op_write_newline(RunState&) {
  rt_dev_write_newline();
  kvr_runtime_reset_stacks();
  return true;
}

bool kvr_op_x(RunState&) { return push_result(rt_dev_get_x()); }
bool kvr_op_y(RunState&) { return push_result(rt_dev_get_y()); }
bool kvr_op_key(RunState&) { return push_result(rt_dev_get_key()); }
bool kvr_op_za(RunState&) { return push_result(rt_dev_get_za()); }
bool kvr_op_zb(RunState&) { return push_result(rt_dev_get_zb()); }
// The current device has to be turned into its name before it can be pushed; the principal device
// goes the same way.
bool kvr_op_io(RunState&) { return push_result(rt_dev_name(rt_dev_current())); }
bool kvr_op_principal(RunState&) { return push_result(rt_dev_name(rt_dev_principal())); }
bool kvr_op_zeof(RunState&) { return push_result(rt_dev_get_zeof()); }
bool kvr_op_device_value(RunState&) { return push_result(rt_dev_device_var()); }

}  // namespace kovra
