// The pool lock: a futex word in the order-list area, taken by compare-exchange of the
// owner's process id, and the repair of the pool when its owner died holding it.
#include <atomic>

#include "engine/storage/base/db_log.h"
#include "engine/storage/files/db_buf_mgr.h"
#include "engine/storage/shared/db_mutex.h"
#include "platform/clock.h"
#include "platform/futex.h"
#include "platform/process.h"

namespace kovra {

namespace {

// The lock is held for a few list changes (a block read at most): a waiter spins this
// many rounds before it sleeps in the kernel.
constexpr int kSpinRounds = 2000;
// A sleeper looks at the owner at least this often, to find one that has ended.
constexpr int64_t kSliceMs = 100;

std::atomic_ref<int32_t> word_of(BufferPool& p) { return std::atomic_ref<int32_t>(buf_lock_word(p)); }

int32_t me() { return int32_t(platform_process_id()); }

bool try_take(BufferPool& p, int32_t marks) {
  int32_t expected = 0;
  return word_of(p).compare_exchange_strong(expected, me() | marks, std::memory_order_acquire);
}

bool spin_take(BufferPool& p, int32_t marks) {
  for (int round = 0; round < kSpinRounds; ++round) {
    if (word_of(p).load(std::memory_order_relaxed) == 0 && try_take(p, marks)) return true;
    platform_cpu_relax();
  }
  return false;
}

// Marks the word as waited for and sleeps until the owner lets go, at most a slice;
// true when it took the lock instead.
bool take_or_sleep(BufferPool& p) {
  return lock_word_take_or_sleep(
      buf_lock_word(p), kSliceMs, [&] { return try_take(p, kMutexWaitersBit); }, [] {});
}

std::atomic_ref<int32_t> pins_of(BufferDescriptor& d) { return std::atomic_ref<int32_t>(d.pins); }

// Puts every descriptor back on the one list its identity names, in ascending order.
void rebuild_lists(BufferPool& p) {
  for (int32_t& head : p.hash->heads) head = -1;
  p.hash->free_head = -1;
  int32_t hashed = 0, changed = 0, queued = 0;
  int32_t* dirty = buf_dirty_list(p);
  for (int32_t i = 0; i < p.count; ++i) {
    BufferDescriptor& d = p.descriptors[i];
    if (d.dirty == buf_queued) dirty[queued++] = i;
    changed += d.dirty != buf_clean ? 1 : 0;
  }
  buf_dirty_count(p) = queued;
  buf_changed_pages(p) = changed;
  for (int32_t i = p.count - 1; i >= 0; --i) {
    BufferDescriptor& d = p.descriptors[i];
    // A claim the owner did not finish: the page holds nothing it can vouch for.
    if (const int32_t pins = pins_of(d).load(std::memory_order_acquire); pins < 0) {
      d.database = -1;
      d.block = kBufNoBlock;
      d.state = buf_not_loaded;
      pins_of(d).fetch_sub(kBufPinsTaken, std::memory_order_release);
    }
    int32_t& head = d.database >= 0 ? p.hash->heads[d.block & kBufHashMask] : p.hash->free_head;
    d.next = head;
    d.prev = -1;
    if (head >= 0) p.descriptors[head].prev = i;
    head = i;
    if (d.database >= 0) {
      ++hashed;
      if (d.used < 0 || d.used > kBufUseMax) d.used = 0;
    } else {
      d.used = -1;
    }
  }
  buf_hashed_count(p) = hashed;
  if (buf_clock_hand(p) < 0 || buf_clock_hand(p) >= p.count) buf_clock_hand(p) = 0;
  // invariant S1: the repair counts a change of every page.
  db_buf_count_change_all(p);
}

}  // namespace

// invariant P3: taken last; no slot, stripe or allocation lock is asked for while held.
void db_buf_lock(BufferPool& p) {
  if (try_take(p, 0) || spin_take(p, 0)) return;
  int32_t owner = 0;
  int64_t since = platform_monotonic_ms();
  for (;;) {
    const int32_t now_owner = word_of(p).load(std::memory_order_relaxed) & kMutexOwnerPidBits;
    const int64_t now = platform_monotonic_ms();
    if (now_owner != owner) {
      owner = now_owner;
      since = now;
    } else if (owner != 0 && now - since >= kSliceMs) {
      since = now;
      if (platform_process_ended(owner) && db_buf_lock_release_dead_owner(p, owner))
        log_write_line("The buffer pool lock was freed by process %d: its owner, process %d, ended holding it",
                       int(me()), int(owner));
    }
    // A waiter that has slept takes the lock with the mark: others may sleep still.
    if (take_or_sleep(p) || spin_take(p, kMutexWaitersBit)) return;
  }
}

void db_buf_unlock(BufferPool& p) {
  if ((word_of(p).exchange(0, std::memory_order_release) & kMutexWaitersBit) != 0)
    platform_futex_wake(&buf_lock_word(p), 1);
}

// invariants P3, P4: the taker rebuilds the lists and counts from the descriptors.
bool db_buf_lock_release_dead_owner(BufferPool& p, pid_t dead) {
  if (dead <= 0) return false;
  int32_t seen = word_of(p).load(std::memory_order_acquire);
  for (;;) {
    if ((seen & kMutexOwnerPidBits) != int32_t(dead)) return false;
    if (word_of(p).compare_exchange_weak(seen, me() | (seen & kMutexWaitersBit), std::memory_order_acquire)) break;
  }
  rebuild_lists(p);
  log_write_line("The buffer pool lock was taken over from dead process %d and its lists rebuilt", int(dead));
  db_buf_unlock(p);
  return true;
}

}  // namespace kovra
