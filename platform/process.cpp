#include "platform/process.h"

#include <fcntl.h>
#include <malloc.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <string_view>

#include "platform/clock.h"
#include "platform/folders.h"

extern char** environ;

namespace kovra {

namespace {

std::string liveness_path(const std::string& run_folder, pid_t pid) {
  return run_folder + "/proc." + std::to_string(pid);
}

// Reaps the child if it has ended; fills `out` then.
bool reap(pid_t pid, ChildExit& out) {
  siginfo_t info{};
  while (waitid(P_PID, id_t(pid), &info, WEXITED | WNOHANG) != 0) {
    if (errno != EINTR) {
      out.exited = true;  // not our child any more: report it as failed
      out.signaled = true;
      return true;
    }
  }
  if (info.si_pid == 0) return false;
  out.exited = true;
  out.signaled = info.si_code != CLD_EXITED;
  out.code = info.si_status;
  return true;
}

}  // namespace

namespace {

// getpid is a system call on every use; the hot paths (routine cache readers, mutex
// owners, twice per lock) ask often, so the answer is kept and renewed in a forked
// child. The renewal is registered when the program loads, so that the question itself
// is one load.
std::atomic<pid_t> g_process_id{0};
[[maybe_unused]] const int g_renew_on_fork =
    pthread_atfork(nullptr, nullptr, [] { g_process_id.store(getpid(), std::memory_order_relaxed); });

}  // namespace

pid_t platform_process_id() {
  pid_t pid = g_process_id.load(std::memory_order_relaxed);
  if (pid == 0) {
    pid = getpid();
    g_process_id.store(pid, std::memory_order_relaxed);
  }
  return pid;
}

void platform_exit_at_once(int code) { _exit(code); }

int platform_lock_file_hold(const std::string& path) {
  const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return -1;
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

void platform_lock_file_release(int fd) {
  if (fd >= 0) close(fd);
}

bool platform_lock_file_held(const std::string& path) {
  const int fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) return false;
  const bool held = flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
  close(fd);  // drops the lock if we took it
  return held;
}

namespace {

// The liveness lock this process took. A forked child inherits the descriptor, but the
// lock names its parent: `pid` tells whose it is.
struct HeldLiveness {
  int fd = -1;
  pid_t pid = 0;
};

HeldLiveness& held_liveness() {
  static HeldLiveness held;
  return held;
}

}  // namespace

bool platform_liveness_hold(const std::string& run_folder) {
  HeldLiveness& held = held_liveness();
  const pid_t self = getpid();
  if (held.fd >= 0 && held.pid != self) {
    close(held.fd);  // the parent's lock stays: the parent keeps its own descriptor
    held.fd = -1;
  }
  if (held.fd < 0) {
    held.fd = platform_lock_file_hold(liveness_path(run_folder, self));
    held.pid = self;
  }
  return held.fd >= 0;
}

bool platform_process_alive(const std::string& run_folder, pid_t pid) {
  return platform_lock_file_held(liveness_path(run_folder, pid));
}

bool platform_process_ended(pid_t pid) {
  if (pid <= 0) return false;
  if (kill(pid, 0) != 0) return errno == ESRCH;
  // The state follows the name in parentheses, which may itself hold ") ".
  char text[512];
  const int fd = open(("/proc/" + std::to_string(pid) + "/stat").c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errno == ENOENT;
  const ssize_t n = read(fd, text, sizeof text - 1);
  close(fd);
  if (n <= 0) return false;
  const std::string_view stat(text, size_t(n));
  const size_t name_end = stat.rfind(") ");
  if (name_end == std::string_view::npos || name_end + 2 >= stat.size()) return false;
  const char state = stat[name_end + 2];
  return state == 'Z' || state == 'X';
}

void platform_liveness_forget(const std::string& run_folder, pid_t pid) {
  unlink(liveness_path(run_folder, pid).c_str());
  HeldLiveness& held = held_liveness();
  if (pid != getpid() || held.pid != pid || held.fd < 0) return;
  close(held.fd);  // this process's own end: a later hold takes the lock anew
  held.fd = -1;
}

std::vector<pid_t> platform_liveness_holders(const std::string& run_folder) {
  std::vector<pid_t> pids;
  std::vector<std::string> names;
  int error = 0;
  if (!platform_folder_files(run_folder, names, error)) return pids;
  constexpr std::string_view prefix = "proc.";
  for (const std::string& name : names) {
    if (name.size() <= prefix.size() || name.compare(0, prefix.size(), prefix) != 0) continue;
    const std::string digits = name.substr(prefix.size());
    if (digits.find_first_not_of("0123456789") != std::string::npos || digits.size() > 9) continue;
    const pid_t pid = pid_t(std::stol(digits));
    if (pid > 0 && pid != getpid() && platform_process_alive(run_folder, pid)) pids.push_back(pid);
  }
  return pids;
}

pid_t platform_spawn(const SpawnRequest& request, std::string& error) {
  const bool on_path = request.search_path && request.program.find('/') == std::string::npos;
  std::string program = request.program;
  if (request.search_path && !on_path && program[0] != '/') {
    std::string here;
    if (!platform_current_folder(here)) {
      error = "no current folder to start " + program + " from";
      return -1;
    }
    program = here + "/" + program;
  }
  if (program.empty() || (!on_path && program[0] != '/')) {
    error = "program path is not absolute: " + program;
    return -1;
  }
  // Copy every descriptor the child gets out of the way first, so that moving one into
  // place never overwrites another that is still to be moved.
  std::vector<std::pair<int, int>> moves;
  const std::pair<int, int> standard[] = {
      {request.stdin_fd, 0}, {request.stdout_fd, 1}, {request.stderr_fd, 2}};
  for (const auto& [from, to] : standard)
    if (from >= 0) moves.emplace_back(from, to);
  for (const auto& pass : request.pass_fds) moves.push_back(pass);
  std::vector<int> copies;
  int highest = 2;
  bool ok = true;
  for (auto& [from, to] : moves) {
    const int copy = fcntl(from, F_DUPFD_CLOEXEC, 3);
    if (copy < 0) {
      ok = false;
      break;
    }
    copies.push_back(copy);
    from = copy;
    highest = std::max(highest, to);
  }
  for (const int copy : copies) highest = std::max(highest, copy);

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attr);
  for (int fd = 0; fd <= 2; ++fd)
    posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
  for (const auto& [from, to] : moves) posix_spawn_file_actions_adddup2(&actions, from, to);
  for (int fd = 3; fd <= highest; ++fd) {
    const bool wanted = std::any_of(moves.begin(), moves.end(), [fd](auto& m) { return m.second == fd; });
    if (!wanted) posix_spawn_file_actions_addclose(&actions, fd);
  }
  posix_spawn_file_actions_addclosefrom_np(&actions, highest + 1);
  if (!request.working_folder.empty()) posix_spawn_file_actions_addchdir_np(&actions, request.working_folder.c_str());
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (request.new_session) flags |= POSIX_SPAWN_SETSID;
  posix_spawnattr_setflags(&attr, flags);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);

  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(request.program.c_str()));
  for (const auto& arg : request.args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);

  // The child inherits the affinity of the thread that spawns it: this thread's is
  // narrowed for the spawn and given back after it.
  cpu_set_t own_cpus;
  const bool pinned = ok && request.cpu >= 0 && sched_getaffinity(0, sizeof own_cpus, &own_cpus) == 0;
  if (pinned) {
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(request.cpu, &one);
    sched_setaffinity(0, sizeof one, &one);
  }
  pid_t pid = -1;
  if (ok) {
    const int rc = on_path ? posix_spawnp(&pid, program.c_str(), &actions, &attr, argv.data(), environ)
                           : posix_spawn(&pid, program.c_str(), &actions, &attr, argv.data(), environ);
    if (rc != 0) {
      error = "cannot start " + program + ": " + std::strerror(rc);
      pid = -1;
    }
  } else {
    error = std::string("cannot pass a descriptor: ") + std::strerror(errno);
  }
  if (pinned) sched_setaffinity(0, sizeof own_cpus, &own_cpus);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  for (const int copy : copies) close(copy);
  return pid;
}

