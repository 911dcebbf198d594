// The routine slots as the interpreter uses them: finding and taking a slot in
// most-recently-used order, labels and lines of the current slot, and its pool operands.
#include <algorithm>

#include "engine/storage/routines/kvr_routine_object.h"
#include "engine/runtime/interp/kvr_runtime.h"
#include "engine/core/rt_compare.h"

namespace kovra {

namespace {

// Moves a slot to the front of the order.
void touch(InterpreterState& s, int index) {
  uint8_t* position = std::find(s.mru, s.mru + kRoutineSlots, uint8_t(index));
  std::rotate(s.mru, position, position + 1);
}

bool same_name(const CountedName& slot_name, const Value* name) {
  return rt_compare_bytes(slot_name.bytes, slot_name.length, rt_var_string_bytes(name), rt_var_string_length(name)) ==
         0;
}

const uint8_t* current_object() { return kvr_runtime_current_slot().object; }

}  // namespace

RoutineSlot* kvr_runtime_find_routine_slot(const Value* routine, const Value* nspace) {
  InterpreterState& s = kvr_runtime_state();
  for (const uint8_t index : s.mru) {
    RoutineSlot& slot = s.slots[index];
    if (slot.routine.length == 0 || !same_name(slot.routine, routine) || !same_name(slot.nspace, nspace)) continue;
    touch(s, index);
    s.current_slot = index;
    return &slot;
  }
  return nullptr;
}

RoutineSlot* kvr_runtime_take_routine_slot() {
  InterpreterState& s = kvr_runtime_state();
  const uint8_t* free =
      std::find_if(s.mru, s.mru + kRoutineSlots, [&](uint8_t index) { return s.slots[index].routine.length == 0; });
  const int index = free != s.mru + kRoutineSlots ? *free : s.mru[kRoutineSlots - 1];
  touch(s, index);
  s.taken = uint16_t(s.taken | (1u << index));
  return &s.slots[index];
}

int kvr_runtime_compare_label(const Value* label, const LabelEntry& entry) {
  const Value* name = rt_var_at(kvr_routine_pool(current_object()) + entry.name);
  return rt_compare_names(label, name);
}

const Value* kvr_runtime_push_pool_value(uint16_t offset) { return rt_var_push_copy(kvr_runtime_pool_value(offset)); }

}  // namespace kovra
