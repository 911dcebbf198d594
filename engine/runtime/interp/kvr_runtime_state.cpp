#include "engine/runtime/interp/kvr_runtime_state.h"

#include "engine/runtime/interp/rt_frame_release.h"
#include "platform/program_image.h"

namespace kovra {

namespace {

// Half a megabyte of routine objects: static, so the process never has to allocate them.
KOVRA_LARGE_ZEROED RoutineSlot g_slots[kRoutineSlots];

constexpr InterpreterState make_state() {
  InterpreterState s{};
  s.slots = g_slots;
  for (int i = 0; i < kRoutineSlots; ++i) s.mru[i] = uint8_t(i);
  return s;
}

}  // namespace

constinit InterpreterState g_interpreter_state = make_state();

void kvr_runtime_state_release() {
  // Only the slots taken are read and written: a slot never used keeps its page of the
  // static area untouched (an engine ending after a direct-mode line used none).
  const uint16_t taken = kvr_runtime_state().taken;
  for (int i = 0; i < kRoutineSlots; ++i)
    if ((taken >> i) & 1) g_slots[i].routine = g_slots[i].nspace = CountedName{};
  kvr_runtime_state() = make_state();
}

}  // namespace kovra