ChildExit platform_wait_child(pid_t pid, int64_t timeout_ms) {
  ChildExit out;
  if (reap(pid, out)) return out;
  const int pidfd = platform_pidfd_open(pid);
  const int64_t deadline = timeout_ms < 0 ? -1 : platform_monotonic_ms() + timeout_ms;
  for (;;) {
    int slice = 200;
    if (deadline >= 0) {
      const int64_t left = deadline - platform_monotonic_ms();
      if (left <= 0) break;
      slice = int(std::min<int64_t>(left, slice));
    }
    if (pidfd >= 0) {
      pollfd p{pidfd, POLLIN, 0};
      poll(&p, 1, slice);
    } else {
      platform_sleep_ms(std::min(slice, 5));  // no pidfd (old kernel): poll the child
    }
    if (reap(pid, out)) break;
  }
  if (pidfd >= 0) close(pidfd);
  return out;
}

ChildExit platform_reap_child(pid_t pid) {
  ChildExit out;
  reap(pid, out);
  return out;
}

void platform_kill(pid_t pid) {
  if (pid > 0) kill(pid, SIGKILL);
}

void platform_kill_group(pid_t pid) {
  if (pid > 0) kill(-pid, SIGKILL);
}

int platform_pidfd_open(pid_t pid) {
  if (pid <= 0) return -1;
  // Close-on-exec is the kernel's default for pidfds.
  return int(syscall(SYS_pidfd_open, pid, 0));
}

