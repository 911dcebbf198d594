#include "platform/exclusive_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <fstream>

namespace kovra {

namespace {

// The process holding a flock on the file behind `fd`, from the kernel's lock list
// (/proc/locks: "n: FLOCK ADVISORY WRITE <pid> <major>:<minor>:<inode> 0 EOF", numbers
// of the device in hex); 0 when none is listed.
pid_t flock_holder(int fd) {
  struct stat st {};
  if (fstat(fd, &st) != 0) return 0;
  std::ifstream locks("/proc/locks");
  for (std::string line; std::getline(locks, line);) {
    char kind[16] = "";
    char mode[16] = "";
    int pid = 0;
    unsigned major_number = 0, minor_number = 0;
    unsigned long long inode = 0;
    // Lines of waiters have "->" before the kind and do not match.
    if (std::sscanf(line.c_str(), "%*d: %15s %*s %15s %d %x:%x:%llu", kind, mode, &pid, &major_number, &minor_number,
                    &inode) != 6)
      continue;
    if (std::string_view(kind) == "FLOCK" && major_number == major(st.st_dev) && minor_number == minor(st.st_dev) &&
        inode == st.st_ino && pid > 0)
      return pid_t(pid);
  }
  return 0;
}

}  // namespace

bool platform_exclusive_lock_fd(int fd, pid_t& holder) {
  holder = 0;
  int rc;
  while ((rc = flock(fd, LOCK_EX | LOCK_NB)) != 0 && errno == EINTR) {
  }
  if (rc == 0) return true;
  if (errno == EWOULDBLOCK) holder = flock_holder(fd);
  return false;
}

ExclusiveLock platform_exclusive_lock(const std::string& path, bool create) {
  ExclusiveLock lock;
  const int fd = create ? ::open(path.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0600)
                        : ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    lock.error = errno;
    return lock;
  }
  if (!platform_exclusive_lock_fd(fd, lock.holder)) {
    lock.error = EWOULDBLOCK;
    ::close(fd);
    return lock;
  }
  lock.fd = fd;
  return lock;
}

void platform_exclusive_unlock(ExclusiveLock& lock) {
  if (lock.fd >= 0) ::close(lock.fd);
  lock.fd = -1;
}

}  // namespace kovra
