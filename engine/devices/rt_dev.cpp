#include "engine/devices/rt_dev.h"

#include <cstring>
#include <limits>
#include <string>

#include "engine/runtime/rt_error.h"

namespace kovra {

namespace {

// Stands for the principal and the current device until start-up chooses one: every
// slot is empty, so writes go nowhere and reads give their defaults.
DeviceRecord g_no_device{};

struct DeviceState {
  DeviceRecord* principal = &g_no_device;
  DeviceRecord* current = &g_no_device;
  std::string device_var;  // $DEVICE
};

DeviceState& state() {
  static DeviceState s;
  return s;
}

const DeviceOps& current_ops() { return rt_dev_current()->ops; }

const Value* push_integer(int64_t x) {
  if (x >= std::numeric_limits<int32_t>::min() && x <= std::numeric_limits<int32_t>::max())
    return rt_var_push_int(int32_t(x));
  return rt_var_push_int64(x);
}

int64_t integer_of(const Value* v) {
  StringStackMark mark;
  return rt_var_int64(rt_var_int64_of(v));
}

}  // namespace

void rt_dev_set_principal(DeviceRecord* dev) {
  state().principal = dev != nullptr ? dev : &g_no_device;
  state().current = state().principal;
}

void rt_dev_set_current(DeviceRecord* dev) { state().current = dev != nullptr ? dev : state().principal; }

DeviceRecord* rt_dev_principal() { return state().principal; }
DeviceRecord* rt_dev_current() { return state().current; }

void rt_dev_write_string(const Value* v) {
  DeviceRecord* dev = rt_dev_current();
  if (dev->ops.write_string == nullptr) return;
  StringStackMark mark;
  const Value* text = rt_var_string_of(v);
  const std::size_t length = rt_var_string_length(text);
  if (length != 0) dev->ops.write_string(dev, rt_var_string_bytes(text), length);
}

void rt_dev_write_newline() {
  if (current_ops().write_newline != nullptr) current_ops().write_newline(rt_dev_current());
}

void rt_dev_write_tab(const Value* column) {
  if (current_ops().write_tab != nullptr) current_ops().write_tab(rt_dev_current(), integer_of(column));
}

void rt_dev_write_char(const Value* code) {
  if (current_ops().write_char != nullptr) current_ops().write_char(rt_dev_current(), code);
}

void rt_dev_form_feed() {
  if (current_ops().form_feed != nullptr) current_ops().form_feed(rt_dev_current());
}

void rt_dev_finish_line() {
  const DeviceOps& ops = current_ops();
  if (ops.get_x == nullptr || ops.get_x(rt_dev_current()) == 0) return;
  rt_dev_write_newline();
}

void rt_dev_use_principal(const int* flag) {
  if (flag == nullptr || *flag == 0) return;
  DeviceRecord* principal = rt_dev_principal();
  state().current = principal;
  if (principal->ops.use_echo_on != nullptr) principal->ops.use_echo_on(principal);
}

const Value* rt_dev_get_x() {
  return push_integer(current_ops().get_x != nullptr ? current_ops().get_x(rt_dev_current()) : 0);
}

const Value* rt_dev_get_y() {
  return push_integer(current_ops().get_y != nullptr ? current_ops().get_y(rt_dev_current()) : 0);
}

const Value* rt_dev_get_key() {
  return current_ops().get_key != nullptr ? current_ops().get_key(rt_dev_current()) : rt_var_push_bytes(0, "");
}

const Value* rt_dev_get_za() {
  return current_ops().get_za != nullptr ? current_ops().get_za(rt_dev_current()) : rt_var_push_int(0);
}

const Value* rt_dev_get_zb() {
  return current_ops().get_zb != nullptr ? current_ops().get_zb(rt_dev_current()) : rt_var_push_int(0);
}

const Value* rt_dev_get_zeof() {
  return rt_var_push_int(current_ops().get_zeof != nullptr ? current_ops().get_zeof(rt_dev_current()) : 0);
}

const Value* rt_dev_name(const DeviceRecord* dev) {
  if (dev == nullptr) return rt_var_push_bytes(0, "");
  return rt_var_push_bytes(strnlen(dev->name, sizeof dev->name), dev->name);
}

void rt_dev_set_device_var(const Value* v) {
  StringStackMark mark;
  state().device_var = rt_var_string_view(rt_var_string_of(v));
}

const Value* rt_dev_device_var() {
  const std::string& text = state().device_var;
  return rt_var_push_bytes(text.size(), text.data());
}

int64_t rt_dev_check_position(const Value* v) {
  const int64_t position = integer_of(v);
  if (position < 0) rt_raise_mcode(43, ek_illegal_value, "rt_dev", 812);
  return position;
}

}  // namespace kovra