bool platform_pidfd_ended(int pidfd, int64_t timeout_ms) {
  if (pidfd < 0) return true;
  const int64_t deadline = timeout_ms < 0 ? -1 : platform_monotonic_ms() + timeout_ms;
  for (;;) {
    int slice = 60000;
    if (deadline >= 0) slice = int(std::clamp<int64_t>(deadline - platform_monotonic_ms(), 0, slice));
    pollfd p{pidfd, POLLIN, 0};
    const int n = poll(&p, 1, slice);
    if (n > 0) return true;
    if (n < 0 && errno != EINTR) return false;
    if (n == 0 && deadline >= 0 && platform_monotonic_ms() >= deadline) return false;
  }
}

bool platform_pidfd_kill(int pidfd) {
  return pidfd >= 0 && syscall(SYS_pidfd_send_signal, pidfd, SIGKILL, nullptr, 0) == 0;
}

bool platform_pidfd_resume(int pidfd) {
  return pidfd >= 0 && syscall(SYS_pidfd_send_signal, pidfd, SIGCONT, nullptr, 0) == 0;
}

void platform_pidfd_close(int pidfd) {
  if (pidfd >= 0) close(pidfd);
}

int platform_parent_pidfd(bool& gone) {
  const pid_t parent = getppid();
  const int pidfd = platform_pidfd_open(parent);
  // A parent that ended before the pidfd was taken has handed us on already.
  gone = getppid() != parent;
  if (gone && pidfd >= 0) {
    close(pidfd);
    return -1;
  }
  return pidfd;
}

std::string platform_process_name(pid_t pid) {
  if (pid <= 0) return {};
  const int fd = open(("/proc/" + std::to_string(pid) + "/comm").c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  char bytes[64];
  const ssize_t n = read(fd, bytes, sizeof bytes);
  close(fd);
  std::string name(bytes, n > 0 ? size_t(n) : 0);
  while (!name.empty() && name.back() == '\n') name.pop_back();
  return name;
}

std::string platform_process_label(pid_t pid) {
  if (pid <= 0) return "another process";
  const std::string program = platform_process_name(pid);
  const std::string label = "process " + std::to_string(pid);
  return program.empty() ? label : label + " (" + program + ")";
}

void platform_heap_one_arena() { mallopt(M_ARENA_MAX, 1); }

}  // namespace kovra
