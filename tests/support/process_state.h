// The scheduler's view of another process or of a thread of this one, as /proc shows it:
// what a test waits for when the state it needs is "stopped" or "blocked in a wait", the
// processor time a process used, whether this thread blocked, and which processes run
// from an installation.
#pragma once

#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/test_installation.h"

namespace kovra::test {

// The state letter of a /proc stat text: 'R' running, 'S' asleep in a wait, 'T' stopped
// by SIGSTOP, '?' when the text cannot be read (the process is gone).
inline char stat_state(const std::string& stat) {
  const size_t name_end = stat.rfind(')');
  return name_end == std::string::npos || name_end + 2 >= stat.size() ? '?' : stat[name_end + 2];
}

// The processor time (user and system, in clock ticks) of a /proc stat text, 0 when it
// cannot be read.
inline long stat_cpu_ticks(const std::string& stat) {
  const size_t name_end = stat.rfind(')');
  if (name_end == std::string::npos) return 0;
  std::istringstream fields(stat.substr(name_end + 2));
  std::string field;
  long ticks = 0;
  for (int k = 3; k <= 15 && fields >> field; ++k)
    if (k >= 14) ticks += std::stol(field);
  return ticks;
}

inline std::string process_stat(pid_t pid) { return read_file("/proc/" + std::to_string(pid) + "/stat"); }
// A thread of this process, by its thread id (gettid).
// The children of a process that have not been reaped.
inline std::vector<pid_t> children_of(pid_t pid) {
  const std::string path = "/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children";
  std::istringstream in(read_file(path));
  std::vector<pid_t> pids;
  for (pid_t child; in >> child;) pids.push_back(child);
  return pids;
}

inline std::string thread_stat(pid_t tid) { return read_file("/proc/self/task/" + std::to_string(tid) + "/stat"); }

// Every process but this one started from the installation folder `home` (the service,
// its daemons and engines): they all carry KOVRA_HOME=<home> in their environment.
inline std::vector<pid_t> installation_processes(const std::string& home) {
  const std::string mark = "KOVRA_HOME=" + home;
  std::vector<pid_t> pids;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const pid_t pid = pid_t(std::stol(name));
    if (pid == getpid()) continue;
    const std::string environment = read_file(entry.path().string() + "/environ");
    std::string::size_type at = 0;
    for (std::string::size_type end; (end = environment.find('\0', at)) != std::string::npos; at = end + 1) {
      if (environment.compare(at, end - at, mark) != 0) continue;
      pids.push_back(pid);
      break;
    }
  }
  return pids;
}

// The times this thread has blocked (slept, waited for a lock, an event or input) since it
// began, as the scheduler counts them. Being preempted is counted apart: a stretch of code
// that never waits leaves the count as it was, however loaded the machine.
inline long thread_blocked_count() {
  const std::string status = read_file("/proc/thread-self/status");
  const std::string field = "\nvoluntary_ctxt_switches:";
  const size_t at = status.find(field);
  return at == std::string::npos ? -1 : std::stol(status.substr(at + field.size()));
}

// Whether this thread blocked while `body` ran: what says "it did not wait" where a
// bound on the time taken would fail on a loaded machine.
template <typename Body>
bool blocks_during(const Body& body) {
  const long before = thread_blocked_count();
  body();
  return thread_blocked_count() != before;
}

inline char process_state(pid_t pid) { return stat_state(process_stat(pid)); }
inline char thread_state(pid_t tid) { return stat_state(thread_stat(tid)); }

// The system call the process's main thread is in, or -1 while it runs (or once it is
// gone).
inline long process_syscall(pid_t pid) {
  const std::string text = read_file("/proc/" + std::to_string(pid) + "/syscall");
  return !text.empty() && text[0] >= '0' && text[0] <= '9' ? std::stol(text) : -1;
}

// Asleep in a pause between two attempts of a polling wait (a LOCK that waits for a name,
// a mutex that is taken): a sleep for a time.
inline bool pauses(pid_t pid) {
  const long call = process_syscall(pid);
  return call == SYS_clock_nanosleep || call == SYS_nanosleep;
}

// Asleep until input comes: a READ waiting for its device (or a session for its next line).
inline bool waits_for_input(pid_t pid) {
  const long call = process_syscall(pid);
  return process_state(pid) == 'S' &&
         (call == SYS_poll || call == SYS_ppoll || call == SYS_read || call == SYS_select || call == SYS_pselect6);
}

// Processor time a loop has surely spent in itself once it has, beyond what came before
// it: the compile of a line takes a small part of one tick.
inline constexpr long kLoopTicks = 5;

// The process runs the loop of its line: it pauses in the loop's HANG, or it has spent
// kLoopTicks of processor time beyond `ticks_before` (its time when the line came).
inline bool runs_a_loop(pid_t pid, long ticks_before) {
  return pauses(pid) || stat_cpu_ticks(process_stat(pid)) >= ticks_before + kLoopTicks;
}

// True while a file whose path ends so is mapped into this process (/proc/self/maps).
inline bool file_mapped(const std::string& path_end) {
  std::ifstream maps("/proc/self/maps");
  std::string line;
  while (std::getline(maps, line))
    if (line.size() >= path_end.size() && line.compare(line.size() - path_end.size(), path_end.size(), path_end) == 0)
      return true;
  return false;
}

}  // namespace kovra::test
