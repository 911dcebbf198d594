// The interpreter's process-wide state that other runtime modules read: where
// execution stands (routine slot and code offset) and the routine slots themselves.
// One interpreter runs per engine process, on its main thread: nothing here is locked.
#pragma once

#include <cstdint>

#include "engine/runtime/interp/rt_frame.h"

namespace kovra {

inline constexpr int kRoutineSlots = 16;
inline constexpr int kRoutineObjectSize = 32768;

// One loaded routine: its object (header, pool, labels, code) and its names. An empty
// routine name marks a free slot.
struct RoutineSlot {
  uint16_t object_length;
  uint8_t object[kRoutineObjectSize];
  CountedName routine;
  CountedName nspace;
};

struct InterpreterState {
  RoutineSlot* slots;            // kRoutineSlots of them
  uint8_t mru[kRoutineSlots];    // slot indexes, most recently used first
  uint16_t taken;                // bit i: slot i was taken since the last release
  int32_t current_slot;          // index of the current routine slot
  int32_t code_offset;           // within the current slot's code area
  bool trap_stored;              // an $ETRAP was stored during this run
};

// The one state, initialised before any code runs (no guard to test on each use): the
// interpreter reads it for every constant of the pool.
extern InterpreterState g_interpreter_state;
inline InterpreterState& kvr_runtime_state() { return g_interpreter_state; }
inline RoutineSlot& kvr_runtime_current_slot() { return g_interpreter_state.slots[g_interpreter_state.current_slot]; }

}  // namespace kovra
