#include "service/daemon_watch.h"

#include <string>

#include "engine/storage/shared/db_event.h"
#include "engine/storage/shared/db_instance.h"
#include "engine/storage/shared/db_job_table.h"
#include "engine/storage/base/db_log.h"
#include "engine/storage/shared/db_shm.h"
#include "platform/clock.h"
#include "platform/folders.h"
#include "platform/process.h"

namespace kovra {

namespace {

constexpr int64_t kWatchSliceMs = 100;
// Sessions whose service has died end through their exit path; what they change until
// then reaches the files in the write daemon's final flush. One that hangs is not waited
// for any longer than this.
constexpr int64_t kSessionsLimitMs = 10000;

// True while a daemon of this instance holds the instance mutex of that format.
bool instance_mutex_held(const char* format) {
  NamedMutex other;
  shm_object_name(other.name, format);
  if (!shm_create_mutex(other)) return false;
  const bool free = other.lock.try_lock();
  if (free) other.lock.unlock();
  other.lock.close();
  return !free;
}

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
    : traits_(traits), pidfd_(pidfd), gone_(gone) {
  if (pidfd_ >= 0 || gone_) thread_ = std::thread([this] { run(); });
}

DaemonServiceWatch::~DaemonServiceWatch() {
  quit_.store(true);
  if (thread_.joinable()) thread_.join();
  platform_pidfd_close(pidfd_);
}

void DaemonServiceWatch::run() {
  while (!gone_) {
    if (quit_.load()) return;
    gone_ = platform_pidfd_ended(pidfd_, kWatchSliceMs);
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
    while (traits_.outlives && instance_mutex_held(traits_.outlives)) {
      if (quit_.load()) return;
      platform_sleep_ms(kWatchSliceMs);
    }
    if (!quit_.load()) rt_event_raise(traits_.stop_event);
  } catch (...) {
    // the log told standard error itself; without the event table the run ends anyway
  }
}

}  // namespace kovra
