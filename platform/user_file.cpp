/*
 * Wraps the Linux file calls so that a failure is a return value plus an errno copied out at once.
 * An open gives the descriptor that most other calls take; the caller then takes the sharing lock,
 * empties the file if asked to, and reads and writes at the position the descriptor keeps. Nothing
 * is held here between calls.
 */
#include "platform/user_file.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/host_files.h"

namespace kovra {

namespace {

// With neither flag set the file opens read-only.
int access_flags(bool read, bool write) {
  if (read && write) return O_RDWR;
  return write ? O_WRONLY : O_RDONLY;
}

// Must come straight after the failing call, since a later one can overwrite errno. Returning
// false lets callers write "|| failed(error)".
bool failed(int& error) {
  error = errno;
  return false;
}

}  // namespace

int platform_user_file_open(const std::string& path, bool read, bool write, UserFileDisposition disposition,
                            int& error) {
  int flags = access_flags(read, write) | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
  // Only these two kinds may create. Without O_EXCL a file that exists is opened with its contents
  // intact.
  if (disposition == UserFileDisposition::create_or_empty || disposition == UserFileDisposition::open_or_create)
    flags |= O_CREAT;
  const int fd = ::open(path.c_str(), flags, 0666);
  if (fd < 0) {
    error = errno;
    return -1;
  }
  struct stat st{};
  const bool known = fstat(fd, &st) == 0;
  if (!known || !S_ISREG(st.st_mode)) {
    // Saved before the close, which may change errno.
    error = known ? EINVAL : errno;
    ::close(fd);
    return -1;
  }
  if (fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK) != 0) {
    error = errno;
    ::close(fd);
    return -1;
  }
  return fd;
}

void platform_user_file_close(int fd) {
  if (fd >= 0) ::close(fd);
}

bool platform_user_file_share(int fd, bool exclusive, int& error) {
  for (;;) {
    if (flock(fd, (exclusive ? LOCK_EX : LOCK_SH) | LOCK_NB) == 0) return true;
    if (errno != EINTR) return failed(error);
  }
}

long platform_user_file_read(int fd, void* buffer, std::size_t size, int& error) {
  for (;;) {
    const ssize_t n = ::read(fd, buffer, size);
    if (n >= 0) return long(n);
    if (errno != EINTR) {
      error = errno;
      return -1;
    }
  }
}

bool platform_user_file_write(int fd, const void* bytes, std::size_t size, int& error) {
  const char* p = static_cast<const char*>(bytes);
  while (size > 0) {
    const ssize_t n = ::write(fd, p, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return failed(error);
    }
    // A failure after a short write leaves the earlier bytes in the file and the position moved
    // past them.
    p += n;
    size -= std::size_t(n);
  }
  return true;
}

bool platform_user_file_seek(int fd, int64_t offset, int whence, int64_t& position, int& error) {
  const int how = whence == 0 ? SEEK_SET : whence == 1 ? SEEK_CUR : SEEK_END;
  // In a 100-byte file, offset -10 with whence 2 gives position 90.
  const off_t at = lseek(fd, off_t(offset), how);
  if (at < 0) return failed(error);
  position = int64_t(at);
  return true;
}

bool platform_user_file_size(int fd, int64_t& size, int& error) {
  struct stat st{};
  if (fstat(fd, &st) != 0) return failed(error);
  size = int64_t(st.st_size);
  return true;
}

bool platform_user_file_truncate(int fd, int64_t size, int& error) {
  for (;;) {
    if (ftruncate(fd, off_t(size)) == 0) return true;
    if (errno != EINTR) return failed(error);
  }
}

bool platform_user_file_flush(int fd, int& error) { return fsync(fd) == 0 || failed(error); }

bool platform_user_file_lock_range(int fd, RangeLock kind, int64_t start, int64_t length, int& error) {
  // Zeroing matters: open-file-description locks need l_pid to be 0 and fail with EINVAL
  // otherwise.
  struct flock lock{};
  lock.l_type = kind == RangeLock::shared ? F_RDLCK : kind == RangeLock::exclusive ? F_WRLCK : F_UNLCK;
  lock.l_whence = SEEK_SET;
  lock.l_start = off_t(start);
  // Length 0 reaches from the start to the end of the file, however far it grows.
  lock.l_len = off_t(length);
  for (;;) {
    if (fcntl(fd, F_OFD_SETLK, &lock) == 0) return true;
    if (errno != EINTR) return failed(error);
  }
}

bool platform_user_file_remove(const std::string& path, int& error) {
  return ::unlink(path.c_str()) == 0 || failed(error);
}

bool platform_user_file_rename(const std::string& from, const std::string& to, int& error) {
  if (renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return true;
  // Only EXDEV leads to the copy; an existing target ends here with EEXIST, before anything is
  // touched.
  if (errno != EXDEV) return failed(error);
  if (!platform_file_copy(from, to, false, error)) return false;
  if (::unlink(from.c_str()) == 0) return true;
  // Saved first, because the unlink that takes the copy back can overwrite errno.
  error = errno;
  ::unlink(to.c_str());
  return false;
}

}  // namespace kovra
