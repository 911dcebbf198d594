#include "service/jd_main.h"

#include "engine/core/rt_error.h"
#include "engine/storage/shared/db_transact_id.h"
#include "engine/storage/files/db_config_local.h"
#include "engine/storage/shared/db_event.h"
#include "engine/storage/shared/db_job_table.h"
#include "engine/storage/journal/db_journal.h"
#include "engine/storage/shared/db_mutex.h"
#include "engine/storage/shared/db_server_block.h"
#include "engine/storage/shared/db_shm.h"
#include "engine/storage/base/db_settings.h"
#include "engine/storage/shared/db_stat.h"
#include "platform/clock.h"
#include "service/daemon_build.h"
#include "service/jd_flush.h"

namespace kovra {

namespace {

// The supervisor gives a stopping daemon 2500 ms: the final flush must be done before.
constexpr int64_t kFinalWorkGraceMs = 2000;

constexpr DaemonTraits kJournalDaemonTraits{
    "journal daemon",
    "%sKovra-jd-instance-for-%s",
    "\nKovra server for %s is not up. Start service and try again.\n",
    "Kovra journal daemon initialization failed",
    "Journal daemon failed",
    ev_jd_exit,
    ev_jd_exit,
    kMutexWriteDaemon,  // the write daemon's final flush makes the journal durable first
    false,
};

void attach(JournalDaemon& jd) {
  jd.chain.block = shm_server_block_held();
  jd.chain.new_journal_id = rt_transact_new_id;
  mutex_table_open();
  stat_block_open();
  db_config_open();
  rt_event_table_open(db_config_database_count());
  rt_job_table_open();
  db_journal_buffer_open();
  jd.last_flush_ms = platform_monotonic_ms();
  daemon_activate();
}

void start(JournalDaemon& jd) {
  MutexGuard file(mutex_journal_file);
  jd_finish_truncation(jd.chain.block->journal_dir, jd.chain.block->journal_prefix);
  jd_open_journal(jd.chain);
  file.release();
  jd_sync_inherited(jd);
}

// Runs the actions until the stop is asked for, by the main wait or inside another wait.
void work(JournalDaemon& jd) {
  try {
    for (;;) {
      const int action = jd_wait_for_work(jd);
      switch (action) {
        case jd_idle:
          platform_sleep_ms(settings_spin_timeout());
          break;
        case jd_do_flush:
          jd_flush(jd);
          break;
        case jd_do_exit:
          return;
        case jd_do_switch:
        case jd_do_truncate:
        case jd_do_reopen:
        case jd_do_close:
          jd_file_action(jd, action);
          break;
        default:
          break;
      }
    }
  } catch (const Termination&) {
    if (!daemon_stopping()) throw;
  }
}

// The last flush and the daemon's marker, which only a quiet moment gets: with a
// transaction open it would end the next start's rollback walk before that transaction.
// The marker never waits for room: a full buffer is flushed first.
void finish(JournalDaemon& jd) {
  daemon_begin_final_work(kFinalWorkGraceMs);
  if (jd_flush(jd) == JdFlush::failed) return;
  if (jd_append_quiet_marker() == JdMarker::no_room) {
    if (jd_flush(jd) == JdFlush::failed || jd_append_quiet_marker() == JdMarker::no_room) return;
  }
  jd_flush(jd);
}

}  // namespace

int jd_main(int argc, const char* const* argv) {
  JournalDaemon& jd = journal_daemon();
  DaemonCalls calls;
  calls.attach = [&jd](const DaemonArgs&) { attach(jd); };
  calls.start = [&jd] { start(jd); };
  calls.loop = [&jd] {
    work(jd);
    finish(jd);
  };
  calls.close = [&jd] {
    // A sync behind the drain left by a failed flush ends before its file closes.
    if (jd.behind.thread.joinable()) jd.behind.thread.join();
    jd_close(jd.chain);
  };
  return daemon_run(kJournalDaemonTraits, argc, argv, calls);
}

}  // namespace kovra
