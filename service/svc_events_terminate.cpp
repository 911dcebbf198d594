#include <algorithm>
#include <string>
#include <vector>

#include "engine/storage/shared/db_job.h"
#include "engine/storage/shared/db_proc_control.h"
#include "engine/storage/shared/db_job_table.h"
#include "platform/clock.h"
#include "platform/process.h"
#include "service/svc_events.h"
#include "service/svc_guard.h"
#include "service/svc_log.h"

namespace kovra {

namespace {

constexpr int64_t kLookMs = 20;
// The part of the bound kept for the kills and the clean-up runs.
constexpr int64_t kKillShareMs = 3000;
// A clean-up run gets at least this, even once the bound has passed.
constexpr int64_t kClearFloorMs = 1000;

struct Target {
  int32_t pid;
  int pidfd;  // -1 when none could be taken: the liveness lock stands in
  bool killed = false;
};

bool gone(const std::string& run_folder, const Target& t) {
  if (t.pidfd >= 0) return platform_pidfd_ended(t.pidfd, 0);
  return !platform_process_alive(run_folder, t.pid);
}

bool all_gone(const std::string& run_folder, const std::vector<Target>& targets) {
  return std::all_of(targets.begin(), targets.end(), [&](const Target& t) { return gone(run_folder, t); });
}

std::vector<int32_t> job_table_pids() {
  std::vector<int32_t> pids;
  try {
    rt_job_table_open();
    for (int32_t pid = rt_job_next_pid(0); pid != 0; pid = rt_job_next_pid(pid)) pids.push_back(pid);
  } catch (...) {
    // no job table: only the guarded processes are known
  }
  return pids;
}

// Adds every process of the job table and every guarded one not known yet, and asks it
// to terminate: processes that start while the stop runs are found in a later round.
void gather(const std::string& run_folder, std::vector<Target>& targets) {
  std::vector<int32_t> pids = job_table_pids();
  const std::vector<int32_t> guarded = svc_events_guarded();
  pids.insert(pids.end(), guarded.begin(), guarded.end());
  for (const int32_t pid : pids) {
    if (std::any_of(targets.begin(), targets.end(), [pid](const Target& t) { return t.pid == pid; })) continue;
    // The pidfd is taken only while the liveness lock says the process lives, so it
    // cannot name a later process that got the same pid.
    int pidfd = -1;
    if (platform_process_alive(run_folder, pid)) {
      pidfd = platform_pidfd_open(pid);
      if (pidfd >= 0 && !platform_process_alive(run_folder, pid)) {
        platform_pidfd_close(pidfd);
        pidfd = -1;
      }
    }
    targets.push_back(Target{pid, pidfd});
    rt_proc_signal(pid, ctl_terminate);
  }
}

void kill_alive(const std::string& run_folder, std::vector<Target>& targets) {
  for (Target& t : targets) {
    if (gone(run_folder, t)) continue;
    if (t.pidfd >= 0) {
      t.killed = platform_pidfd_kill(t.pidfd) || t.killed;
    } else if (platform_process_alive(run_folder, t.pid)) {
      platform_kill(t.pid);
      t.killed = true;
    }
  }
}

}  // namespace

void svc_engines_terminate(int64_t bound_ms) {
  const std::string& run_folder = svc_run_folder();
  const int64_t start = platform_monotonic_ms();
  const int64_t deadline = start + std::max<int64_t>(bound_ms, 0);
  const int64_t kill_at = deadline - std::min(kKillShareMs, bound_ms / 2);
  std::vector<Target> targets;
  gather(run_folder, targets);
  while (!all_gone(run_folder, targets) && platform_monotonic_ms() < kill_at) {
    platform_sleep_ms(kLookMs);
    gather(run_folder, targets);
  }
  // A killed process always ends: the stop waits for every one of them, so nothing of the
  // instance outlives it.
  for (kill_alive(run_folder, targets); !all_gone(run_folder, targets); kill_alive(run_folder, targets))
    platform_sleep_ms(kLookMs);
  for (const Target& t : targets) {
    if (!t.killed && rt_job_exists(t.pid) == 0) continue;
    svc_log("Run guard process for %d.", t.pid);
    svc_guard_clear(t.pid, std::max(deadline - platform_monotonic_ms(), kClearFloorMs));
  }
  // Clean-up runs the listener started finish while the daemons still run.
  svc_guard_wait_idle(std::max(deadline - platform_monotonic_ms(), kClearFloorMs));
  for (const Target& t : targets) platform_pidfd_close(t.pidfd);
}

}  // namespace kovra
