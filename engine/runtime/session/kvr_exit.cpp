#include "engine/runtime/session/kvr_exit.h"

#include <functional>

#include "engine/devices/rt_dev.h"
#include "engine/core/rt_error.h"
#include "engine/functions/rt_pcre.h"
#include "engine/runtime/process/rt_event_pipe.h"
#include "engine/runtime/process/rt_hangup_watch.h"
#include "engine/runtime/process/rt_job.h"
#include "engine/runtime/interp/rt_frame.h"
#include "engine/runtime/interp/rt_frame_release.h"
#include "engine/storage/shared/db_job.h"
#include "engine/storage/shared/db_storage_hold.h"
#include "engine/storage/shared/db_lock_table.h"
#include "engine/runtime/process/rt_proc.h"
#include "engine/runtime/process/rt_transact.h"
#include "engine/storage/files/db_buf_mgr.h"
#include "engine/storage/files/db_config_local.h"
#include "engine/storage/shared/db_event.h"
#include "engine/core/db_exception.h"
#include "engine/storage/btree/db_gds.h"
#include "engine/storage/shared/db_job_table.h"
#include "engine/storage/journal/db_journal.h"
#include "engine/storage/base/db_log.h"
#include "engine/storage/shared/db_mutex.h"
#include "engine/storage/routines/db_rou_cache.h"
#include "engine/storage/shared/db_server_block.h"
#include "engine/storage/shared/db_stat.h"
#include "engine/storage/shared/db_wait_checks.h"
#include "engine/storage/base/db_util_time.h"
#include "platform/process.h"

namespace kovra {

namespace {

enum StepKind {
  sk_local,   // this process's own state: always done
  sk_shared,  // state others see (JobEntry, locks, transaction, mutex slots): after a
              // failure left to the clean-up of a dead process when a service guards us
};

class ExitSteps {
 public:
  explicit ExitSteps(const ExitRun& run) : run_(run), failed_(run.failed) {}

  void step(StepKind kind, const std::function<bool()>& work) {
    if (kind == sk_shared && failed_ && run_.guarded) return;
    try {
      if (!work()) failed_ = true;
    } catch (const mexception&) {
      failed_ = true;
    } catch (const Termination&) {
      failed_ = true;
    } catch (const exception& e) {
      log_failure(e.what());
    } catch (const std::exception& e) {
      log_failure(e.what());
    } catch (...) {
      log_failure(nullptr);
    }
  }

  bool failed() const { return failed_; }

 private:
  void log_failure(const char* what) {
    failed_ = true;
    try {
      if (what != nullptr) {
        log_write_line("Kovra process finalization failed: %s", what);
      } else {
        log_write_line("Kovra process finalization failed");
      }
    } catch (const std::exception&) {
      // the log reported on standard error itself; the exit code still tells
    }
  }

  const ExitRun& run_;
  bool failed_;
};

bool done(const std::function<void()>& work) {
  work();
  return true;
}

}  // namespace

int kvr_exit_path(const ExitRun& run) {
  db_waits_leaving();  // a terminate request being honoured, or a Ctrl-C, must not break off the last steps
  const bool attached = shm_server_block_held() != nullptr;
  ExitSteps s(run);
  // A device that cannot be closed (a document the print server refused) is logged: it
  // leaves nothing that others see, so the steps after it run as after a success.
  if (run.devices) s.step(sk_local, [] { return done(rt_dev_close_all_at_end); });
  if (attached) {
    s.step(sk_shared, [&] {
      if (rt_job_start_blocked() == run.pid) rt_job_unblock_start();
      db_storage_hold_lift(run.pid);
      return true;
    });
    s.step(sk_local, [] {
      while (rt_frame_level() > 0) rt_func_stack_pop();
      rt_func_stack_pop();  // level 0: its FOR records and kept source text
      return true;
    });
    s.step(sk_shared, rt_transact_settle_on_halt);
    if (run.own_job_entry) s.step(sk_shared, [&] { return done([&] { rt_job_unregister(run.pid); }); });
    s.step(sk_shared, [&] { return run.debug_detach(run.pid); });
    s.step(sk_local, [] {
      db_gds_cache_close();
      rt_job_table_close();
      rt_job_free_params();
      db_journal_buffer_close();
      return true;
    });
    s.step(sk_shared, [&] { return rt_lock_release_process(run.pid); });
    s.step(sk_local, [] {
      db_buf_pool_close();
      db_config_close();
      return true;
    });
  }
  if (run.principal) {
    s.step(sk_local, [] {
      rt_hangup_watch_stop();  // its thread waits on the principal's socket
      return done([] { rt_dev_close(rt_dev_principal(), nullptr, 0); });
    });
  }
  if (run.devices) s.step(sk_local, [] { return done(rt_dev_free_table); });
  if (attached) {
    s.step(sk_local, [] { return done(stat_block_close); });
    // Closing the table frees every slot still held: after a failure the clean-up does it.
    s.step(sk_shared, [] { return done(mutex_table_close); });
    s.step(sk_local, [] {
      rt_event_table_close();
      db_rou_cache_close();
      return true;
    });
  }
  s.step(sk_local, [] { return done(rt_pcre_cache_free); });
  s.step(sk_local, [] {
    rt_var_stack_reset();
    shm_server_block_close();
    return true;
  });
  if (run.listener) s.step(sk_local, [] { return done(rt_proc_stop_listener); });
  // The listener, which writes into the ProcessContext, has stopped (it acts on nothing
  // more, whether or not its thread has ended yet): the record goes with what the levels
  // still hold.
  s.step(sk_local, [] { return done(rt_frames_release); });
  if (!run.run_folder.empty())
    s.step(sk_local, [&] { return done([&] { platform_liveness_forget(run.run_folder, run.pid); }); });
  const int code = s.failed() ? kExitFailed : kExitOk;
  s.step(sk_local, [&] { return done([&] { rt_event_pipe_report_exit(code); }); });
  return code;
}

}  // namespace kovra
