// What the threads of the service share: the stop flag they all wait on and the start of
// our own programs as children of the service.
#pragma once

#include <sys/types.h>

#include <condition_variable>
#include <functional>
#include <cstdint>
#include <mutex>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/process.h"

namespace kovra {

// Level-triggered: once raised it stays raised and wakes every waiter, unlike an
// auto-reset event, which would wake one thread only.
class StopSignal {
 public:
  void raise();
  bool raised() const;
  // Waits up to `ms` (negative: no limit); true when the stop was raised.
  bool wait_for(int64_t ms) const;
  // `fd` (platform_wake_open) is signalled when the stop is raised, and at once when it
  // is raised already, so that a thread waiting on descriptors sees the stop too; until
  // forgotten.
  void wake_on_raise(int fd);
  void forget_wake(int fd);

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  bool raised_ = false;
  std::vector<int> wakes_;
};

// The service's stop: raised by SIGTERM/SIGINT or /stop, seen by every service thread.
StopSignal& svc_stop_signal();
// A new stop, not raised: each run of the service starts with one (the threads of an
// earlier run in the same process have ended by then).
void svc_stop_signal_renew();

// A service thread with a stop of its own (the statistics, the progress watch): `start`
// runs `body` with that signal, `stop` raises it and joins. A signal stays raised, so
// each start makes a new one.
class StoppableThread {
 public:
  bool running() const { return thread_.joinable(); }
  void start(const std::function<void(const StopSignal&)>& body);
  void stop();

 private:
  std::thread thread_;
  std::unique_ptr<StopSignal> own_;
};

// Starts one of our programs ("kovra", "kovrawd", ...) by its absolute path in the
// installation folder, in that folder, detached from our terminal, its standard handles on /dev/null
// unless given; `pass_fds` hands sockets over. -1 when it cannot be started (logged by
// the caller).
pid_t svc_spawn(const std::string& program, const std::vector<std::string>& args,
                const std::vector<std::pair<int, int>>& pass_fds = {});

// Runs a program to its end, at most `timeout_ms` (negative: no limit); a run still
// going at the bound is killed and counts as failed. `started`, when given, learns the
// process's id as soon as it runs.
ChildExit svc_run(const std::string& program, const std::vector<std::string>& args, int64_t timeout_ms,
                  const std::function<void(pid_t)>& started = {});

}  // namespace kovra
