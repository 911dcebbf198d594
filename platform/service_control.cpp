/*
 * Keeps a service's record in small files in its run folder, and starts, queries and stops the
 * service from another process. The instance lock alone decides whether it runs; the pid and state
 * files add detail once the lock is found held. A start binds a datagram socket, spawns the
 * program with NOTIFY_SOCKET naming it and reads reports until READY=1, the child's end or the
 * deadline. A stop sends SIGTERM to the recorded pid, waits for the lock and the process to go,
 * then collects the loss file.
 */
#include "platform/service_control.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "platform/clock.h"
#include "platform/process.h"

namespace kovra {

namespace {

// Bounds one wait for reports, and so how late a child's exit or the deadline is noticed; the stop
// loops sleep half of it.
constexpr int kSliceMs = 100;
// Indexed by ServiceState, so the order must match the enum; platform_service_status turns the
// words back by the same index.
constexpr const char* kStateWords[] = {"stopped", "starting", "running", "stopping"};

std::string pid_path(const std::string& run) { return run + "/kvrsvc.pid"; }
std::string state_path(const std::string& run) { return run + "/kvrsvc.state"; }
std::string lock_path(const std::string& run) { return run + "/instance.lock"; }
std::string note_path(const std::string& run) { return run + "/kvrsvc.note"; }
std::string loss_path(const std::string& run) { return run + "/kvrsvc.lost"; }

// Written beside the file and renamed over it.
void replace_file(const std::string& path, const std::string& text) {
  // It lies in the same folder because a rename cannot cross file systems.
  const std::string temporary = path + ".new";
  {
    // The block closes the stream, which writes out its buffer, before the rename puts the file in
    // place.
    std::ofstream out(temporary, std::ios::trunc);
    out << text;
    if (!out) return;
  }
  if (std::rename(temporary.c_str(), path.c_str()) != 0) std::remove(temporary.c_str());
}

std::string read_word(const std::string& path) {
  std::ifstream in(path);
  std::string word;
  in >> word;
  return word;
}

// A Unix datagram address for a path, "@name" being an abstract name; its length, or 0.
socklen_t notify_address(const std::string& name, sockaddr_un& address) {
  std::memset(&address, 0, sizeof address);
  address.sun_family = AF_UNIX;
  // The name must be shorter than sun_path, which leaves room for a path's terminator.
  if (name.empty() || name.size() >= sizeof address.sun_path) return 0;
  std::memcpy(address.sun_path, name.data(), name.size());
  if (name[0] == '@') address.sun_path[0] = '\0';
  // An abstract name is delimited by the length alone and gets no terminator: "@abc" gives 2 + 4 =
  // 6, the path "/a/b" 2 + 4 + 1 = 7.
  return socklen_t(offsetof(sockaddr_un, sun_path) + name.size() + (name[0] == '@' ? 0 : 1));
}

// Our end of the start report: a datagram socket bound at `path`; -1 on failure.
int bind_report_socket(const std::string& path) {
  sockaddr_un address;
  const socklen_t length = notify_address(path, address);
  if (length == 0) return -1;
  const int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  // A socket file left behind under the same name would make the bind fail with EADDRINUSE.
  unlink(path.c_str());
  if (bind(fd, reinterpret_cast<const sockaddr*>(&address), length) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// Reads the reports that arrive within `wait_ms` (0: those already there): true once
// one carried READY=1; the last STATUS= text goes into `status`.
bool read_reports(int fd, int wait_ms, std::string& status) {
  bool ready = false;
  pollfd p{fd, POLLIN, 0};
  while (!ready && poll(&p, 1, wait_ms) > 0) {
    char buffer[4096];
    // One byte is kept for the terminator. A datagram can hold several lines, so STATUS=up and
    // READY=1 in one report both take effect.
    const ssize_t n = recv(fd, buffer, sizeof buffer - 1, MSG_DONTWAIT);
    if (n <= 0) break;
    buffer[n] = '\0';
    std::istringstream lines(buffer);
    for (std::string line; std::getline(lines, line);) {
      if (line == "READY=1") ready = true;
      if (line.starts_with("STATUS=")) status = line.substr(7);
    }
    // Only the first poll waits; the rounds after it drain what is already queued.
    wait_ms = 0;
  }
  return ready;
}

// Ends a service that did not start in time: SIGTERM, its own bounded stop, then SIGKILL.
void end_child(pid_t pid, int64_t grace_ms) {
  kill(pid, SIGTERM);
  if (!platform_wait_child(pid, grace_ms).exited) {
    platform_kill(pid);
    platform_wait_child(pid, -1);
  }
}

}  // namespace

void platform_service_record(const std::string& run_folder, ServiceState state) {
  replace_file(pid_path(run_folder), std::to_string(getpid()) + "\n");
  replace_file(state_path(run_folder), std::string(kStateWords[int(state)]) + "\n");
}

void platform_service_note(const std::string& run_folder, const std::string& text) {
  if (text.empty())
    unlink(note_path(run_folder).c_str());
  else
    replace_file(note_path(run_folder), text + "\n");
}

void platform_service_forget(const std::string& run_folder) {
  unlink(note_path(run_folder).c_str());
  unlink(state_path(run_folder).c_str());
  unlink(pid_path(run_folder).c_str());
}

void platform_service_report_loss(const std::string& run_folder, const std::string& text) {
  replace_file(loss_path(run_folder), text + "\n");
}

ServiceStatus platform_service_status(const std::string& run_folder) {
  ServiceStatus status;
  if (!platform_lock_file_held(lock_path(run_folder))) return status;
  status.pid = pid_t(std::atoi(read_word(pid_path(run_folder)).c_str()));
  const std::string word = read_word(state_path(run_folder));
  status.state = ServiceState::starting;  // the lock is taken before the record is written
  // Index 0 is passed over because a held lock rules out stopped; an empty or unfamiliar word
  // leaves starting.
  for (int i = 1; i < 4; ++i)
    if (word == kStateWords[i]) status.state = ServiceState(i);
  std::ifstream note(note_path(run_folder));
  std::getline(note, status.note);
  return status;
}

void platform_service_notify(const std::string& report) {
  const char* name = std::getenv("NOTIFY_SOCKET");
  sockaddr_un address;
  const socklen_t length = name ? notify_address(name, address) : 0;
  if (length == 0) return;
  const int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return;
  sendto(fd, report.data(), report.size(), MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&address), length);
  close(fd);
}

bool platform_service_start(const std::string& program, const std::string& run_folder, int64_t bound_ms,
                            std::string& error, std::string& status) {
  // The pid in the name keeps two processes that start a service in one run folder from taking
  // each other's socket.
  const std::string report_path = run_folder + "/start." + std::to_string(getpid());
  const int fd = bind_report_socket(report_path);
  if (fd < 0) {
    error = "cannot make the start report socket " + report_path + ": " + std::strerror(errno);
    return false;
  }
  // Set just for the spawn and removed right after, so that later children of this process do not
  // inherit the name of a socket that is gone.
  setenv("NOTIFY_SOCKET", report_path.c_str(), 1);
  SpawnRequest request;
  request.program = program;
  const pid_t pid = platform_spawn(request, error);
  unsetenv("NOTIFY_SOCKET");
  bool ready = false;
  if (pid > 0) {
    const int64_t deadline = platform_monotonic_ms() + bound_ms;
    for (;;) {
      if (read_reports(fd, kSliceMs, status)) {
        ready = true;
        break;
      }
      const ChildExit exit = platform_wait_child(pid, 0);
      if (exit.exited) {
        // Only the status counts here: a service that has ended is a failed start even if this
        // read finds its READY=1.
        read_reports(fd, 0, status);  // what it sent just before it ended
        error = exit.signaled ? "the service was ended by signal " + std::to_string(exit.code)
                              : "the service exited with code " + std::to_string(exit.code);
        break;
      }
      if (platform_monotonic_ms() > deadline) {
        error = "the service did not report running within " + std::to_string(bound_ms / 1000) + " s";
        // The child gets the whole bound again for its own stop, so the call can last about twice
        // bound_ms before the SIGKILL.
        end_child(pid, bound_ms);
        break;
      }
    }
  }
  close(fd);
  unlink(report_path.c_str());
  return ready;
}

bool platform_service_request_stop(const std::string& run_folder, std::string& error) {
  const ServiceStatus status = platform_service_status(run_folder);
  if (status.state == ServiceState::stopped) {
    error = "The service has not been started.";
    return false;
  }
  // kill with pid 0 would signal this process's own group, and a negative pid a group or more, so
  // only a positive pid gets through.
  if (status.pid <= 0 || kill(status.pid, SIGTERM) != 0) {
    error = status.pid <= 0 ? "the service's process id is not known" : std::strerror(errno);
    return false;
  }
  return true;
}

bool platform_service_stop(const std::string& run_folder, int64_t bound_ms, std::string& error, std::string& lost) {
  lost.clear();
  // One deadline covers both the wait for the record and the wait for the end.
  const int64_t deadline = platform_monotonic_ms() + bound_ms;
  ServiceStatus status = platform_service_status(run_folder);
  // A service that has just taken the lock writes its record a moment later.
  while (status.state != ServiceState::stopped && status.pid <= 0 && platform_monotonic_ms() < deadline) {
    platform_sleep_ms(kSliceMs / 2);
    status = platform_service_status(run_folder);
  }
  if (status.state == ServiceState::stopped) return true;
  // The service gives up its locks before its process has ended (an exit can take a
  // while: a sanitizer's leak check, say); the stop is over only when the process is.
  const int pidfd = status.pid > 0 ? platform_pidfd_open(status.pid) : -1;
  // What an earlier stop reported and nobody read is not this stop's.
  unlink(loss_path(run_folder).c_str());
  if (status.pid <= 0 || kill(status.pid, SIGTERM) != 0) {
    platform_pidfd_close(pidfd);
    error = "the service's process id is not known";
    return false;
  }
  // All three must be over: the lock released, the process no longer alive by its run folder
  // record, and the pidfd ended.
  while (platform_lock_file_held(lock_path(run_folder)) || platform_process_alive(run_folder, status.pid) ||
         !platform_pidfd_ended(pidfd, 0)) {
    if (platform_monotonic_ms() > deadline) {
      platform_pidfd_close(pidfd);
      error = "the service did not stop within " + std::to_string(bound_ms / 1000) + " s";
      return false;
    }
    platform_sleep_ms(kSliceMs / 2);
  }
  platform_pidfd_close(pidfd);
  platform_liveness_forget(run_folder, status.pid);
  std::ifstream report(loss_path(run_folder));
  // Only the first line is taken; without a loss file, lost keeps the empty string it was given at
  // the top.
  std::getline(report, lost);
  unlink(loss_path(run_folder).c_str());
  return true;
}

}  // namespace kovra
