/*
 * Spreads a stop to the service's threads and runs its child processes. A StopSignal is a latch:
 * once raised it stays raised, waking waiters by condition variable and pollers by registered
 * descriptors. One signal serves the whole service, while each StoppableThread owns another that
 * ends it alone.
 */
#include "service/svc_state.h"

#include <chrono>

#include "platform/fd_poll.h"
#include "platform/folders.h"

namespace kovra {

void StopSignal::raise() {
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    raised_ = true;
    for (const int fd : wakes_) platform_wake_signal(fd);
  }
  changed_.notify_all();
}

void StopSignal::wake_on_raise(int fd) {
  const std::lock_guard<std::mutex> lock(mutex_);
  wakes_.push_back(fd);
  // A descriptor registered after the raise is signalled at once, so a stop that came first is not
  // missed.
  if (raised_) platform_wake_signal(fd);
}

void StopSignal::forget_wake(int fd) {
  // raise() signals under this same mutex, so after the return it no longer touches the
  // descriptor.
  const std::lock_guard<std::mutex> lock(mutex_);
  std::erase(wakes_, fd);
}

bool StopSignal::raised() const {
  const std::lock_guard<std::mutex> lock(mutex_);
  return raised_;
}

bool StopSignal::wait_for(int64_t ms) const {
  std::unique_lock<std::mutex> lock(mutex_);
  if (ms < 0) {
    changed_.wait(lock, [this] { return raised_; });
    return true;
  }
  return changed_.wait_for(lock, std::chrono::milliseconds(ms), [this] { return raised_; });
}

namespace {

std::unique_ptr<StopSignal>& service_stop() {
  static std::unique_ptr<StopSignal> stop = std::make_unique<StopSignal>();
  return stop;
}

}  // namespace

StopSignal& svc_stop_signal() { return *service_stop(); }

// Destroys the old signal, so no thread may still wait on it or keep a reference to it.
void svc_stop_signal_renew() { service_stop() = std::make_unique<StopSignal>(); }

void StoppableThread::start(const std::function<void(const StopSignal&)>& body) {
  own_ = std::make_unique<StopSignal>();
  thread_ = std::thread([body, own = own_.get()] { body(*own); });
}

void StoppableThread::stop() {
  if (!thread_.joinable()) return;
  own_->raise();
  thread_.join();
  // Freed only after the join, because the thread's body uses it through a raw pointer.
  own_.reset();
}

pid_t svc_spawn(const std::string& program, const std::vector<std::string>& args,
                const std::vector<std::pair<int, int>>& pass_fds) {
  SpawnRequest request;
  request.program = platform_install_folder() + program;
  request.args = args;
  request.pass_fds = pass_fds;
  // Relative paths in what it runs (an M OPEN of a file) name files of the installation.
  request.working_folder = platform_install_folder();
  std::string error;
  return platform_spawn(request, error);
}

ChildExit svc_run(const std::string& program, const std::vector<std::string>& args, int64_t timeout_ms,
                  const std::function<void(pid_t)>& started) {
  const pid_t pid = svc_spawn(program, args);
  if (pid < 0) return ChildExit{true, true, -1};
  if (started) started(pid);
  ChildExit exit = platform_wait_child(pid, timeout_ms);
  if (!exit.exited) {
    platform_kill(pid);
    platform_wait_child(pid, -1);
    // On a timeout `exited` stays false, which tells it from a failed spawn, where `exited` and
    // `signaled` are both true and the code is -1.
    exit.signaled = true;
  }
  return exit;
}

}  // namespace kovra
