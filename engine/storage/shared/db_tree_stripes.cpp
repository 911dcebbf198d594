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
// A data block's latch is held for one node's change: a waiter looks this many times,
// far fewer, before it sleeps, and leaves the processor to the holder (two processes
// often share one).
constexpr int32_t kLatchSpinRounds = 200;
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

std::atomic_ref<int32_t> word(int32_t& owner) { return std::atomic_ref<int32_t>(owner); }
std::atomic_ref<int32_t> word(MutexSlot& slot) { return word(slot.owner); }

// Spins until the owner word reads 0; false when it did not within the rounds.
bool spin_until_free(int32_t& owner) {
  for (int round = 0; round < kSpinRounds; ++round) {
    if (word(owner).load(std::memory_order_acquire) == 0) return true;
    platform_cpu_relax();
  }
  return false;
}

// Marks the owner word as waited for and sleeps on it for at most a slice; nothing when
// it changed meanwhile.
void sleep_on(int32_t& owner, int32_t seen) {
  if ((seen & kMutexWaitersBit) == 0) {
    if (!word(owner).compare_exchange_strong(seen, seen | kMutexWaitersBit, std::memory_order_relaxed)) return;
    seen |= kMutexWaitersBit;
  }
  platform_futex_wait(&owner, seen, kCheckSliceMs);
}

bool spin_until_free(MutexSlot& slot) { return spin_until_free(slot.owner); }
void sleep_on(MutexSlot& slot, int32_t seen) { sleep_on(slot.owner, seen); }

// Frees an owner word held by this process, waking whoever sleeps on it.
void free_word(int32_t& owner) {
  if ((word(owner).exchange(0, std::memory_order_release) & kMutexWaitersBit) != 0)
    platform_futex_wake(&owner, kFutexWakeAll);
}

