// Admission of storage operations to the pool, at the moment they take mutex_cache, and
// the pins of a dead owner of mutex_cache.
#include <atomic>

#include "engine/core/rt_error.h"
#include "engine/storage/files/db_buf_mgr.h"
#include "engine/storage/shared/db_storage_hold.h"
#include "engine/storage/shared/db_event.h"
#include "engine/storage/shared/db_wait_checks.h"
#include "engine/storage/base/db_log.h"
#include "engine/storage/shared/db_mutex.h"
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

// Levels of mutex_cache this thread holds through db_buf_enter.
thread_local int32_t g_section_depth = 0;

}  // namespace

void db_buf_enter(int32_t pages) {
  if (own_cache()) {
    mutex_acquire(mutex_cache);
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
    if (p.count - buf_changed_pages(p) >= pages) {
      ++g_section_depth;
      return;
    }
    mutex_release(mutex_cache);
    wait_for_flush();
  }
}

void db_buf_leave() {
  --g_section_depth;
  mutex_release(mutex_cache);
}

int32_t db_buf_section_depth() { return g_section_depth; }

bool db_buf_release_dead_owner(pid_t pid) {
  BufferPool& p = db_buf_pool_open();
  // The pool lock is taken inside mutex_cache sections: mend what it guards first.
  if (pid != platform_process_id()) db_buf_lock_release_dead_owner(p, pid);
  if (!mutex_take_over(mutex_cache, pid)) return false;
  int32_t dropped = 0;
  {
    // Under the pool lock no claim is under way: every pin left is the dead owner's.
    const BufLockGuard lock(p);
    for (int32_t i = 0; i < p.count; ++i) {
      std::atomic_ref<int32_t> pins(p.descriptors[i].pins);
      dropped += pins.exchange(0, std::memory_order_acq_rel);
    }
  }
  // Its operation may have changed pages it never released.
  db_buf_count_change_all(p);
  log_write_line("mutex_cache taken over from dead process %d, %d pins of its operation dropped", int(pid),
                 int(dropped));
  mutex_release(mutex_cache);
  return true;
}

}  // namespace kovra
