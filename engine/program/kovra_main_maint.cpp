#include "engine/program/kovra_main_maint.h"

#include <atomic>
#include <cstdio>

#include "engine/program/kovra_main_steps.h"
#include "engine/storage/shared/db_job.h"
#include "engine/storage/shared/db_storage_hold.h"
#include "engine/storage/shared/db_lock_table.h"
#include "engine/runtime/process/rt_proc.h"
#include "engine/storage/files/db_buf_mgr.h"
#include "engine/storage/files/db_config_local.h"
#include "engine/storage/shared/db_event.h"
#include "engine/storage/journal/db_journal_rollback.h"
#include "engine/storage/base/db_log.h"
#include "engine/storage/shared/db_mutex.h"
#include "engine/storage/routines/db_rou_mgr.h"
#include "engine/storage/base/db_util_time.h"
#include "platform/process.h"

namespace kovra {

namespace {

// Names the slots the dead process holds before they are freed, so that the log shows
// what the clean-up took away from it.
void free_mutex_slots(int32_t pid) {
  std::string names;
  for (int i = 0; i < kMutexSlotCount; ++i) {
    if (mutex_owner(MutexSlotIndex(i)) != pid) continue;
    if (!names.empty()) names += ", ";
    names += mutex_slot_name(i);
  }
  // The buffer pool's slot goes through the pool, which also drops the pins it left.
  db_buf_release_dead_owner(pid);
  mutex_release_process(pid);
  if (!names.empty()) log_write_line("Process %d cleared: mutex slots freed: %s.", pid, names.c_str());
}

}  // namespace

bool kovra_clear_process(const std::string& run_folder, int32_t pid) {
  if (pid <= 0 || platform_process_alive(run_folder, pid)) {
    log_write_line("Process %d is alive or no process: -clear refused.", pid);
    return false;
  }
  // The slots first: the debugger may have died holding mutex_info, which the detach takes.
  free_mutex_slots(pid);
  bool complete = kovra_maintenance_steps().debug_detach(pid);
  db_rou_clear_process(pid);
  if (rt_job_start_blocked() == pid) {
    rt_job_resume_all();
    rt_job_lift_start_block(pid);
  }
  db_storage_hold_lift(pid);
  const int64_t tx = rt_job_get_tx(pid);
  if (tx != 0 && !db_journal_rollback_dead(pid, tx)) complete = false;
  if (!rt_lock_release_process(pid)) complete = false;
  rt_job_unregister(pid);
  rt_proc_clear_dead(pid);
  return complete;
}

bool kovra_init_run() {
  // The service reads them as notes of its start.
  for (const std::string& line : db_create_files()) std::printf("%s\n", line.c_str());
  std::fflush(stdout);
  rt_event_raise(ev_jd_switch);
  return true;
}

bool kovra_rollback_run() { return db_journal_rollback_all(); }

}  // namespace kovra