// Frees the owner word when `pid` holds it.
bool free_word_if_held_by(int32_t& owner, int32_t pid) {
  int32_t seen = word(owner).load(std::memory_order_acquire);
  while ((seen & kMutexOwnerPidBits) == pid) {
    if (word(owner).compare_exchange_weak(seen, 0, std::memory_order_acq_rel)) {
      if ((seen & kMutexWaitersBit) != 0) platform_futex_wake(&owner, kFutexWakeAll);
      return true;
    }
  }
  return false;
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

// Waits until the owner word (a stripe's, `shared`: a share of it) is free; true when it
// freed it from an owner that ended. With `checked`, the safe point and the Ctrl-C check
// run between sleeps.
bool wait_stripe_free(int32_t& owner, int32_t index, bool shared, bool checked) {
  if (spin_until_free(owner)) return false;
  const char* what = shared ? "A share of tree stripe" : "Tree stripe";
  OwnerWatch watch;
  for (;;) {
    const int32_t seen = word(owner).load(std::memory_order_acquire);
    if (seen == 0) return false;
    if (checked) db_wait_checks();
    const int32_t pid = seen & kMutexOwnerPidBits;
    if (pid == me()) {
      // Only another thread of this process can hold it here (this one was checked).
      log_write_line("%s %d is held by this process while it closes the stripes", what, int(index));
      rt_raise_kind(ek_database, kModule, __LINE__);
    }
    if (watch.ended(pid) && free_word_if_held_by(owner, pid)) {
      log_write_line("%s %d freed by process %d: its owner, process %d, ended without giving it up", what,
                     int(index), int(me()), int(pid));
      return true;
    }
    sleep_on(owner, seen);
  }
}

// For the stripe's holder alone: waits (safe point, Ctrl-C) until every sharer has left;
// false when one ended holding its share.
bool wait_sharers_gone(StripeSharers& sharers) {
  for (SharerWord& sharer : sharers.words) {
    int32_t& owner = sharer.pid;
    if (spin_until_free(owner)) continue;
    OwnerWatch watch;
    for (;;) {
      const int32_t seen = word(owner).load(std::memory_order_acquire);
      if (seen == 0) break;
      db_wait_checks();
      if (watch.ended(seen & kMutexOwnerPidBits)) return false;
      sleep_on(owner, seen);
    }
  }
  return true;
}

// This thread's shared hold: the stripe and its sharer word (-1: none), the latches it
// holds, and per stripe the count of takes alone it saw at its last share of it.
thread_local int32_t g_shared_stripe = -1;
thread_local int32_t g_shared_word = -1;
constexpr int32_t kHeldLatchesMax = 2;
thread_local int32_t g_latches[kHeldLatchesMax];
thread_local int32_t g_latch_count = 0;
thread_local uint32_t g_exclusive_seen[kTreeStripes] = {};

void order_break() {
  if (const StripeOrderBreak order_break = g_order_break.load(std::memory_order_acquire)) order_break();
}

int32_t latch_of(int32_t database, uint64_t block) {
  const uint64_t mixed = (block ^ (uint64_t(uint32_t(database)) << 40)) * 0x9E3779B97F4A7C15ull;
  return int32_t(mixed >> 56) % kTreeLatches;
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
  mutex_slot_release(slot, kStripeName, kFutexWakeAll);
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

namespace {

// Takes the stripe alone as far as other holders alone and the closer go.
void acquire_alone(StorageLocks& l, MutexSlot& slot) {
  // The common case: the stripes open and this one free.
  int32_t free = 0;
  if (word(l.closed).load(std::memory_order_relaxed) == 0 &&
      word(slot).compare_exchange_strong(free, me(), std::memory_order_acquire)) {
    slot.count = 1;
    if (keep_while_open(l, slot)) return;
  }
  do {
    wait_until_open();
    mutex_slot_take(SlotWait{slot, kStripeName, free_dead_stripe}, -1, true);
  } while (!keep_while_open(l, slot));
}

}  // namespace

void db_stripe_acquire(int32_t stripe) {
  StorageLocks& l = locks();
  MutexSlot& slot = l.stripes[stripe];
  for (;;) {
    acquire_alone(l, slot);
    // Nested levels found no sharer at their first.
    if (slot.count > 1) return note_holder(l, slot);
    // Sharers that came before the take (its fence and theirs: one of the two sees the
    // other) finish first.
    // invariant T5: the holder alone's side: its owner word, a full fence, then the sharers.
    bool gone = false;
    {
      const OnError give_back([&] { db_stripe_release(stripe); });
      gone = wait_sharers_gone(l.sharers[stripe]);
    }
    if (gone) break;
    // A sharer ended holding its share: mutex_cache's closing frees it and drops its pins.
    db_stripe_release(stripe);
    const MutexGuard wide(mutex_cache);
  }
  std::atomic_ref<uint32_t>(l.sharers[stripe].exclusive_takes).fetch_add(1, std::memory_order_relaxed);
  note_holder(l, slot);
}

namespace {

// Waits (safe point, Ctrl-C) while another process holds the stripe alone; a holder that
// ended is freed through mutex_cache's closing, as for a taker alone. False at once when
// another thread of this process holds it.
bool wait_while_held_alone(MutexSlot& slot) {
  if (spin_until_free(slot)) return true;
  OwnerWatch watch;
  for (;;) {
    const int32_t seen = word(slot).load(std::memory_order_acquire);
    if (seen == 0) return true;
    const int32_t pid = seen & kMutexOwnerPidBits;
    if (pid == me()) return false;
    db_wait_checks();
    if (watch.ended(pid)) {
      const MutexGuard wide(mutex_cache);
      continue;
    }
    sleep_on(slot, seen);
  }
}

// Claims a free sharer word of the stripe; its index, or -1 when every word is taken.
int32_t claim_share(StripeSharers& sharers) {
  const int32_t pid = me();
  for (int32_t k = 0; k < kStripeSharers; ++k) {
    // Sharers of different processes start at different words.
    const int32_t at = (pid + k) % kStripeSharers;
    int32_t free = 0;
    if (word(sharers.words[at].pid).compare_exchange_strong(free, pid, std::memory_order_seq_cst)) return at;
  }
  return -1;
}

}  // namespace

bool db_stripe_acquire_shared(int32_t stripe) {
  StorageLocks& l = locks();
  MutexSlot& slot = l.stripes[stripe];
  StripeSharers& sharers = l.sharers[stripe];
  // A holder alone (a split) is waited for, not queued behind: sharers that all took the
  // stripe alone after it would keep one another out until none came.
  for (;;) {
    wait_until_open();
    if (!wait_while_held_alone(slot)) return false;
    const int32_t at = claim_share(sharers);
    if (at < 0) return false;
    // Against a holder alone's and the closer's stores and their looks at the sharers.
    // invariant T5: the sharer's side: its word, a full fence, then the owner and closed words.
    std::atomic_thread_fence(std::memory_order_seq_cst);
    if (word(l.closed).load(std::memory_order_acquire) != 0 || word(slot).load(std::memory_order_acquire) != 0) {
      free_word(sharers.words[at].pid);
      continue;
    }
    ++g_stripes_held;
    g_shared_stripe = stripe;
    g_shared_word = at;
    // The journal's order: records of changes made alone, or under mutex_cache, since
    // this thread's last share lie before what it appends now; and the next holder
    // alone knows that a sharer came.
    // invariant J2: the order broken at a share taken after a take alone or mutex_cache.
    const uint32_t closings = std::atomic_ref<uint32_t>(l.closed.closings).load(std::memory_order_relaxed);
    const uint32_t takes = std::atomic_ref<uint32_t>(sharers.exclusive_takes).load(std::memory_order_relaxed);
    if (takes != g_exclusive_seen[stripe] || closings != g_closings_seen) {
      g_exclusive_seen[stripe] = takes;
      g_closings_seen = closings;
      order_break();
    }
    std::atomic_ref<int32_t> last(slot.last_owner);
    if (last.load(std::memory_order_relaxed) != 0) last.store(0, std::memory_order_relaxed);
    return true;
  }
}

void db_stripe_release_shared() {
  db_tree_latches_release();
  StripeSharers& sharers = locks().sharers[g_shared_stripe];
  free_word(sharers.words[g_shared_word].pid);
  g_shared_stripe = -1;
  g_shared_word = -1;
  --g_stripes_held;
}

// invariant T6: the first latch waited for, a further one only tried.
void db_tree_latch_take(int32_t database, uint64_t block) {
  const int32_t index = latch_of(database, block);
  for (int32_t k = 0; k < g_latch_count; ++k)
    if (g_latches[k] == index) return;
  if (g_latch_count == kHeldLatchesMax) throw StripeSharedRefused{};
  TreeLatch& latch = locks().latches[index];
  const int32_t pid = me();
  int32_t free = 0;
  if (!word(latch.owner).compare_exchange_strong(free, pid, std::memory_order_acquire)) {
    // A further latch is only tried: two sharers waiting for each other's would hang.
    if (g_latch_count > 0) throw StripeSharedRefused{};
    // A waiter that slept takes the latch marked waited for: others may sleep still, and
    // a release wakes one sleeper only.
    int32_t taken = pid;
    OwnerWatch watch;
    for (int32_t spins = 0;;) {
      const int32_t seen = word(latch.owner).load(std::memory_order_acquire);
      free = 0;
      if (seen == 0) {
        if (word(latch.owner).compare_exchange_strong(free, taken, std::memory_order_acquire)) break;
        continue;
      }
      if (spins < kLatchSpinRounds) {
        ++spins;
        platform_cpu_relax();
        continue;
      }
      // Its holder ended (mutex_cache's closing frees it), or is another thread here.
      const int32_t holder = seen & kMutexOwnerPidBits;
      if (holder == pid || watch.ended(holder)) throw StripeSharedRefused{};
      sleep_on(latch.owner, seen);
      taken = pid | kMutexWaitersBit;
      spins = 0;
    }
  }
  g_latches[g_latch_count++] = index;
  // invariant J2: the order broken at a latch another process held last.
  if (latch.last_owner != pid) {
    latch.last_owner = pid;
    order_break();
  }
}

void db_tree_latches_release() {
  StorageLocks& l = locks();
  for (int32_t k = 0; k < g_latch_count; ++k) {
    // One sleeper woken: it takes the latch marked waited for, so the next release wakes
    // the next.
    int32_t& owner = l.latches[g_latches[k]].owner;
    if ((word(owner).exchange(0, std::memory_order_release) & kMutexWaitersBit) != 0) platform_futex_wake(&owner, 1);
  }
  g_latch_count = 0;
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
  if (mutex_slot_release(slot, kStripeName, kFutexWakeAll)) --g_stripes_held;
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
    for (int32_t s = 0; s < kTreeStripes; ++s) {
      if (word(l.stripes[s]).load(std::memory_order_acquire) != 0)
        freed += wait_stripe_free(l.stripes[s].owner, s, false, checked) ? 1 : 0;
      for (SharerWord& sharer : l.sharers[s].words)
        if (word(sharer.pid).load(std::memory_order_acquire) != 0)
          freed += wait_stripe_free(sharer.pid, s, true, checked) ? 1 : 0;
    }
  }
  repair_freed();
  // No section runs: a latch still held is an ended sharer's.
  for (TreeLatch& latch : l.latches)
    if (word(latch.owner).load(std::memory_order_relaxed) != 0) free_word(latch.owner);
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
  for (StripeSharers& sharers : l.sharers)
    for (SharerWord& sharer : sharers.words) freed += free_word_if_held_by(sharer.pid, pid) ? 1 : 0;
  for (TreeLatch& latch : l.latches) freed += free_word_if_held_by(latch.owner, pid) ? 1 : 0;
  if (pid == me()) {
    g_stripes_held = 0;
    g_shared_stripe = -1;
    g_latch_count = 0;
  }
  return freed;
}

bool db_storage_locks_held() { return g_stripes_held > 0 || mutex_slot_owned_by_me(locks().alloc); }

bool db_storage_locks_held_by(int32_t pid) {
  StorageLocks& l = locks();
  const auto held = [pid](MutexSlot& slot) { return (word(slot).load() & kMutexOwnerPidBits) == pid; };
  if (held(l.alloc)) return true;
  for (MutexSlot& stripe : l.stripes)
    if (held(stripe)) return true;
  for (StripeSharers& sharers : l.sharers)
    for (SharerWord& sharer : sharers.words)
      if ((word(sharer.pid).load() & kMutexOwnerPidBits) == pid) return true;
  return false;
}

}  // namespace kovra
