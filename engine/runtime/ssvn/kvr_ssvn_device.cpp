// ^$DEVICE: the process's device table, whatever kinds of device it holds.
#include "engine/devices/rt_dev.h"
#include "engine/runtime/ssvn/kvr_ssvn_internal.h"

namespace kovra {

namespace {

enum DeviceLine : int {
  dl_data_count = 337,
  dl_data_target = 344,
  dl_order_count = 666,
  dl_order_direction = 683,
  dl_query_count = 1029,
  dl_query_direction = 1045,
};

const Value* data(RefRecord& ref, const Value* target) {
  kvr_ssvn_one_subscript(ref, dl_data_count);
  // A device node has no value to hand over, so asking for one is an error even when the device
  // exists.
  if (target != nullptr) kvr_ssvn_raise_function(ref, dl_data_target);
  return rt_var_push_int(rt_dev_find(kvr_ssvn_subscript_text(ref)) != nullptr ? 1 : 0);
}

// Shared by $ORDER and $QUERY, which differ in their error lines. The count is checked first: two
// subscripts with direction -1 raise M38, not FUNCTION.
const Value* next_name(RefRecord& ref, int32_t direction, int count_line, int direction_line) {
  kvr_ssvn_one_subscript(ref, count_line);
  if (direction != 1) kvr_ssvn_raise_function(ref, direction_line);
  return rt_dev_next_name(kvr_ssvn_subscript_text(ref));
}

const Value* order(RefRecord& ref, int32_t direction) {
  return next_name(ref, direction, dl_order_count, dl_order_direction);
}

const Value* query(RefRecord& ref, int32_t direction) {
  const Value* name = next_name(ref, direction, dl_query_count, dl_query_direction);
  // An empty name ends the walk and goes back bare, not wrapped as ^$DEVICE("").
  if (rt_var_string_length(name) == 0) return name;
  return kvr_ssvn_query_text("DEVICE", rt_var_string_view(name));
}

}  // namespace

// The two nulls must stay matched by refusals in the DEVICE row of kSsvns.
const SsvnHandlers kSsvnDevice{data, order, query, nullptr, nullptr};

}  // namespace kovra
