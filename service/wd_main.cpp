#include "service/wd_main.h"

#include <algorithm>
#include <atomic>

#include "engine/core/rt_error.h"
#include "engine/storage/files/db_buf_mgr.h"
#include "engine/storage/files/db_config_local.h"
#include "engine/storage/shared/db_event.h"
#include "engine/storage/shared/db_job_table.h"
#include "engine/storage/base/db_log.h"
#include "engine/storage/shared/db_mutex.h"
#include "engine/storage/shared/db_server_block.h"
#include "engine/storage/shared/db_shm.h"
#include "engine/storage/shared/db_stat.h"
#include "platform/clock.h"
#include "service/daemon_build.h"
#include "service/wd_bij.h"
#include "service/wd_flush.h"

namespace kovra {

namespace {

// The supervisor gives a stopping daemon 2500 ms: the final flush must be done before.
constexpr int64_t kFinalWorkGraceMs = 2000;
constexpr int64_t kWaitSliceMs = 300;
constexpr int64_t kFlushIntervalMs = 2000;
constexpr int kMaxBackoffDoublings = 4;
constexpr int kFailuresBeforeReadonly = 5;

constexpr DaemonTraits kWriteDaemonTraits{
    "write daemon",
    kMutexWriteDaemon,
    "Kovra server for %s is not up. Start service and try again.\r\n",
    "Kovra write daemon initialization failed",
    "Write daemon failed",
    ev_wd_stop,
    ev_wd_stop,
    nullptr,
    true,  // what the sessions change on their way out is written too
};

int32_t dirty_count() {
  BufferPool& pool = db_buf_pool_open();
  return std::atomic_ref<int32_t>(buf_dirty_count(pool)).load(std::memory_order_relaxed);
}

struct WriteDaemon {
  DaemonArgs args;
  BijFile file;
};

WriteDaemon& write_daemon() {
  static WriteDaemon wd;
  return wd;
}

void attach(const DaemonArgs& args) {
  write_daemon().args = args;
  std::atomic_ref<int32_t>(shm_server_block_held()->write_freeze).store(0);
  mutex_table_open();
  stat_block_open();
  db_config_open();
  rt_event_table_open(db_config_database_count());
  db_buf_pool_open();
  rt_job_table_open();
}

// The replay of an interrupted flush before any other work; its failures are logged by
// it and keep the file for the next start, and later flushes fail until it succeeds. Engines of a "-prior" restart are running:
// the pool is held so none reads a block while its older image is written back.
void start() {
  WriteDaemon& wd = write_daemon();
  wd_bij_open(wd.file, shm_server_block_held()->bij_path);
  if (wd.args.prior != 0) {
    mutex_acquire(mutex_cache);
    wd_bij_recover(wd.file, wd.args.init);
    mutex_release(mutex_cache);
  } else {
    wd_bij_recover(wd.file, wd.args.init);
  }
  wd_queue_changed_pages();
  std::atomic_ref<int32_t>(shm_server_block_held()->wd_replay_done).store(1);
  // Only now may a wait end the run: a stop asked during the replay is seen by the main
  // wait, which still makes the final flush.
  daemon_activate();
}

void serve_until_stop() {
  int failures = 0;
  try {
    for (;;) {
      const WdWork work = wd_wait_for_work(platform_monotonic_ms() + wd_retry_delay_ms(failures));
      if (work == wd_do_stop) break;
      if (work == wd_do_flush) wd_count_result(wd_flush(write_daemon().file), failures);
    }
  } catch (const Termination&) {
    if (!daemon_stopping()) throw;
  }
  // Every change in the pool reaches the files before the daemon ends; a failed final
  // flush is tried again while the grace lasts.
  daemon_begin_final_work(kFinalWorkGraceMs);
  const int64_t end = platform_monotonic_ms() + kFinalWorkGraceMs;
  while (wd_flush(write_daemon().file) != wd_ok && platform_monotonic_ms() < end) platform_sleep_ms(kWaitSliceMs);
}

}  // namespace

bool wd_count_result(int code, int& failures) {
  if (code == 0) {
    failures = 0;
    return false;
  }
  if (++failures != kFailuresBeforeReadonly) return false;
  db_config_set_all_readonly();
  log_write_line("Write daemon failed %d flushes in a row: databases set read-only.", failures);
  return true;
}

int64_t wd_retry_delay_ms(int failures) {
  return kFlushIntervalMs << std::clamp(failures, 0, kMaxBackoffDoublings);
}

WdWork wd_wait_for_work(int64_t deadline_ms) {
  static constexpr int kSlots[] = {ev_wd_wake, ev_wd_flush, ev_wd_stop};
  for (;;) {
    // Asleep until the deadline or an event: a session that fills the pool past the
    // flush mark wakes the daemon, a flush request and the stop have slots of their own.
    const int slot = daemon_wait_any(kSlots, 3, std::max<int64_t>(0, deadline_ms - platform_monotonic_ms()));
    if (slot == ev_wd_flush) return wd_do_flush;
    if (slot == ev_wd_stop) return wd_do_stop;
    if (platform_monotonic_ms() >= deadline_ms) return dirty_count() > 0 ? wd_do_flush : wd_idle;
    if (db_buf_flush_due(db_buf_pool_open())) return wd_do_flush;
  }
}

void wd_queue_changed_pages() {
  mutex_acquire(mutex_cache);
  BufferPool& pool = db_buf_pool_open();
  for (int32_t i = 0; i < pool.count; ++i) {
    const BufferDescriptor& d = pool.descriptors[i];
    if (d.dirty != buf_clean && d.database >= 0) db_buf_queue_ref(BlockRef{d.database, d.block, nullptr});
  }
  mutex_release(mutex_cache);
}

int wd_main(int argc, const char* const* argv) {
  return daemon_run(kWriteDaemonTraits, argc, argv, DaemonCalls{attach, start, serve_until_stop, [] { wd_bij_close(write_daemon().file); }});
}

}  // namespace kovra
