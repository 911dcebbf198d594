#include "engine/storage/shared/db_instance_leftovers.h"

#include <algorithm>
#include <vector>

#include "engine/core/db_exception.h"
#include "engine/storage/shared/db_instance.h"
#include "engine/storage/base/db_log.h"
#include "platform/clock.h"
#include "platform/process.h"

namespace kovra {

namespace {

// A process killed is gone at once unless the kernel holds it in an uninterruptible wait.
constexpr int64_t kKillLimitMs = 10000;

struct Leftover {
  pid_t pid;
  int pidfd;
  std::string name;
};

// The leftovers, each resumed. A pidfd taken while the process still holds its liveness
// lock names that process and not a later one with a reused id.
std::vector<Leftover> find_and_resume(const std::string& run_folder) {
  std::vector<Leftover> found;
  for (const pid_t pid : platform_liveness_holders(run_folder)) {
    const int pidfd = platform_pidfd_open(pid);
    if (pidfd < 0) continue;
    if (!platform_process_alive(run_folder, pid)) {
      platform_pidfd_close(pidfd);
      continue;
    }
    found.push_back(Leftover{pid, pidfd, platform_process_name(pid)});
    platform_pidfd_resume(pidfd);
  }
  return found;
}

}  // namespace

void db_instance_end_leftovers(const std::string& run_folder, int64_t grace_ms) {
  std::vector<Leftover> found = find_and_resume(run_folder);
  if (found.empty()) return;
  const std::string& instance = util_instance_name();
  log_write_line("%zu process(es) of a dead instance of %s still run: each is given %lld ms to end.", found.size(),
                 instance.c_str(), static_cast<long long>(grace_ms));
  const int64_t deadline = platform_monotonic_ms() + grace_ms;
  pid_t stuck = 0;
  for (const Leftover& l : found) {
    const int64_t left = std::max<int64_t>(0, deadline - platform_monotonic_ms());
    if (platform_pidfd_ended(l.pidfd, left)) {
      log_write_line("Process %d (%s) of a dead instance of %s has ended.", int(l.pid), l.name.c_str(), instance.c_str());
    } else {
      platform_pidfd_kill(l.pidfd);
      if (platform_pidfd_ended(l.pidfd, kKillLimitMs))
        log_write_line("Process %d (%s) of a dead instance of %s has been killed.", int(l.pid), l.name.c_str(),
                       instance.c_str());
      else
        stuck = l.pid;
    }
    platform_pidfd_close(l.pidfd);
  }
  if (stuck != 0)
    throw exception(log_write_line("Process %d of a dead instance of %s cannot be ended.", int(stuck), instance.c_str()));
}

}  // namespace kovra
