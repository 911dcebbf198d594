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
#include "service/svc_supervise.h"

namespace kovra {

namespace {

constexpr int64_t kLookMs = 20;
// A process asked before its control socket was listening (one that was starting) is
// asked again this often.
constexpr int64_t kAskAgainMs = 500;
// The part of the bound kept for the kills and the clean-up runs.
constexpr int64_t kKillShareMs = 3000;
// A clean-up run gets at least this, even once the bound has passed.
constexpr int64_t kClearFloorMs = 1000;

struct Target {
  int32_t pid;
  int pidfd;  // -1 when none could be taken: the liveness lock stands in
  int64_t asked_at;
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
  } catch (const std::exception&) {
    // no job table: only the guarded processes are known
  }
  return pids;
}

// The processes that hold their liveness lock but the daemons, which stop after the
// engines, and the clean-up runs, which the stop waits for: sessions that have not yet
// registered or taken a job entry (a JOB child started as the stop began) among them.
std::vector<int32_t> live_engines(const std::string& run_folder) {
  std::vector<int32_t> pids;
  const std::vector<int32_t> runs = svc_guard_runs();
  for (const pid_t pid : platform_liveness_holders(run_folder)) {
    const bool daemon = pid == svc_supervised_pid(sd_write) || pid == svc_supervised_pid(sd_expand) ||
                        pid == svc_supervised_pid(sd_journal);
    if (!daemon && std::find(runs.begin(), runs.end(), pid) == runs.end()) pids.push_back(pid);
  }
  return pids;
}

// Adds every process of the job table, every guarded one and every other live engine
// not known yet, and asks it to terminate: the start phase says the stop has begun
// before the first round, so every session that runs on holds its liveness lock by then
// and none starts later. Those asked a while ago are asked again.
void gather(const std::string& run_folder, std::vector<Target>& targets) {
  const int64_t now = platform_monotonic_ms();
  for (Target& t : targets) {
    if (now - t.asked_at < kAskAgainMs || gone(run_folder, t)) continue;
    t.asked_at = now;
    rt_proc_signal(t.pid, ctl_terminate);
  }
  std::vector<int32_t> pids = job_table_pids();
  const std::vector<int32_t> guarded = svc_events_guarded();
  pids.insert(pids.end(), guarded.begin(), guarded.end());
  const std::vector<int32_t> live = live_engines(run_folder);
  pids.insert(pids.end(), live.begin(), live.end());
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
    targets.push_back(Target{pid, pidfd, now});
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
