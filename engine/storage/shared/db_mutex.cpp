#include "engine/storage/shared/db_mutex.h"

#include <atomic>
#include <string>

#include "engine/core/kvr_scope_guard.h"
#include "engine/storage/shared/db_mutex_slot.h"
#include "engine/storage/shared/db_tree_stripes.h"
#include "engine/storage/shared/db_wait_checks.h"
#include "engine/storage/base/db_log.h"
#include "engine/storage/shared/db_shm.h"
#include "platform/clock.h"
#include "platform/futex.h"
#include "platform/process.h"

namespace kovra {

namespace {

// A holder that is about to let go is waited for on the processor up to this long before
// the waiter sleeps in the kernel: a B-tree operation is far shorter than a sleep and a
// wake-up, and a waiter that sleeps makes every later release of the slot a system call.
constexpr int64_t kSpinNs = 40000;
// Pause rounds between two looks at the clock while spinning.
constexpr int kSpinRoundsPerClockRead = 64;
// A sleeping waiter runs its safe-point and Ctrl-C checks at least this often.
constexpr int64_t kCheckSliceMs = 100;

constexpr const char* kSlotNames[kMutexSlotCount] = {
    "mutex_lock", "mutex_routine_writer", "mutex_routine_common", "mutex_routine_lru", "mutex_job",
    "mutex_journal", "mutex_journal_file", "mutex_cache", "mutex_info", "mutex_tsn"};

struct MutexState {
  NamedSharedMemory memory;
  MutexTable* table = nullptr;
  std::atomic<MutexDeadOwnerRepair> repairs[kMutexSlotCount] = {};
};

// Initialised as a constant (no dynamic initialiser, no guard to test): every lock
// take comes through here.
constinit MutexState g_mutex_state;

MutexState& mutex_state() { return g_mutex_state; }

// The owner value of this process; a child made by fork has its own.
int32_t me() { return int32_t(platform_process_id()); }

MutexSlot& slot_of(MutexSlotIndex index) { return mutex_table_open()->slots[index]; }

std::atomic_ref<int32_t> owner_of(MutexSlot& slot) { return std::atomic_ref<int32_t>(slot.owner); }
std::atomic_ref<int32_t> count_of(MutexSlot& slot) { return std::atomic_ref<int32_t>(slot.count); }

bool owned_by_me(MutexSlot& slot) {
  return (owner_of(slot).load(std::memory_order_acquire) & kMutexOwnerPidBits) == me();
}

// Takes a free slot. `marks` is kMutexWaitersBit for a waiter that has slept: others may
// sleep still, and the release must wake one of them.
bool try_take(MutexSlot& slot, int32_t marks) {
  int32_t expected = 0;
  if (!owner_of(slot).compare_exchange_strong(expected, me() | marks, std::memory_order_acquire)) return false;
  count_of(slot).store(1, std::memory_order_relaxed);
  return true;
}

// Takes the slot when it comes free within kSpinNs, with `marks` as try_take has them.
// Spins on plain loads, so that the word's cache line is shared until it changes.
bool spin_take(MutexSlot& slot, int32_t marks) {
  int64_t until = 0;
  for (int round = 1;; ++round) {
    if (owner_of(slot).load(std::memory_order_relaxed) == 0 && try_take(slot, marks)) {
      mutex_wait_counts().spun.fetch_add(1, std::memory_order_relaxed);
      return true;
    }
    platform_cpu_relax();
    if (round % kSpinRoundsPerClockRead != 0) continue;
    const int64_t now = platform_monotonic_ns();
    if (until == 0)
      until = now + kSpinNs;
    else if (now >= until)
      return false;
  }
}

// One step of a wait: takes the slot when it is free, else marks it as waited for and
// sleeps in the kernel until the holder lets go, at most `ms`.
bool take_or_sleep(MutexSlot& slot, int64_t ms) {
  return lock_word_take_or_sleep(
      slot.owner, ms, [&] { return try_take(slot, kMutexWaitersBit); },
      [] { mutex_wait_counts().slept.fetch_add(1, std::memory_order_relaxed); });
}

// Only the owner word is touched: a count written here could land on the count of a
// process that took the slot in between. A free slot's count means nothing. Every
// sleeper is woken: the slot is free for whichever comes first.
bool free_if_held_by(MutexSlot& slot, int32_t pid) {
  int32_t seen = owner_of(slot).load(std::memory_order_acquire);
  while ((seen & kMutexOwnerPidBits) == pid) {
    if (owner_of(slot).compare_exchange_weak(seen, 0, std::memory_order_acq_rel)) {
      if ((seen & kMutexWaitersBit) != 0) platform_futex_wake(&slot.owner, kFutexWakeAll);
      return true;
    }
  }
  return false;
}

int32_t owner_pid(MutexSlot& slot) { return owner_of(slot).load(std::memory_order_relaxed) & kMutexOwnerPidBits; }

// A waiter's look at the owner between two sleeps. An owner that has held the slot over
// a whole check slice is asked whether its process has ended; a dead owner never lets
// go, and the clean-up of dead processes that frees its slots runs only where a service
// watches the processes (and only for those it knows of). The waiter frees the slot then,
// through the slot's repair when one is set; whichever of the two comes first frees it
// and the other finds it no longer held by the dead process.
void free_if_owner_ended(const SlotWait& w, OwnerWatch& watch) {
  const int32_t pid = owner_pid(w.slot);
  if (!watch.ended(pid)) return;
  if (w.repair ? w.repair(pid) : free_if_held_by(w.slot, pid))
    log_write_line("%s freed by process %d: its owner, process %d, ended without giving it up", w.name, int(me()),
                   int(pid));
}

// The wait of every acquire: a spin, then sleeps of at most kCheckSliceMs with the
// checks between them (when `checked`); a waiter woken from a sleep spins again before
// it sleeps again, since a spinner often takes the release that woke it and the next
// release follows soon. A waiter that leaves without the slot after it slept may have
// taken the wake-up meant for another: it passes one on.
bool wait_and_take(const SlotWait& w, int64_t timeout_ms, bool checked) {
  MutexSlot& slot = w.slot;
  if (try_take(slot, 0) || spin_take(slot, 0)) return true;
  const int64_t deadline = timeout_ms < 0 ? -1 : platform_monotonic_ms() + timeout_ms;
  OwnerWatch watch{owner_pid(slot), platform_monotonic_ms()};
  bool slept = false;
  const auto pass_on = [&] {
    if (slept) platform_futex_wake(&slot.owner, 1);
  };
  {
    const OnError undo([&] { pass_on(); });
    for (;;) {
      if (checked) db_wait_checks();
      int64_t slice = kCheckSliceMs;
      if (deadline >= 0) {
        const int64_t left = deadline - platform_monotonic_ms();
        if (left <= 0) {
          if (try_take(slot, slept ? kMutexWaitersBit : 0)) return true;
          pass_on();
          return false;
        }
        if (left < slice) slice = left;
      }
      // Only a wait with time left: one shorter than a check slice never frees a slot.
      free_if_owner_ended(w, watch);
      if (slept && spin_take(slot, kMutexWaitersBit)) return true;
      if (take_or_sleep(slot, slice)) return true;
      slept = true;
    }
  }
}

SlotWait wait_of(MutexSlotIndex index) {
  return SlotWait{slot_of(index), kSlotNames[index], mutex_state().repairs[index].load(std::memory_order_acquire)};
}

// mutex_cache's first level, just taken: closes the tree stripes. Closing refused (a
// stripe of this process's own) gives the level back, so the stripes open again.
void close_stripes_of(MutexSlotIndex index, bool checked) {
  {
    const OnError undo([&] { mutex_release(index); });
    db_stripes_close(checked);
  }
}

bool acquire_level(MutexSlotIndex index, int64_t timeout_ms, bool checked) {
  if (index == mutex_cache && !owned_by_me(slot_of(index))) db_stripes_check_none_held();
  if (!mutex_slot_take(wait_of(index), timeout_ms, checked)) return false;
  // mutex_cache is the storage-wide lock: its first level also closes every tree stripe.
  if (index == mutex_cache && count_of(slot_of(index)).load(std::memory_order_relaxed) == 1)
    close_stripes_of(index, checked);
  return true;
}

void log_stray_release(const char* name) {
  static std::atomic<bool> logged{false};
  if (logged.exchange(true)) return;
  log_write_line("Release of %s by process %d, which does not hold it, ignored", name, int(me()));
}

}  // namespace

const char* mutex_slot_name(int index) { return index >= 0 && index < kMutexSlotCount ? kSlotNames[index] : ""; }

MutexTable* mutex_table_open() {
  MutexState& s = mutex_state();
  if (s.table) return s.table;
  if (s.memory.name[0] == '\0') shm_object_name(s.memory.name, kShmMutexTable);
  // The storage's finer locks follow the ten slots in the same object.
  s.memory.size = sizeof(MutexTable) + sizeof(StorageLocks);
  // A new object is zero-filled already; filling it again would wipe a slot an
  // attacher took in the meantime.
  if (!shm_map(s.memory) || !s.memory.view) shm_open_failed(s.memory);
  s.table = static_cast<MutexTable*>(s.memory.view);
  for (int i = 0; i < kMutexSlotCount; ++i) {
    if (free_if_held_by(s.table->slots[i], me()))
      log_write_line("%s was still held under process id %d when the process opened the mutex table, released",
                     kSlotNames[i], int(me()));
  }
  if (const int freed = db_storage_locks_free(me()); freed > 0)
    log_write_line("%d storage locks were still held under process id %d when the process opened the mutex table, "
                   "released",
                   freed, int(me()));
  return s.table;
}

void mutex_table_close() {
  MutexState& s = mutex_state();
  if (!s.table) return;
  mutex_release_process(me());
  shm_unmap(s.memory);
  s.table = nullptr;
}

void mutex_acquire(MutexSlotIndex index) { acquire_level(index, -1, true); }

bool mutex_acquire_quiet(MutexSlotIndex index, int64_t timeout_ms) { return acquire_level(index, timeout_ms, false); }

void mutex_release(MutexSlotIndex index) {
  MutexSlot& slot = slot_of(index);
  if (index == mutex_cache && owned_by_me(slot) && count_of(slot).load(std::memory_order_relaxed) == 1)
    db_stripes_open();
  mutex_slot_release(slot, kSlotNames[index]);
}

bool mutex_slot_take(const SlotWait& wait, int64_t timeout_ms, bool checked) {
  if (owned_by_me(wait.slot)) {
    count_of(wait.slot).fetch_add(1, std::memory_order_relaxed);
    return true;
  }
  return wait_and_take(wait, timeout_ms, checked);
}

bool mutex_slot_release(MutexSlot& slot, const char* name, int woken) {
  const int32_t count = count_of(slot).load(std::memory_order_relaxed);
  if (!owned_by_me(slot) || count < 1) {
    log_stray_release(name);
    return false;
  }
  count_of(slot).store(count - 1, std::memory_order_relaxed);
  if (count > 1) return false;
  if ((owner_of(slot).exchange(0, std::memory_order_release) & kMutexWaitersBit) != 0) {
    mutex_wait_counts().woke.fetch_add(platform_futex_wake(&slot.owner, woken), std::memory_order_relaxed);
  }
  return true;
}

bool mutex_slot_free_if_held_by(MutexSlot& slot, int32_t pid) { return free_if_held_by(slot, pid); }

bool OwnerWatch::ended(int32_t owner) {
  const int64_t now = platform_monotonic_ms();
  if (owner != pid) {
    pid = owner;
    since_ms = now;
    return false;
  }
  if (pid == 0 || now - since_ms < kCheckSliceMs) return false;
  since_ms = now;
  return platform_process_ended(pid);
}

bool mutex_slot_owned_by_me(MutexSlot& slot) { return owned_by_me(slot); }

int mutex_release_process(pid_t pid) {
  if (pid <= 0) return 0;  // free slots have owner 0
  int freed = 0;
  for (MutexSlot& slot : mutex_table_open()->slots) freed += free_if_held_by(slot, int32_t(pid)) ? 1 : 0;
  return freed + db_storage_locks_free(int32_t(pid));
}

pid_t mutex_owner(MutexSlotIndex index) {
  return pid_t(owner_of(slot_of(index)).load(std::memory_order_acquire) & kMutexOwnerPidBits);
}

bool mutex_holds_any() {
  MutexTable* table = mutex_state().table;
  if (!table) return false;
  for (MutexSlot& slot : table->slots)
    if (owned_by_me(slot)) return true;
  return db_storage_locks_held();
}

bool mutex_take_over(MutexSlotIndex index, pid_t dead) {
  MutexSlot& slot = slot_of(index);
  if (dead <= 0 || int32_t(dead) == me()) return false;
  int32_t seen = owner_of(slot).load(std::memory_order_acquire);
  while ((seen & kMutexOwnerPidBits) == int32_t(dead)) {
    if (owner_of(slot).compare_exchange_weak(seen, me() | (seen & kMutexWaitersBit), std::memory_order_acquire)) {
      count_of(slot).store(1, std::memory_order_relaxed);
      if (index == mutex_cache) close_stripes_of(index, false);
      return true;
    }
  }
  return false;
}

void mutex_set_dead_owner_repair(MutexSlotIndex index, MutexDeadOwnerRepair repair) {
  mutex_state().repairs[index].store(repair, std::memory_order_release);
}

StorageLocks* mutex_storage_locks() {
  MutexTable* table = mutex_state().table;
  return reinterpret_cast<StorageLocks*>((table ? table : mutex_table_open()) + 1);
}

}  // namespace kovra
