/*
 * Keeps the process's table of maintenance steps, filled at first with defaults that log what they
 * leave undone and return false. Some of them look first and return true when there is nothing to
 * do. The table is a single mutable object handed out by reference, so a caller puts another step
 * in place by assigning to its slot, which must happen before that step is needed. The list of
 * unbuilt steps is found by comparing the slots with the defaults.
 */
#include "engine/runtime/kovra_main_steps.h"

#include <atomic>

#include "engine/runtime/rt_job.h"
#include "engine/storage/db_dynmem.h"
#include "engine/storage/db_lock_table.h"
#include "engine/storage/db_log.h"
#include "engine/storage/db_process_context.h"
#include "engine/storage/db_util_time.h"

namespace kovra {

namespace {

bool rollback_process_unbuilt(int32_t pid, int64_t tx) {
  log_write("%s: Transaction %lld of process %d not rolled back: rollback is not built yet.\r\n",
            util_log_time_stamp().c_str(), static_cast<long long>(tx), pid);
  return false;
}

bool release_locks_unbuilt(int32_t pid) {
  LocksMemory& table = rt_lock_table_open();
  // The root belongs to the whole table, so a table that is not empty gives false whichever
  // process holds the locks. It is read atomically because other processes can change it
  // meanwhile.
  if (std::atomic_ref<int32_t>(*table.root).load() == kNullOffset) return true;
  log_write("%s: Locks of process %d not released: lock release is not built yet.\r\n",
            util_log_time_stamp().c_str(), pid);
  return false;
}

bool rollback_all_unbuilt() {
  log_write("%s: Unfinished transactions not rolled back and no marker written: rollback is not built yet.\r\n",
            util_log_time_stamp().c_str());
  return false;
}

bool settle_on_halt_unbuilt() {
  const ProcessContext* context = shm_get_process_context();
  // True means no transaction is open; at any other level the transaction is still open when this
  // returns false.
  if (context->tlevel == 0) return true;
  log_write("%s: Open transaction of process %d left to the clean-up: OnHalt is not built yet.\r\n",
            util_log_time_stamp().c_str(), context->process_id);
  return false;
}

bool debug_detach_unbuilt(int32_t pid) {
  const int32_t debugger = rt_job_get_debug(pid);
  if (debugger == 0) return true;
  log_write("%s: Debugger %d not detached from process %d: the debugger is not built yet.\r\n",
            util_log_time_stamp().c_str(), debugger, pid);
  return false;
}

bool start_mode_unbuilt(const char* mode) {
  log_write("%s: Kovra process not started: start mode %s is not built yet.\r\n", util_log_time_stamp().c_str(), mode);
  return false;
}

bool job_session_unbuilt(int32_t) { return start_mode_unbuilt("-job"); }

constexpr MaintenanceSteps kMinimal{
    rollback_process_unbuilt, release_locks_unbuilt, rollback_all_unbuilt,
    settle_on_halt_unbuilt,   debug_detach_unbuilt,  job_session_unbuilt,
};

}  // namespace

MaintenanceSteps& kovra_maintenance_steps() {
  // A copy made on the first call, so that assigning to a slot leaves kMinimal unchanged for the
  // comparison below.
  static MaintenanceSteps steps = kMinimal;
  return steps;
}

std::vector<std::string> kovra_unbuilt_maintenance_steps() {
  const MaintenanceSteps& s = kovra_maintenance_steps();
  std::vector<std::string> names;
  // Function addresses are compared: a slot is listed until another function is assigned to it,
  // whatever that function does. A step added to MaintenanceSteps needs its own line here, or it
  // is missing from the list.
  if (s.rollback_process == kMinimal.rollback_process) names.emplace_back("rollback_process");
  if (s.release_locks == kMinimal.release_locks) names.emplace_back("release_locks");
  if (s.rollback_all == kMinimal.rollback_all) names.emplace_back("rollback_all");
  if (s.settle_on_halt == kMinimal.settle_on_halt) names.emplace_back("settle_on_halt");
  if (s.debug_detach == kMinimal.debug_detach) names.emplace_back("debug_detach");
  if (s.job_session == kMinimal.job_session) names.emplace_back("job_session");
  return names;
}

}  // namespace kovra
