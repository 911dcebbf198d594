/*
 * Combines a recursive mutex between threads with a flock between processes. try_lock takes the
 * local mutex first and the flock only at depth 0, so nested takes just raise depth_; each needs
 * its own unlock.
 */
#include "platform/file_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/clock.h"

namespace kovra {

bool FileLockMutex::open(const std::string& path, bool& created) {
  close();
  created = false;
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd >= 0) {
    created = true;
    // The umask may have taken bits from the mode given to open; this sets exactly 0600.
    fchmod(fd, 0600);
  } else if (errno == EEXIST) {
    fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  }
  if (fd < 0) return false;
  fd_ = fd;
  return true;
}

void FileLockMutex::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  depth_ = 0;
}

bool FileLockMutex::try_lock() {
  if (fd_ < 0 || !local_.try_lock()) return false;
  if (depth_ == 0) {
    int rc;
    while ((rc = flock(fd_, LOCK_EX | LOCK_NB)) != 0 && errno == EINTR) {
    }
    if (rc != 0) {
      local_.unlock();
      return false;
    }
  }
  ++depth_;
  return true;
}

bool FileLockMutex::lock(int64_t timeout_ms, int check_step_ms, int poll_ms,
                         const std::function<void()>& between) {
  int64_t next_check = platform_monotonic_ms() + check_step_ms;
  return platform_poll_wait(
      timeout_ms, poll_ms, [this] { return try_lock(); },
      [&] {
        if (!between || platform_monotonic_ms() < next_check) return;
        next_check = platform_monotonic_ms() + check_step_ms;
        between();
      });
}

void FileLockMutex::unlock() {
  if (depth_ <= 0) return;
  // The flock goes before the local mutex: otherwise another thread could take both in between,
  // and this call would drop its flock.
  if (--depth_ == 0) flock(fd_, LOCK_UN);
  local_.unlock();
}

}  // namespace kovra
