// The instance's ten shared locks: recursive locks in shared memory, owned by a process,
// so that the slots of a dead process can be freed by its process id. A waiter spins
// briefly, then sleeps in the kernel on the owner word until the holder lets go.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <utility>

#include "platform/futex.h"

namespace kovra {

enum MutexSlotIndex : int32_t {
  mutex_lock = 0,          // the lock table
  mutex_routine_writer,    // storing routines
  mutex_routine_common,    // the routine cache's slots and index
  mutex_routine_lru,       // the routine cache's use order
  mutex_job,               // the job table
  mutex_journal,           // the journal buffer
  mutex_journal_file,      // reading and rewriting journal files
  mutex_cache,             // the buffer pool and every B-tree operation
  mutex_info,              // inter-job information requests
  mutex_tsn,               // the transaction id generator
  mutex_none = 10,         // no slot: a guard left with it releases nothing
};
inline constexpr int kMutexSlotCount = 10;

// The owner word: the owner's process id in its low 30 bits (kMutexOwnerPidBits), 0 when
// free, and kMutexWaitersBit while a waiter may sleep on the word; then the release
// wakes one. Process ids never reach bit 30 (the kernel's limit is 2^22).
inline constexpr int32_t kMutexWaitersBit = 0x40000000;
inline constexpr int32_t kMutexOwnerPidBits = kMutexWaitersBit - 1;

// One step of a wait for an owner word of this kind (a mutex slot's, the buffer pool
// lock's): calls `take` while the word is free (true: taken), else marks the word as
// waited for, calls `before_sleep` and sleeps in the kernel until the holder lets go, at
// most `ms`; false then.
template <class Take, class BeforeSleep>
bool lock_word_take_or_sleep(int32_t& word, int64_t ms, Take take, BeforeSleep before_sleep) {
  const std::atomic_ref<int32_t> owner(word);
  int32_t seen = owner.load(std::memory_order_relaxed);
  for (;;) {
    if (seen == 0) {
      if (take()) return true;
      seen = owner.load(std::memory_order_relaxed);
      continue;
    }
    if ((seen & kMutexWaitersBit) != 0) break;
    if (owner.compare_exchange_weak(seen, seen | kMutexWaitersBit, std::memory_order_relaxed)) {
      seen |= kMutexWaitersBit;
      break;
    }
  }
  before_sleep();
  platform_futex_wait(&word, seen, ms);
  return false;
}

// Each slot has a cache line of its own: a waiter spinning on one slot's owner word
// must not pull the line away from the holder of another (mutex_cache's holder takes
// mutex_journal for every change). Only processes of the same build share the table.
inline constexpr size_t kMutexSlotAlign = 64;

struct alignas(kMutexSlotAlign) MutexSlot {
  int32_t owner;  // the owner word (above); changed only by atomic read-modify-writes
  int32_t count;  // recursion depth; meaningful only while owner is not 0
  // Kept by the storage's stripes only (db_tree_stripes.h), 0 in the mutex table: a
  // stripe's last holder, and the closed word's count of mutex_cache sections ended.
  int32_t last_owner;
  uint32_t closings;
};
static_assert(sizeof(MutexSlot) == kMutexSlotAlign);
static_assert(offsetof(MutexSlot, owner) == 0);
static_assert(offsetof(MutexSlot, count) == 4);

struct MutexTable {
  MutexSlot slots[kMutexSlotCount];
};
static_assert(sizeof(MutexTable) == kMutexSlotCount * kMutexSlotAlign);

// The slot's name in reports and logs; empty outside 0 to 9.
const char* mutex_slot_name(int index);

// Opens (or creates) the table once per process (the owner value is the process id,
// a forked child's own). Frees, with a log line, any slot still held under that id: a reused
// process id must not join a dead process's hold. A table that cannot be mapped is
// logged and thrown as `exception`: no process may run without its locks.
MutexTable* mutex_table_open();
// Frees every slot this process holds and unmaps the table.
void mutex_table_close();

// The slot operations open the table on first use. A wait spins up to 40 microseconds,
// then sleeps in the kernel until the slot is given up or freed (a dead owner's, by
// mutex_release_process), waking at least every 100 ms for the safe-point and Ctrl-C
// checks, which may throw; a woken waiter spins again before it sleeps again. A waiter
// that finds one owner holding the slot over a whole 100 ms asks whether its process has
// ended (killed, or gone without its exit path) and then frees the slot itself, through
// the slot's repair when one is set (mutex_set_dead_owner_repair): no wait outlasts its
// owner, whether or not a clean-up of dead processes runs. A thrown wait leaves the slot
// untaken.
void mutex_acquire(MutexSlotIndex index);
// Takes the slot, waiting at most `timeout_ms` (negative: no limit) without the
// safe-point and Ctrl-C checks: for work that must finish once a change is made.
bool mutex_acquire_quiet(MutexSlotIndex index, int64_t timeout_ms);
// Gives up one level of this process's hold. A release of a slot the process does not
// hold changes nothing and is logged (once per process).
void mutex_release(MutexSlotIndex index);
// Frees every slot held by `pid`, whatever its count, and wakes its waiters; returns
// how many.
int mutex_release_process(pid_t pid);
// The slot's owner, 0 when free.
pid_t mutex_owner(MutexSlotIndex index);
// True while this process holds any slot (false before it opened the table).
bool mutex_holds_any();
// Takes over, with one level, the slot `dead` holds (never this process's own): for the
// clean-up of a dead owner that must repair what the slot guards before it frees it.
// False when `dead` does not hold it.
bool mutex_take_over(MutexSlotIndex index, pid_t dead);

// What repairs the state a slot guards once its owner has died: it takes the slot over
// from `dead` (mutex_take_over), mends what the dead owner may have left half done and
// releases it; false when `dead` does not hold the slot. Set by the module that owns the
// state, for the waits of this process; a slot without one is freed as it is.
using MutexDeadOwnerRepair = bool (*)(pid_t dead);
void mutex_set_dead_owner_repair(MutexSlotIndex index, MutexDeadOwnerRepair repair);

// One level of a slot for a scope: taken (mutex_acquire) when made, given up when it
// ends or at release(), whichever comes first. Moving it hands the level over.
class MutexGuard {
 public:
  explicit MutexGuard(MutexSlotIndex index) : slot_(index) { mutex_acquire(index); }
  MutexGuard(MutexGuard&& other) noexcept : slot_(std::exchange(other.slot_, mutex_none)) {}
  MutexGuard& operator=(MutexGuard&& other) noexcept {
    if (this != &other) {
      release();
      slot_ = std::exchange(other.slot_, mutex_none);
    }
    return *this;
  }
  MutexGuard(const MutexGuard&) = delete;
  MutexGuard& operator=(const MutexGuard&) = delete;
  ~MutexGuard() { release(); }

  // Gives the level up now; later calls and the end of the scope change nothing.
  void release() {
    if (slot_ != mutex_none) mutex_release(std::exchange(slot_, mutex_none));
  }
  // The slot still held, or mutex_none.
  MutexSlotIndex slot() const { return slot_; }

 private:
  MutexSlotIndex slot_;
};
static_assert(sizeof(MutexGuard) == 4);

}  // namespace kovra
