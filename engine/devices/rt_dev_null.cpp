/*
 * Fills a record's two read slots with functions that return the empty string or -1 without
 * waiting.
 */
#include "engine/devices/rt_dev_null.h"

#include "engine/devices/rt_dev_timed.h"

namespace kovra {

namespace {

const Value* read_string(DeviceRecord*, const Value*, const Value* timeout) {
  // With a timeout given the read counts as finished in time; without one the test flag keeps its
  // former value.
  if (timeout != nullptr) rt_dev_set_test(true);
  return rt_var_push_bytes(0, "");
}

const Value* read_char(DeviceRecord*, const Value* timeout) {
  if (timeout != nullptr) rt_dev_set_test(true);
  return rt_var_push_int(-1);
}

DeviceRecord* with_reads(DeviceRecord* dev) {
  dev->ops.read_string = read_string;
  dev->ops.read_char = read_char;
  return dev;
}

}  // namespace

DeviceRecord* rt_dev_null_open_principal() {
  DeviceRecord* dev = with_reads(rt_dev_alloc_principal("|NULL|"));
  rt_dev_set_principal(dev);
  return dev;
}

DeviceRecord* rt_dev_null_open(const Value* name, int) { return with_reads(rt_dev_alloc(name)); }

}  // namespace kovra
