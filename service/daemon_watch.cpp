#include "service/daemon_watch.h"

#include <string>
#include <vector>

#include "engine/storage/shared/db_event.h"
#include "engine/storage/shared/db_instance.h"
#include "engine/storage/shared/db_job_table.h"
#include "engine/storage/base/db_log.h"
#include "engine/storage/shared/db_shm.h"
#include "platform/clock.h"
#include "platform/fd_poll.h"
#include "platform/folders.h"
#include "platform/process.h"
#include "platform/session_socket.h"

namespace kovra {

namespace {

constexpr int64_t kWatchSliceMs = 100;
// Sessions whose service has died end through their exit path; what they change until
// then reaches the files in the write daemon's final flush. One that hangs is not waited
// for any longer than this.
constexpr int64_t kSessionsLimitMs = 10000;

// True while a process of the job table holds its liveness lock.
bool sessions_running() {
  std::string run_folder, error;
  if (!platform_run_folder(util_instance_name(), run_folder, error)) return false;
  int32_t entries = 0;
  JobEntry* table = rt_job_table_held(entries);
  for (int32_t i = 0; table && i < entries; ++i) {
    const int32_t pid = std::atomic_ref<int32_t>(table[i].pid).load(std::memory_order_relaxed);
    if (pid > 0 && pid != kJobEntryFree && platform_process_alive(run_folder, pid)) return true;
  }
  return false;
}

}  // namespace

DaemonServiceWatch::DaemonServiceWatch(const DaemonTraits& traits, int pidfd, bool gone)
    : traits_(traits), pidfd_(pidfd), wake_fd_(platform_socket_wake_open()), gone_(gone) {
  if (pidfd_ >= 0 || gone_) thread_ = std::thread([this] { run(); });
}

DaemonServiceWatch::~DaemonServiceWatch() {
  quit_.store(true);
  platform_socket_wake(wake_fd_);
  if (thread_.joinable()) thread_.join();
  platform_pidfd_close(pidfd_);
  platform_socket_wake_close(wake_fd_);
}

void DaemonServiceWatch::run() {
  // Sleeps until the service ends or the run ends the watch; without a wake descriptor
  // it looks at the quit flag every slice.
  const std::vector<int> fds = {pidfd_, wake_fd_};
  std::vector<uint8_t> ready;
  while (!gone_) {
    if (quit_.load()) return;
    if (platform_poll_readable(fds, ready, wake_fd_ < 0 ? kWatchSliceMs : -1) < 0) {
      gone_ = platform_pidfd_ended(pidfd_, kWatchSliceMs);
      continue;
    }
    gone_ = ready[0] != 0;
  }
  try {
    log_write_line("The service of %s has ended: its %s stops.", util_instance_name().c_str(), traits_.name);
    const int64_t sessions_limit = platform_monotonic_ms() + kSessionsLimitMs;
    while (traits_.after_sessions && sessions_running() && platform_monotonic_ms() < sessions_limit) {
      if (quit_.load()) return;
      platform_sleep_ms(kWatchSliceMs);
    }
    // The other daemon's stop (a flush under way, then its final flush) needs this one
    // for as long as it runs; one that hangs is ended by the next start of the instance.
    while (traits_.outlives && shm_named_mutex_held(traits_.outlives)) {
      if (quit_.load()) return;
      platform_sleep_ms(kWatchSliceMs);
    }
    if (!quit_.load()) rt_event_raise(traits_.stop_event);
  } catch (const std::exception&) {
    // the log told standard error itself; without the event table the run ends anyway
  }
}

}  // namespace kovra
