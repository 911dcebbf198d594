#include "service/svc_supervise.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "engine/storage/shared/db_event.h"
#include "engine/storage/shared/db_server_block.h"
#include "platform/clock.h"
#include "platform/fd_poll.h"
#include "platform/process.h"
#include "platform/session_socket.h"
#include "service/svc_guard.h"
#include "service/svc_log.h"
#include "service/svc_state.h"

namespace kovra {

namespace {

constexpr int64_t kFirstPauseMs = 100;
constexpr int64_t kLongestPauseMs = 5000;
// A run that lasted this long was a working one: the next failure pauses briefly again.
constexpr int64_t kSteadyRunMs = 30000;
constexpr int64_t kWatchSliceMs = 100;
// What the stop keeps back from the write daemon's share for the other two daemons: the
// journal daemon has written continually, its last flush is small.
constexpr int64_t kLastShareMs = 1000;
// The stop of what a failed start had started.
constexpr int64_t kUndoBoundMs = 5000;

struct DaemonKind {
  const char* program;
  const char* name;
  const char* restart_text;
  const char* create_failed;
  int stop_slot;
  bool write;
};

constexpr DaemonKind kKinds[] = {
    {"kovrawd", "write daemon", "Restart write daemon.", "Failed to create write daemon.", ev_wd_stop, true},
    {"kovraed", "expand daemon", "Restart expand daemon.", "Failed to create database expand daemon.", ev_ed_stop,
     false},
    {"kovrajd", "journal daemon", "Restart journal daemon.", "Failed to create journal daemon.", ev_jd_exit, false},
};

enum class Phase { starting, started, failed, ended };

struct Supervisor {
  const DaemonKind* kind = nullptr;
  std::thread thread;
  std::mutex mutex;
  std::condition_variable changed;
  Phase phase = Phase::starting;  // under mutex
  bool stopping = false;          // under mutex
  int64_t kill_at = -1;           // under mutex: monotonic time the stop kills the daemon
  std::atomic<pid_t> pid{0};
  const int wake_fd = platform_socket_wake_open();  // raised with the stop: the watch sleeps on it

