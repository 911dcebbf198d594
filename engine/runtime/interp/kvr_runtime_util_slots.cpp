// Routine slots let go when their routine's compiled object changes in the database.
#include <string_view>

#include "engine/runtime/interp/kvr_runtime_state.h"
#include "engine/runtime/interp/kvr_runtime_util.h"
#include "engine/core/rt_reftext.h"

namespace kovra {

namespace {

bool same(const CountedName& held, std::string_view name) {
  return rt_name_utils_compare(rt_counted_name(held), name) == 0;
}

}  // namespace

void kvr_runtime_util_drop_routine(const Value* nspace, const Value* routine) {
  if (nspace == nullptr) return;
  const StringStackMark mark;
  const std::string_view space = rt_var_string_view(rt_var_string_of(nspace));
  const std::string_view name = routine ? rt_var_string_view(rt_var_string_of(routine)) : std::string_view();
  InterpreterState& s = kvr_runtime_state();
  for (int i = 0; i < kRoutineSlots; ++i) {
    RoutineSlot& slot = s.slots[i];
    if (slot.routine.length == 0 || (routine && !same(slot.routine, name)) || !same(slot.nspace, space)) continue;
    // An empty routine name frees the slot; the current one then raises EDITED when its
    // code is needed again.
    slot.routine.length = 0;
    slot.nspace.length = 0;
  }
}

}  // namespace kovra
