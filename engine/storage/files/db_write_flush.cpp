#include "engine/storage/files/db_write_flush.h"

#include <atomic>

#include "engine/storage/shared/db_daemon_stop.h"
#include "engine/storage/shared/db_event.h"
#include "engine/storage/shared/db_shm.h"
#include "engine/storage/shared/db_wait_checks.h"
#include "engine/storage/shared/db_server_block.h"
#include "platform/clock.h"

namespace kovra {

namespace {

std::atomic_ref<uint32_t> counter(uint32_t& word) { return std::atomic_ref<uint32_t>(word); }

// How often a waiter whose flush has not begun asks again: a daemon restarted in
// between has lost the first request.
constexpr int64_t kAskAgainMs = 1000;

// The write daemon was asked to stop (by the service's stop, or by itself once its
// service died) and has ended: no flush will come. One that ended otherwise is restarted.
bool write_daemon_gone() {
  return daemon_raised_word(ev_wd_stop).load(std::memory_order_acquire) == 1 &&
         !shm_named_mutex_held(kMutexWriteDaemon);
}

}  // namespace

uint32_t db_write_flush_begin() {
  return counter(shm_server_block_held()->wd_flush_begun).fetch_add(1, std::memory_order_acq_rel) + 1;
}

void db_write_flush_end(uint32_t sequence, bool ok) {
  ServerBlock* block = shm_server_block_held();
  std::atomic_ref<uint32_t> word = counter(ok ? block->wd_flush_done : block->wd_flush_failed);
  // Flushes end in their order; a later number never goes back.
  uint32_t now = word.load(std::memory_order_relaxed);
  while (!db_write_flush_reached(now, sequence) && !word.compare_exchange_weak(now, sequence, std::memory_order_acq_rel)) {
  }
}

void db_write_flush_set_unmarked(bool unmarked) {
  if (ServerBlock* block = shm_server_block_held())
    std::atomic_ref<uint8_t>(block->flushes_unmarked).store(unmarked ? 1 : 0, std::memory_order_release);
}

bool db_write_flush_unmarked() {
  ServerBlock* block = shm_server_block_held();
  return block && std::atomic_ref<uint8_t>(block->flushes_unmarked).load(std::memory_order_acquire) != 0;
}

WriteFlushCounters db_write_flush_counters() {
  ServerBlock* block = shm_server_block_held();
  if (!block) return {};
  return {counter(block->wd_flush_begun).load(std::memory_order_acquire),
          counter(block->wd_flush_done).load(std::memory_order_acquire),
          counter(block->wd_flush_failed).load(std::memory_order_acquire)};
}

bool db_write_flush_reached(uint32_t a, uint32_t b) { return int32_t(a - b) >= 0; }

FlushWait db_write_flush_wait(int64_t limit_ms) {
  // Every flush numbered after this read takes the dirty list after the caller's change.
  const uint32_t target = db_write_flush_counters().begun + 1;
  const int64_t deadline = platform_monotonic_ms() + limit_ms;
  int64_t asked = platform_monotonic_ms();
  rt_event_raise(ev_wd_flush);
  for (;;) {
    // Watched before the counters are read, so an answer in between is seen.
    const EventWatch done = rt_event_watch(ev_wd_done);
    const EventWatch failed = rt_event_watch(ev_wd_failed);
    const WriteFlushCounters now = db_write_flush_counters();
    if (db_write_flush_reached(now.done, target)) return FlushWait::done;
    if (db_write_flush_reached(now.failed, target)) return FlushWait::failed;
    if (write_daemon_gone()) return FlushWait::gone;
    const int64_t at = platform_monotonic_ms();
    if (at >= deadline) return FlushWait::timed_out;
    if (!db_write_flush_reached(now.begun, target) && at - asked >= kAskAgainMs) {
      rt_event_raise(ev_wd_flush);
      asked = at;
    }
    // Every round, also when answers to other flushes keep waking it: a terminate
    // request ends the wait.
    rt_event_wait_any(done, failed);
    db_wait_checks();
  }
}

}  // namespace kovra