  Supervisor() = default;
  Supervisor(const Supervisor&) = delete;
  Supervisor& operator=(const Supervisor&) = delete;
  ~Supervisor() { platform_socket_wake_close(wake_fd); }
};

struct Supervisors {
  Supervisor each[3];
};

std::unique_ptr<Supervisors> g_supervisors;  // the service's control thread only

void set_phase(Supervisor& s, Phase phase) {
  {
    const std::lock_guard<std::mutex> lock(s.mutex);
    if (s.phase == Phase::starting || phase == Phase::ended) s.phase = phase;
  }
  s.changed.notify_all();
}

bool stopping(Supervisor& s) {
  const std::lock_guard<std::mutex> lock(s.mutex);
  return s.stopping;
}

// Waits `ms` unless the stop comes first; true when it came.
bool pause_unless_stopped(Supervisor& s, int64_t ms) {
  std::unique_lock<std::mutex> lock(s.mutex);
  return s.changed.wait_for(lock, std::chrono::milliseconds(ms), [&] { return s.stopping; });
}

bool replay_done() {
  ServerBlock* block = shm_server_block_held();
  return block != nullptr && std::atomic_ref<int32_t>(block->wd_replay_done).load() == 1;
}

// Until one replay has finished, a run keeps -init's treatment of AutoCreate databases;
// a restart also frees what the failed run held.
std::vector<std::string> daemon_args(const DaemonKind& kind, pid_t previous, bool replayed) {
  std::vector<std::string> args;
  if (kind.write && !replayed) args.push_back("-init");
  if (previous != 0) {
    args.push_back("-prior");
    args.push_back(std::to_string(previous));
  }
  return args;
}

// A run has started once it holds its liveness lock, through which a later start finds
// it should the service die; the write daemon also once its replay is done.
bool run_started(const Supervisor& s, pid_t pid, bool& replayed) {
  if (!platform_process_alive(svc_run_folder(), pid)) return false;
  if (!s.kind->write) return true;
  if (!replayed && replay_done()) replayed = true;
  return replayed;
}

// Watches the run until it ends, or until the stop's bound passes and it is killed.
// Marks the daemon started once `run_started` says so. Between two looks it sleeps on the
// run's pidfd and the stop's wake descriptor: a slice until the run has started, up to
// the kill at a stop, else until one of them says something.
ChildExit watch(Supervisor& s, pid_t pid, bool& replayed) {
  const int pidfd = platform_pidfd_open(pid);
  std::vector<uint8_t> ready;
  bool started = false;
  for (;;) {
    const ChildExit exit = platform_reap_child(pid);
    if (!started && run_started(s, pid, replayed)) {
      started = true;
      set_phase(s, Phase::started);
    }
    if (exit.exited) {
      platform_pidfd_close(pidfd);
      return exit;
    }
    int64_t kill_at;
    {
      const std::lock_guard<std::mutex> lock(s.mutex);
      kill_at = s.stopping ? s.kill_at : -1;
    }
    const int64_t now = platform_monotonic_ms();
    if (kill_at >= 0 && now >= kill_at) {
      // A killed daemon is reaped before the stop goes on: a stop (or a failed start)
      // returns only once every process it started is gone.
      platform_pidfd_close(pidfd);
      platform_kill(pid);
      ChildExit killed = platform_wait_child(pid, -1);
      killed.signaled = true;
      return killed;
    }
    const bool looks_again = !started || pidfd < 0 || s.wake_fd < 0;
    int64_t slice = looks_again ? kWatchSliceMs : -1;
    if (kill_at >= 0) slice = slice < 0 ? kill_at - now : std::min(slice, kill_at - now);
    // Once raised the wake descriptor stays readable: at a stop only the pidfd and the
    // bound end the sleep.
    platform_poll_readable({pidfd, kill_at >= 0 ? -1 : s.wake_fd}, ready, slice);
  }
}

void supervise(Supervisor& s) {
  const DaemonKind& kind = *s.kind;
  pid_t previous = 0;
  bool replayed = false;
  int64_t pause = kFirstPauseMs;
  for (;;) {
    if (previous != 0) svc_log("%s", kind.restart_text);
    const int64_t began = platform_monotonic_ms();
    const pid_t pid = svc_spawn(kind.program, daemon_args(kind, previous, replayed));
    if (pid < 0) {
      svc_log("%s", kind.create_failed);
      set_phase(s, Phase::failed);
      return;
    }
    s.pid.store(pid);
    const ChildExit exit = watch(s, pid, replayed);
    s.pid.store(0);
    if (stopping(s) || exit.success()) break;
    previous = pid;
    if (platform_monotonic_ms() - began >= kSteadyRunMs) pause = kFirstPauseMs;
    if (pause_unless_stopped(s, pause)) break;
    pause = std::min(pause * 2, kLongestPauseMs);
  }
  set_phase(s, Phase::ended);
}

// Waits for the supervisor to leave its starting phase, at most until `deadline` or the
// service's stop, which is looked at every slice.
Phase started_by(Supervisor& s, int64_t deadline) {
  std::unique_lock<std::mutex> lock(s.mutex);
  while (s.phase == Phase::starting && !svc_stop_signal().raised()) {
    const int64_t left = deadline - platform_monotonic_ms();
    if (left <= 0) break;
    s.changed.wait_for(lock, std::chrono::milliseconds(std::min(left, kWatchSliceMs)),
                       [&] { return s.phase != Phase::starting; });
  }
  return s.phase;
}

void ask_to_stop(Supervisor& s, int64_t kill_at) {
  if (!s.thread.joinable()) return;
  {
    const std::lock_guard<std::mutex> lock(s.mutex);
    s.stopping = true;
    s.kill_at = kill_at;
  }
  s.changed.notify_all();
  platform_socket_wake(s.wake_fd);
  try {
    rt_event_raise(s.kind->stop_slot);
  } catch (const std::exception&) {
    // no event table: the bound ends the daemon
  }
}

void join(Supervisor& s) {
  if (s.thread.joinable()) s.thread.join();
}

}  // namespace

bool svc_supervisors_start(int64_t bound_ms) {
  if (g_supervisors) return false;
  g_supervisors = std::make_unique<Supervisors>();
  const int64_t deadline = platform_monotonic_ms() + bound_ms;
  for (int i = 0; i < 3; ++i) {
    Supervisor& s = g_supervisors->each[i];
    s.kind = &kKinds[i];
    s.thread = std::thread(supervise, std::ref(s));
    const Phase phase = started_by(s, deadline);
    if (phase == Phase::started) continue;
    if (phase == Phase::starting && !svc_stop_signal().raised())
      svc_log("The %s has not started within %lld ms.", s.kind->name, static_cast<long long>(bound_ms));
    if (phase == Phase::ended) svc_log("The %s ended before it had started.", s.kind->name);
    svc_supervisors_stop(kUndoBoundMs);
    return false;
  }
  return true;
}

void svc_supervisors_stop(int64_t bound_ms) {
  if (!g_supervisors) return;
  Supervisors& all = *g_supervisors;
  const int64_t now = platform_monotonic_ms();
  const int64_t deadline = now + std::max<int64_t>(bound_ms, 0);
  // The write daemon's final flush makes the journal durable first: the journal daemon
  // must outlive it.
  ask_to_stop(all.each[sd_write], deadline - std::min(kLastShareMs, bound_ms / 4));
  join(all.each[sd_write]);
  ask_to_stop(all.each[sd_journal], deadline);
  ask_to_stop(all.each[sd_expand], deadline);
  join(all.each[sd_journal]);
  join(all.each[sd_expand]);
  g_supervisors.reset();
}

pid_t svc_supervised_pid(SupervisedDaemon daemon) {
  return g_supervisors ? g_supervisors->each[daemon].pid.load() : 0;
}

}  // namespace kovra
