// Processes: liveness through lock files, spawning our own programs, waiting for them.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace kovra {

// This process's id ($JOB).
pid_t platform_process_id();
// Ends this process at once with the exit code (0 to 255): no exit handlers, no
// destructors, no flush of buffered streams (_exit).
[[noreturn]] void platform_exit_at_once(int code);

// A lock file held with flock(LOCK_EX) for as long as the holder lives: the kernel
// drops it when the process ends, also while it is an unreaped zombie.
// Returns the descriptor that keeps the lock, or -1 when the file is locked already
// or cannot be made.
int platform_lock_file_hold(const std::string& path);
// Lets go of a lock file taken by platform_lock_file_hold (-1: none held).
void platform_lock_file_release(int fd);
// True while some process holds the lock file.
bool platform_lock_file_held(const std::string& path);

// Liveness: a process holds flock(LOCK_EX) on <run>/proc.<pid> from its start to its
// exit. The kernel drops the lock when the process ends, also while it is an unreaped
// zombie, and a reused pid does not inherit it; kill(pid, 0) is fooled by both.
// Takes this process's liveness lock (kept until exit or its own forget); false when it
// cannot. A forked child takes its own: the lock it inherited names its parent.
bool platform_liveness_hold(const std::string& run_folder);
// True while process `pid` holds its liveness lock.
bool platform_process_alive(const std::string& run_folder, pid_t pid);
// True when no process has the id any more, or the one that has it has ended and only
// waits to be reaped (a zombie): it will never run again. For owners recorded by id alone,
// without a liveness lock; a reused id counts as a running process.
bool platform_process_ended(pid_t pid);
// Removes the liveness file of a process known to be dead, or this process's own at the
// end of its run, letting its lock go with it.
void platform_liveness_forget(const std::string& run_folder, pid_t pid);
// The processes that hold their liveness lock in the run folder now, this one excepted.
std::vector<pid_t> platform_liveness_holders(const std::string& run_folder);

struct SpawnRequest {
  std::string program;                      // absolute path, unless search_path is set
  std::vector<std::string> args;            // argv[1..]
  int stdin_fd = -1, stdout_fd = -1, stderr_fd = -1;  // -1: /dev/null
  std::vector<std::pair<int, int>> pass_fds;  // {fd here, fd number in the child}
  bool new_session = true;                  // detached from our terminal and signals
  std::string working_folder;               // the child's current folder; empty: ours
  // The program found as execvp finds it: a name without "/" through PATH, any other
  // path relative to this process's current folder (not the child's working folder).
  bool search_path = false;
  int cpu = -1;  // >= 0: the child runs on this processor alone (benchmarks pin their runs)
};

// Starts the program with only the descriptors it is given: its standard handles and
// `pass_fds`; every other descriptor is closed in the child. Returns the pid, or -1.
pid_t platform_spawn(const SpawnRequest& request, std::string& error);

struct ChildExit {
  bool exited = false;     // false: still running when the wait timed out
  bool signaled = false;   // ended by a signal: a failure, whatever the code
  int code = 0;            // exit code, or the signal number
  bool success() const { return exited && !signaled && code == 0; }
};

// Waits for a child up to `timeout_ms` (negative: no limit) and reaps it.
ChildExit platform_wait_child(pid_t pid, int64_t timeout_ms);
// Reaps the child if it has ended, without waiting: `exited` is false while it runs.
ChildExit platform_reap_child(pid_t pid);
void platform_kill(pid_t pid);
// SIGKILL to every process of the group that `pid` leads (a child started in a new
// session leads its own).
void platform_kill_group(pid_t pid);

// A pidfd names one process for good: unlike its pid it is never reused, so waits on it
// and kills through it reach that process or nothing. Works for processes that are not
// our children. -1 when the process is gone already or the kernel has no pidfds.
int platform_pidfd_open(pid_t pid);
// Waits up to `timeout_ms` (negative: no limit) for the process to end; true once it has
// (also for -1: no pidfd, nothing to wait for).
bool platform_pidfd_ended(int pidfd, int64_t timeout_ms);
// SIGKILL to exactly that process; false when it has ended already.
bool platform_pidfd_kill(int pidfd);
// SIGCONT to exactly that process, so that one stopped (SIGSTOP, a debugger) runs on;
// false when it has ended already.
bool platform_pidfd_resume(int pidfd);
void platform_pidfd_close(int pidfd);

// A pidfd of this process's parent, taken so that the parent cannot end unseen in
// between: `gone` is set when it has ended already (this process was handed to another
// parent). -1 also when the kernel has no pidfds (`gone` stays false then).
int platform_parent_pidfd(bool& gone);

// The short name the kernel keeps for a process (its program's name, at most 15
// characters); empty once it has ended.
std::string platform_process_name(pid_t pid);
// A process for messages: "process 1234 (kvrsvc)", "process 1234" when its program
// cannot be read, "another process" for 0.
std::string platform_process_label(pid_t pid);

// For a program whose other threads mostly wait: every thread allocates from the one
// heap, so that no thread maps a heap arena of its own at its first allocation or free
// (the release of its start record when it ends is one). Before the first thread starts.
void platform_heap_one_arena();

}  // namespace kovra
