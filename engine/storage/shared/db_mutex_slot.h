// The operations of one lock slot, shared by the mutex table's ten slots and the
// storage's finer locks kept after them (db_tree_stripes): the same owner word, the same
// wait (a spin, then sleeps in the kernel with the safe-point and Ctrl-C checks between
// them), the same freeing of a slot whose owner has ended.
#pragma once

#include <atomic>
#include <cstdint>

#include "engine/storage/shared/db_mutex.h"

namespace kovra {

struct StorageLocks;

// A slot to wait for: its name in log lines, and what frees it when its owner has ended
// (null: the slot is freed as it is).
struct SlotWait {
  MutexSlot& slot;
  const char* name;
  MutexDeadOwnerRepair repair;
};

// A waiter's watch of the owner it keeps finding: true when that same owner has held on
// over a whole check slice (100 ms) and its process has ended (asked once a slice).
struct OwnerWatch {
  int32_t pid = 0;
  int64_t since_ms = 0;
  bool ended(int32_t owner);
};

// Takes one level of the slot (recursive for its owner), waiting at most `timeout_ms`
// (negative: no limit), with the safe-point and Ctrl-C checks when `checked`.
bool mutex_slot_take(const SlotWait& wait, int64_t timeout_ms, bool checked);
// Gives up one level; true when that was the last, so the slot is free now. The last
// level's release wakes `woken` of the sleepers when the word was marked waited for: one
// for a lock every sleeper waits to take, all of them for a word that others also wait
// to see free without taking it (a tree stripe's sharers).
bool mutex_slot_release(MutexSlot& slot, const char* name, int woken = 1);
// Frees the slot when `pid` holds it, whatever its count, and wakes every waiter.
bool mutex_slot_free_if_held_by(MutexSlot& slot, int32_t pid);
bool mutex_slot_owned_by_me(MutexSlot& slot);

// The storage's finer locks in the mutex table's object, after the ten slots.
StorageLocks* mutex_storage_locks();

// What the slot waits of this process have cost since it began: the slot operations
// count, and the tests and the benchmarks' probes read.
struct MutexWaitCounts {
  std::atomic<int64_t> spun{0};   // waits that took the slot spinning, before any sleep
  std::atomic<int64_t> slept{0};  // sleeps in the kernel
  std::atomic<int64_t> woke{0};   // sleepers the releases of slots marked waited for woke
};
inline MutexWaitCounts& mutex_wait_counts() {
  static MutexWaitCounts counts;
  return counts;
}

}  // namespace kovra
