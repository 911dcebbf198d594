// Readings and steps of engine state that only the tests need: each reads the records'
// public layout or calls the layers' own services, so production carries none of them.
#pragma once

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "engine/core/kvr_scope_guard.h"
#include "engine/core/kvr_upcall.h"
#include "engine/program/kovra_main_steps.h"
#include "engine/runtime/interp/kvr_runtime_state.h"
#include "engine/runtime/process/rt_proc_listener.h"
#include "engine/runtime/vars/rt_naked_state.h"
#include "engine/storage/routines/kvr_routine_object.h"
#include "engine/storage/shared/db_lock_table.h"
#include "engine/storage/shared/db_mutex.h"
#include "engine/storage/shared/db_server_block.h"

namespace kovra::test {

// Bytes the lock table's nodes and owner records take up now, read under its mutex.
inline uint32_t lock_table_bytes_in_use() {
  LocksMemory& table = rt_lock_table_open();
  const MutexGuard hold(mutex_lock);
  return table.region.header->in_use;
}

// The instance lock taken as a service start takes it, with the leftovers of a dead
// instance of the same name ended and its objects cleared. False when another process
// holds the lock; throws, with the lock given up again, when the clearing refuses.
inline bool take_instance_lock() {
  if (!shm_instance_lock_hold()) return false;
  const OnError undo([] { shm_instance_lock_release(); });
  shm_end_leftovers();
  shm_clear_stale_objects();
  return true;
}

// The code at the interpreter's code offset in the routine it runs.
inline const uint8_t* interpreter_current_line() {
  const uint8_t* object = kvr_runtime_current_slot().object;
  return kvr_routine_code(object, kvr_routine_header(object)) + kvr_runtime_state().code_offset;
}

// The naked indicator's work buffer: the indicator last linearized or loaded.
inline const NakedBuffer& naked_buffer() { return rt_naked_state().buffer; }

// True while setting and resetting the naked indicator take effect.
inline bool naked_tracking() { return rt_naked_state().tracking; }

// True while the process's listener waits for control events: false before the start,
// after ctl_terminate, and after the stop.
inline bool proc_listening() { return rt_proc_listener_running().load(); }

// Names of the upcall slots still at their minimal behaviour, sorted.
inline std::vector<std::string> upcalls_unwired() {
  std::vector<std::string> names;
  for (const UpcallSlot* slot : upcall_slots())
    if (!slot->installed()) names.emplace_back(slot->name());
  std::sort(names.begin(), names.end());
  return names;
}

// Names of the maintenance steps still without their part.
inline std::vector<std::string> unbuilt_maintenance_steps() {
  std::vector<std::string> names;
  if (kovra_maintenance_steps().debug_detach == nullptr) names.emplace_back("debug_detach");
  return names;
}

}  // namespace kovra::test
