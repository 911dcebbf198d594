// Admission of storage operations to the pool, at the moment they take mutex_cache or a
// tree's stripe, and the pins of a dead owner of either.
#include <atomic>

#include "engine/core/rt_error.h"
#include "engine/storage/files/db_alloc_note.h"
#include "engine/storage/files/db_buf_mgr.h"
#include "engine/storage/shared/db_storage_hold.h"
#include "engine/storage/shared/db_event.h"
#include "engine/storage/shared/db_wait_checks.h"
#include "engine/storage/base/db_log.h"
#include "engine/storage/shared/db_mutex.h"
#include "engine/storage/shared/db_tree_stripes.h"
#include "platform/clock.h"
#include "platform/process.h"

namespace kovra {

namespace {

constexpr const char* kModule = "db_buf_mgr";

bool own_cache() { return mutex_owner(mutex_cache) == platform_process_id(); }

// Asks the write daemon to flush and waits one slice for its answer. A failed flush is
// not asked again at once: the daemon would only fail again.
void wait_for_flush() {
  const EventWatch done = rt_event_watch(ev_wd_done);
  const EventWatch failed = rt_event_watch(ev_wd_failed);
  rt_event_raise(ev_wd_flush);
  if (rt_event_wait_any(done, failed) == ev_wd_failed) platform_sleep_ms(kEventWaitSliceMs);
  db_wait_checks();
}

// Levels of sections this thread holds through db_buf_enter and db_buf_enter_tree.
thread_local int32_t g_section_depth = 0;
// The stripe of this thread's outermost section when it is a tree's, else -1.
thread_local int32_t g_stripe = -1;
// The thread's change shard from before its outermost section: a section under a tree's
// stripe counts and stamps on the tree's shard, one under mutex_cache on none.
thread_local int32_t g_outer_shard = -1;

void begin_outermost(int32_t shard) {
  g_outer_shard = db_buf_shard();
  db_buf_set_shard(shard);
  g_section_depth = 1;
}

[[noreturn]] void refuse_nesting(const char* what) {
  log_write_line("A storage operation under tree stripe %d asked for %s", int(g_stripe), what);
  rt_raise_kind(ek_database, kModule, __LINE__);
}

// Drops every pin: under the pool lock no claim is under way, and the caller knows that
// no live operation holds one. Returns how many were dropped.
// invariant P4: pins exist only inside sections; invariant S1: all pages counted.
int32_t drop_every_pin(BufferPool& p) {
  int32_t dropped = 0;
  {
    const BufLockGuard lock(p);
    for (int32_t i = 0; i < p.count; ++i) {
      std::atomic_ref<int32_t> pins(p.descriptors[i].pins);
      dropped += pins.exchange(0, std::memory_order_acq_rel);
    }
  }
  // Its operation may have changed pages it never released.
  db_buf_count_change_all(p);
  return dropped;
}

}  // namespace

void db_buf_release_dead_stripes(int32_t freed) {
  const int32_t dropped = drop_every_pin(db_buf_pool_open());
  // invariant A3: settled by whoever freed the dead owner's lock.
  db_alloc_notes_settle();
  log_write_line("%d tree stripes of ended processes freed, %d pins of their operations dropped", int(freed),
                 int(dropped));
}

void db_buf_enter(int32_t pages) {
  // invariant T3: a stripe holder never asks for mutex_cache.
  if (g_stripe >= 0) refuse_nesting("mutex_cache");
  if (own_cache()) {
    mutex_acquire(mutex_cache);
    if (g_section_depth == 0)
      begin_outermost(-1);
    else
      ++g_section_depth;
    return;
  }
  BufferPool& p = db_buf_pool_open();
  if (pages > p.count) {
    log_write_line("A storage operation needs %d pages, the buffer pool has %d", int(pages), int(p.count));
    rt_raise_kind(ek_database, kModule, __LINE__);
  }
  for (;;) {
    db_storage_hold_wait();
    mutex_acquire(mutex_cache);
    // A restore that took the hold meanwhile goes first.
    if (const int32_t holder = db_storage_holder(); holder != 0 && holder != platform_process_id()) {
      mutex_release(mutex_cache);
      continue;
    }
    // Outside every operation no page is pinned: what is not changed can be replaced.
    // invariant P5: admitted only while enough pages are neither pinned nor changed.
    if (p.count - buf_changed_pages(p) >= pages) {
      begin_outermost(-1);
      return;
    }
    mutex_release(mutex_cache);
    wait_for_flush();
  }
}

bool db_buf_enter_tree(uint64_t root, int32_t pages, bool shared) {
  const int32_t stripe = db_tree_stripe_of(root);
  if (g_section_depth > 0) {
    if (g_stripe < 0) {
      db_buf_enter(pages);
    } else {
      // invariant T3: nor for another tree's stripe.
      if (stripe != g_stripe) refuse_nesting("another tree's stripe");
      ++g_section_depth;
    }
    return true;
  }
  if (pages > kStripeLeasePages) return false;
  BufferPool& p = db_buf_pool_open();
  db_storage_hold_wait();
  if (!shared)
    db_stripe_acquire(stripe);
  else if (!db_stripe_acquire_shared(stripe))
    return false;
  const auto give_back = [stripe, shared] {
    if (shared)
      db_stripe_release_shared();
    else
      db_stripe_release(stripe);
  };
  // A restore that took the hold meanwhile goes first; mutex_cache's entry waits for it.
  const int32_t holder = db_storage_holder();
  // Every stripe with a lease counts as pinning its most, with the changed pages: a
  // fetch inside finds a page without a wait, whatever the other stripes do meanwhile.
  const int64_t room = int64_t(p.count) - std::atomic_ref<int32_t>(buf_changed_pages(p)).load(std::memory_order_relaxed) -
                       int64_t(db_stripe_leases(stripe)) * kStripeLeasePages;
  // invariant P5: the pages not changed cover every leased stripe's lease.
  if ((holder != 0 && holder != platform_process_id()) || room < 0) {
    give_back();
    return false;
  }
  g_stripe = stripe;
  db_buf_set_shared(shared);
  // invariant S3: a stripe's section counts and stamps on its tree's shard.
  begin_outermost(db_buf_shard_of(root));
  return true;
}

void db_buf_leave() {
  // invariant A2: the section's end empties its note. A shared hold allocates nothing
  // (invariant T5): its stripe's note is a holder alone's.
  if (g_section_depth == 1 && !db_buf_in_shared_section()) db_alloc_note_clear();
  if (--g_section_depth == 0) db_buf_set_shard(g_outer_shard);
  if (g_stripe < 0) {
    mutex_release(mutex_cache);
  } else if (g_section_depth == 0) {
    if (db_buf_in_shared_section()) {
      db_buf_set_shared(false);
      db_stripe_release_shared();
    } else {
      db_stripe_release(g_stripe);
    }
    g_stripe = -1;
  }
}

int32_t db_buf_section_depth() { return g_section_depth; }

bool db_buf_in_stripe_section() { return g_stripe >= 0; }

int32_t db_buf_section_stripe() { return g_stripe; }

bool db_buf_release_dead_owner(pid_t pid) {
  BufferPool& p = db_buf_pool_open();
  // The pool lock is taken inside mutex_cache sections: mend what it guards first.
  if (pid != platform_process_id()) db_buf_lock_release_dead_owner(p, pid);
  if (!mutex_take_over(mutex_cache, pid)) {
    // A tree stripe it held is freed, its pins dropped, by closing the stripes.
    if (pid != platform_process_id() && db_storage_locks_held_by(pid)) {
      const MutexGuard wide(mutex_cache);
    }
    return false;
  }
  // Taking mutex_cache over closed the stripes: every pin left is the dead owner's.
  const int32_t dropped = drop_every_pin(p);
  // invariant A3.
  db_alloc_notes_settle();
  log_write_line("mutex_cache taken over from dead process %d, %d pins of its operation dropped", int(pid),
                 int(dropped));
  mutex_release(mutex_cache);
  return true;
}

}  // namespace kovra
