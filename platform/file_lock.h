// A mutex shared by processes: flock on a lock file, which the kernel drops when the
// holder dies (an abandoned mutex never blocks anyone), plus a process-local recursive
// mutex, because flock does not tell the threads of one process apart.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

namespace kovra {

class FileLockMutex {
 public:
  FileLockMutex() = default;
  FileLockMutex(const FileLockMutex&) = delete;
  FileLockMutex& operator=(const FileLockMutex&) = delete;
  ~FileLockMutex() { close(); }

  // Opens the lock file, creating it mode 0600; `created` tells which happened.
  bool open(const std::string& path, bool& created);
  bool is_open() const { return fd_ >= 0; }
  void close();

  bool try_lock();
  // Waits until the lock is taken or `timeout_ms` passed (negative: no limit). The
  // lock is tried every `poll_ms`; every `check_step_ms` the wait runs `between`,
  // which may throw to abandon the wait (the lock is then not held).
  bool lock(int64_t timeout_ms, int check_step_ms, int poll_ms, const std::function<void()>& between);
  void unlock();
  // Recursion depth held by the calling thread's process (0 when not held).
  int depth() const { return depth_; }

 private:
  int fd_ = -1;
  std::recursive_mutex local_;
  int depth_ = 0;  // guarded by local_
};

}  // namespace kovra
