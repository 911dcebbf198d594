/*
 * Runs `kovra -clear <pid>` for a dead process, on the caller's thread or on one of its own. Both
 * ways first claim the pid, then run the child, log a failure, give the claim back and wake
 * whoever waits for idle. One mutex guards the claims, the child pids and the list of threads; a
 * run takes it only for this bookkeeping, not while it waits for its child.
 */
#include "service/svc_guard.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "engine/storage/shared/db_instance.h"
#include "platform/folders.h"
#include "service/svc_log.h"
#include "service/svc_state.h"

namespace kovra {

namespace {

// A clean-up frees slots and entries in shared memory; one that hangs is killed.
constexpr int64_t kClearLimitMs = 10000;

struct Worker {
  // The flag is shared with the thread, so it stays valid when the vector moves the Worker.
  std::thread thread;
  std::shared_ptr<std::atomic<bool>> done;
};

struct Guards {
  std::mutex mutex;
  std::condition_variable idle;
  // A pid is here from claim() to the end of its run, so also before its child exists.
  std::set<int32_t> running;   // under mutex
  std::set<pid_t> runs;        // under mutex: the clean-up processes of those
  std::vector<Worker> workers;  // under mutex
};

Guards& guards() {
  static Guards g;
  return g;
}

bool claim(int32_t pid) {
  const std::lock_guard<std::mutex> lock(guards().mutex);
  return guards().running.insert(pid).second;
}

// The order of the tests matters: a negative code marks a child that was not created, so it is
// tested before the plain signal case.
void report(int32_t pid, const ChildExit& exit) {
  if (exit.success()) return;
  if (!exit.exited) {
    svc_log("Clean-up process for %d did not end in time and was killed.", pid);
  } else if (exit.signaled && exit.code < 0) {
    svc_log("Failed to create clean-up process for %d.", pid);
  } else if (exit.signaled) {
    svc_log("Clean-up process for %d ended by signal %d.", pid, exit.code);
  } else {
    svc_log("Clean-up process for %d ended with exit code %d.", pid, exit.code);
  }
}

// The run of a claimed process; gives the claim back.
bool run_claimed(int32_t pid, int64_t bound_ms) {
  // Stays 0 when no child was started; the erase below then finds nothing.
  pid_t run = 0;
  const ChildExit exit = svc_run("kovra", {"-clear", std::to_string(pid)}, bound_ms, [&](pid_t started) {
    const std::lock_guard<std::mutex> lock(guards().mutex);
    // Recorded as soon as the child starts, so that svc_guard_runs() can keep the stop from
    // treating it as an engine.
    guards().runs.insert(run = started);
  });
  report(pid, exit);
  {
    const std::lock_guard<std::mutex> lock(guards().mutex);
    guards().running.erase(pid);
    guards().runs.erase(run);
  }
  guards().idle.notify_all();
  return exit.success();
}

}  // namespace

const std::string& svc_run_folder() {
  // Worked out once; a failure is kept too, as the empty string, for the life of the process.
  static const std::string folder = [] {
    std::string f, error;
    try {
      if (platform_run_folder(util_instance_name(), f, error)) return f;
    } catch (const std::exception&) {
      // no instance name: no folder
    }
    return std::string();
  }();
  return folder;
}

bool svc_guard_clear(int32_t pid, int64_t bound_ms) { return claim(pid) && run_claimed(pid, bound_ms); }

void svc_guard_clear_async(int32_t pid) {
  if (!claim(pid)) return;
  Guards& g = guards();
  const std::lock_guard<std::mutex> lock(g.mutex);
  // Threads of earlier runs that have ended are joined here, so none piles up.
  for (auto it = g.workers.begin(); it != g.workers.end();) {
    if (!it->done->load()) {
      ++it;
      continue;
    }
    // Joining under the mutex cannot deadlock: `done` is set after the thread's last use of the
    // mutex.
    it->thread.join();
    it = g.workers.erase(it);
  }
  auto done = std::make_shared<std::atomic<bool>>(false);
  g.workers.push_back(Worker{std::thread([pid, done] {
                               run_claimed(pid, kClearLimitMs);
                               done->store(true);
                             }),
                             done});
}

bool svc_guard_wait_idle(int64_t bound_ms) {
  std::unique_lock<std::mutex> lock(guards().mutex);
  // A negative bound counts as 0: the set is looked at without waiting.
  return guards().idle.wait_for(lock, std::chrono::milliseconds(std::max<int64_t>(bound_ms, 0)),
                                [] { return guards().running.empty(); });
}

std::vector<int32_t> svc_guard_runs() {
  const std::lock_guard<std::mutex> lock(guards().mutex);
  return std::vector<int32_t>(guards().runs.begin(), guards().runs.end());
}

void svc_guard_join() {
  std::vector<Worker> workers;
  {
    const std::lock_guard<std::mutex> lock(guards().mutex);
    // Taken out first, because the threads need the mutex to finish and it must be free during the
    // joins.
    workers.swap(guards().workers);
  }
  for (Worker& w : workers) w.thread.join();
}

}  // namespace kovra
