#include "engine/storage/shared/db_tree_stripes.h"

#include <atomic>

#include "engine/core/kvr_scope_guard.h"
#include "engine/core/rt_error.h"
#include "engine/storage/base/db_log.h"
#include "engine/storage/shared/db_mutex_slot.h"
#include "engine/storage/shared/db_wait_checks.h"
#include "platform/futex.h"
#include "platform/process.h"

namespace kovra {

namespace {

constexpr const char* kModule = "db_tree_stripes";
constexpr const char* kStripeName = "a tree stripe";
constexpr const char* kAllocName = "the allocation lock";
// A look at a closed word or a held stripe before the waiter sleeps: the holders'
// sections are far shorter than a sleep and a wake-up.
constexpr int kSpinRounds = 4000;
// A sleep's longest slice: the waiter looks again whether the holder has ended.
constexpr int64_t kCheckSliceMs = 100;

std::atomic<StripeDeadRepair> g_dead_repair{nullptr};
std::atomic<StripeOrderBreak> g_order_break{nullptr};
// Stripes this thread holds (a stripe section and its nesting hold one).
thread_local int32_t g_stripes_held = 0;
// The count of mutex_cache sections ended when this thread last took a stripe.
thread_local uint32_t g_closings_seen = 0;

int32_t me() { return int32_t(platform_process_id()); }

StorageLocks& locks() { return *mutex_storage_locks(); }

std::atomic_ref<int32_t> word(MutexSlot& slot) { return std::atomic_ref<int32_t>(slot.owner); }

// Spins until the word reads 0; false when it did not within the rounds.
bool spin_until_free(MutexSlot& slot) {
  for (int round = 0; round < kSpinRounds; ++round) {
    if (word(slot).load(std::memory_order_acquire) == 0) return true;
    platform_cpu_relax();
  }
  return false;
}

// Marks the word as waited for and sleeps on it for at most a slice; nothing when it
// changed meanwhile.
void sleep_on(MutexSlot& slot, int32_t seen) {
  if ((seen & kMutexWaitersBit) == 0) {
    if (!word(slot).compare_exchange_strong(seen, seen | kMutexWaitersBit, std::memory_order_relaxed)) return;
    seen |= kMutexWaitersBit;
  }
  platform_futex_wait(&slot.owner, seen, kCheckSliceMs);
}

// A stripe's owner ended: taking mutex_cache closes the stripes, which frees it and has
// its pins dropped.
bool free_dead_stripe(pid_t) {
  const MutexGuard wide(mutex_cache);
  return true;
}

// Waits while the stripes are closed. A closer that ended leaves them closed: taking
// mutex_cache then (its repair when the closer still holds it) closes and opens them.
void wait_until_open() {
  MutexSlot& closed = locks().closed;
  if (spin_until_free(closed)) return;
  OwnerWatch watch;
  for (;;) {
    const int32_t seen = word(closed).load(std::memory_order_acquire);
    if (seen == 0) return;
    db_wait_checks();
    if (watch.ended(seen & kMutexOwnerPidBits)) {
      const MutexGuard wide(mutex_cache);
      continue;
    }
    sleep_on(closed, seen);
  }
}

// Waits until the stripe is free; true when it freed it from an owner that ended. With
// `checked`, the safe point and the Ctrl-C check run between sleeps.
bool wait_stripe_free(MutexSlot& stripe, int32_t index, bool checked) {
  if (spin_until_free(stripe)) return false;
  OwnerWatch watch;
  for (;;) {
    const int32_t seen = word(stripe).load(std::memory_order_acquire);
    if (seen == 0) return false;
    if (checked) db_wait_checks();
    const int32_t pid = seen & kMutexOwnerPidBits;
    if (pid == me()) {
      // Only another thread of this process can hold it here (this one was checked).
      log_write_line("Tree stripe %d is held by this process while it closes the stripes", int(index));
      rt_raise_kind(ek_database, kModule, __LINE__);
    }
    if (watch.ended(pid) && mutex_slot_free_if_held_by(stripe, pid)) {
      log_write_line("Tree stripe %d freed by process %d: its owner, process %d, ended without giving it up",
                     int(index), int(me()), int(pid));
      return true;
    }
    sleep_on(stripe, seen);
  }
}

// The stripe just taken is kept while the stripes are open, else given back. Against the
// closer's store of the closed word and its look at the stripes: one of the two sees
// the other.
// invariant T2: the taker's side: its stripe, a full fence, then the closed word.
bool keep_while_open(StorageLocks& l, MutexSlot& slot) {
  std::atomic_thread_fence(std::memory_order_seq_cst);
  // Acquire: the count of closings made before the open read here is seen below.
  if (word(l.closed).load(std::memory_order_acquire) == 0) {
    ++g_stripes_held;
    return true;
  }
  mutex_slot_release(slot, kStripeName);
  return false;
}

// A mutex_cache section ended (its closer let the stripes open, or ended holding them).
void count_closing(StorageLocks& l) {
  std::atomic_ref<uint32_t>(l.closed.closings).fetch_add(1, std::memory_order_relaxed);
}

// The stripe just taken at its first level: the journal's order broken when another
// process held it last or mutex_cache sections ended since this thread's last stripe.
// invariant J2: the journal's order break at a stripe taken from another or after mutex_cache
// sections.
void note_holder(StorageLocks& l, MutexSlot& slot) {
  if (slot.count != 1) return;
  const uint32_t closings = std::atomic_ref<uint32_t>(l.closed.closings).load(std::memory_order_relaxed);
  if (slot.last_owner != me() || closings != g_closings_seen) {
    slot.last_owner = me();
    g_closings_seen = closings;
    if (const StripeOrderBreak order_break = g_order_break.load(std::memory_order_acquire)) order_break();
  }
}

}  // namespace

void db_stripe_acquire(int32_t stripe) {
  StorageLocks& l = locks();
  MutexSlot& slot = l.stripes[stripe];
  // The common case: the stripes open and this one free.
  int32_t free = 0;
  if (word(l.closed).load(std::memory_order_relaxed) == 0 &&
      word(slot).compare_exchange_strong(free, me(), std::memory_order_acquire)) {
    slot.count = 1;
    if (keep_while_open(l, slot)) return note_holder(l, slot);
  }
  do {
    wait_until_open();
    mutex_slot_take(SlotWait{slot, kStripeName, free_dead_stripe}, -1, true);
  } while (!keep_while_open(l, slot));
  note_holder(l, slot);
}

void db_stripe_release(int32_t stripe) {
  MutexSlot& slot = locks().stripes[stripe];
  // The common case: this process's only level, nobody waiting.
  int32_t mine = me();
  if (slot.count == 1 && word(slot).load(std::memory_order_relaxed) == mine) {
    slot.count = 0;
    if (word(slot).compare_exchange_strong(mine, 0, std::memory_order_release)) {
      --g_stripes_held;
      return;
    }
    slot.count = 1;
  }
  if (mutex_slot_release(slot, kStripeName)) --g_stripes_held;
}

// invariant P5: the stripe's lease, counted by admission.
int32_t db_stripe_leases(int32_t stripe) {
  StripeLeases& leases = locks().leases;
  std::atomic_ref<uint64_t> mask(leases.mask);
  std::atomic_ref<int32_t> count(leases.count);
  const uint64_t bit = uint64_t(1) << stripe;
  // Only the stripe's holder sets its bit, so the bit and the count go up together.
  if ((mask.load(std::memory_order_relaxed) & bit) == 0 && (mask.fetch_or(bit, std::memory_order_acq_rel) & bit) == 0)
    return count.fetch_add(1, std::memory_order_acq_rel) + 1;
  return count.load(std::memory_order_acquire);
}

void db_stripes_close(bool checked) {
  StorageLocks& l = locks();
  // invariant T2: the closer's side: the closed word, then every stripe.
  const int32_t before = word(l.closed).exchange(me(), std::memory_order_seq_cst);
  // Sleepers marked the word of an earlier closer that ended: keep them woken at the open.
  if ((before & kMutexWaitersBit) != 0) word(l.closed).fetch_or(kMutexWaitersBit, std::memory_order_relaxed);
  int32_t freed = 0;
  const auto repair_freed = [&freed] {
    if (freed > 0)
      if (const StripeDeadRepair repair = g_dead_repair.load(std::memory_order_acquire)) repair(freed);
  };
  {
    const OnError undo([&] {
      // A request or Ctrl-C ended the wait: the stripes freed from ended owners are mended
      // all the same, and the caller gives mutex_cache back, which opens the stripes.
      // invariant P4: dead stripes' pins dropped even when the wait is thrown.
      repair_freed();
    });
    for (int32_t s = 0; s < kTreeStripes; ++s)
      if (word(l.stripes[s]).load(std::memory_order_acquire) != 0)
        freed += wait_stripe_free(l.stripes[s], s, checked) ? 1 : 0;
  }
  repair_freed();
  std::atomic_ref<uint64_t>(l.leases.mask).store(0, std::memory_order_relaxed);
  std::atomic_ref<int32_t>(l.leases.count).store(0, std::memory_order_relaxed);
}

void db_stripes_open() {
  StorageLocks& l = locks();
  MutexSlot& closed = l.closed;
  count_closing(l);
  if ((word(closed).exchange(0, std::memory_order_release) & kMutexWaitersBit) != 0)
    platform_futex_wake(&closed.owner, kFutexWakeAll);
}

// invariant T3.
void db_stripes_check_none_held() {
  if (g_stripes_held == 0) return;
  log_write_line("mutex_cache asked for by process %d while it holds a tree stripe", int(me()));
  rt_raise_kind(ek_database, kModule, __LINE__);
}

void db_stripes_set_dead_repair(StripeDeadRepair repair) { g_dead_repair.store(repair, std::memory_order_release); }

void db_stripes_set_order_break(StripeOrderBreak order_break) {
  g_order_break.store(order_break, std::memory_order_release);
}

void db_alloc_lock(bool checked) { mutex_slot_take(SlotWait{locks().alloc, kAllocName, nullptr}, -1, checked); }

void db_alloc_unlock() { mutex_slot_release(locks().alloc, kAllocName); }

int db_storage_locks_free(int32_t pid) {
  if (pid <= 0) return 0;
  StorageLocks& l = locks();
  int freed = 0;
  // A closer that ended: its section ended too, as far as the journal's order goes.
  if (mutex_slot_free_if_held_by(l.closed, pid)) {
    count_closing(l);
    freed = 1;
  }
  freed += mutex_slot_free_if_held_by(l.alloc, pid) ? 1 : 0;
  for (MutexSlot& stripe : l.stripes) freed += mutex_slot_free_if_held_by(stripe, pid) ? 1 : 0;
  if (pid == me()) g_stripes_held = 0;
  return freed;
}

bool db_storage_locks_held() { return g_stripes_held > 0 || mutex_slot_owned_by_me(locks().alloc); }

bool db_storage_locks_held_by(int32_t pid) {
  StorageLocks& l = locks();
  const auto held = [pid](MutexSlot& slot) { return (word(slot).load() & kMutexOwnerPidBits) == pid; };
  if (held(l.alloc)) return true;
  for (MutexSlot& stripe : l.stripes)
    if (held(stripe)) return true;
  return false;
}

}  // namespace kovra
