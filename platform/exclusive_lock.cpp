#include "platform/exclusive_lock.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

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

// The names of a folder's entries that are numbers (processes in /proc, descriptors in
// /proc/<pid>/fd).
std::vector<std::string> numbered_entries(const std::string& folder) {
  std::vector<std::string> names;
  DIR* dir = opendir(folder.c_str());
  if (!dir) return names;
  while (const dirent* entry = readdir(dir))
    if (entry->d_name[0] >= '1' && entry->d_name[0] <= '9') names.emplace_back(entry->d_name);
  closedir(dir);
  return names;
}

// The process holding an open file description lock on the file behind `fd`. The
// kernel's lock list shows such locks without their owner (pid -1), so the descriptors of
// every process this one may look at are searched: one open on the same file whose
// /proc/<pid>/fdinfo lists an OFDLCK holds it (fdinfo shows only the locks of that open).
// 0 when none is found.
pid_t ofd_holder(int fd) {
  struct stat own {};
  if (fstat(fd, &own) != 0) return 0;
  for (const std::string& pid : numbered_entries("/proc")) {
    const std::string process = "/proc/" + pid;
    if (pid == std::to_string(getpid())) continue;
    for (const std::string& number : numbered_entries(process + "/fd")) {
      struct stat st {};
      if (stat((process + "/fd/" + number).c_str(), &st) != 0 || st.st_dev != own.st_dev || st.st_ino != own.st_ino)
        continue;
      std::ifstream info(process + "/fdinfo/" + number);
      for (std::string line; std::getline(info, line);)
        if (line.starts_with("lock:") && line.find("OFDLCK") != std::string::npos) return pid_t(std::stol(pid));
    }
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

ExclusiveLock platform_exclusive_file_lock(const std::string& path) {
  ExclusiveLock lock;
  short kind = F_WRLCK;
  int fd;
  while ((fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC)) < 0 && errno == EINTR) {
  }
  if (fd < 0 && (errno == EACCES || errno == EROFS || errno == EPERM)) {
    kind = F_RDLCK;
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  }
  if (fd < 0) {
    lock.error = errno;
    return lock;
  }
  struct flock range {};
  range.l_type = kind;
  range.l_whence = SEEK_SET;  // l_start 0, l_len 0: the whole file, however it grows
  int rc;
  while ((rc = fcntl(fd, F_OFD_SETLK, &range)) != 0 && errno == EINTR) {
  }
  if (rc != 0) {
    lock.error = errno == EACCES || errno == EAGAIN ? EWOULDBLOCK : errno;
    if (lock.error == EWOULDBLOCK) lock.holder = ofd_holder(fd);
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
