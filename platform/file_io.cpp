/*
 * Opens, reads, writes, syncs and manages files by descriptor or path, reporting failures as errno
 * values. Positioned reads and writes and the data sync go through the table that
 * platform_file_calls returns, so replacing an entry there redirects them; the other operations
 * call the system directly. `error` has a meaning only after a failure: success does not clear it,
 * and a repeated write may leave EINTR in it.
 */
#include "platform/file_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

namespace kovra {

namespace {

// Makes a single attempt; platform_file_write_at deals with short counts and EINTR.
int64_t system_write_once(int fd, uint64_t position, const uint8_t* bytes, size_t count, int& error) {
  const ssize_t done = pwrite(fd, bytes, count, off_t(position));
  if (done < 0) error = errno;
  return done;
}

bool system_read(int fd, uint64_t position, void* buffer, size_t bytes, int& error) {
  auto* p = static_cast<uint8_t*>(buffer);
  while (bytes > 0) {
    const ssize_t n = pread(fd, p, bytes, off_t(position));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      error = errno;
      return false;
    }
    // The file ended early: 4096 bytes asked for at position 1000 of a 3000-byte file read 2000,
    // then 0. Those 2000 bytes are in the buffer although the call fails.
    if (n == 0) {
      error = ENODATA;
      return false;
    }
    p += n;
    position += uint64_t(n);
    bytes -= size_t(n);
  }
  return true;
}

bool system_sync(int fd, int& error) {
  int rc;
  while ((rc = fdatasync(fd)) != 0 && errno == EINTR) {
  }
  if (rc != 0) error = errno;
  return rc == 0;
}

// Makes one folder (mode 0700) unless it is there; another process may make it meanwhile.
bool make_folder(const std::string& folder, int& error) {
  struct stat info {};
  if (stat(folder.c_str(), &info) != 0) {
    if (errno != ENOENT) {
      error = errno;
      return false;
    }
    if (mkdir(folder.c_str(), 0700) == 0) return true;
    // EEXIST means that something appeared after the first stat. The second stat fills `info`
    // again, which the folder check below needs.
    if (errno != EEXIST || stat(folder.c_str(), &info) != 0) {
      error = errno;
      return false;
    }
  }
  if (!S_ISDIR(info.st_mode)) {
    error = ENOTDIR;
    return false;
  }
  return true;
}

}  // namespace

int platform_file_open(const std::string& path, FileAccess access, int& error) {
  const int flags = (access == FileAccess::read_only ? O_RDONLY : O_RDWR) | O_CLOEXEC;
  int fd;
  while ((fd = ::open(path.c_str(), flags)) < 0 && errno == EINTR) {
  }
  if (fd < 0) error = errno;
  return fd;
}

int platform_file_create(const std::string& path, int& error) {
  int fd;
  while ((fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600)) < 0 && errno == EINTR) {
  }
  if (fd < 0) error = errno;
  return fd;
}

int platform_file_replace(const std::string& path, int& error) {
  int fd;
  // The mode counts only for a file made here; an existing one is emptied and keeps its own.
  while ((fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600)) < 0 && errno == EINTR) {
  }
  if (fd < 0) error = errno;
  return fd;
}

int platform_file_open_append(const std::string& path, int& error) {
  int fd;
  // O_APPEND moves each write to the current end of the file, which is why platform_file_append
  // passes no position.
  while ((fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600)) < 0 && errno == EINTR) {
  }
  if (fd < 0) error = errno;
  return fd;
}

void platform_file_close(int fd) {
  if (fd >= 0) ::close(fd);
}

bool platform_file_read_at(int fd, uint64_t position, void* buffer, size_t bytes, int& error) {
  return platform_file_calls().read(fd, position, buffer, bytes, error);
}

bool platform_file_write_at(int fd, uint64_t position, const void* buffer, size_t bytes, int& error) {
  const auto* p = static_cast<const uint8_t*>(buffer);
  while (bytes > 0) {
    const int64_t n = platform_file_calls().write_once(fd, position, p, bytes, error);
    // The test reads `error`, not errno, so an installed write_once must set it whenever it
    // returns a negative count.
    if (n < 0 && error == EINTR) continue;
    if (n < 0) return false;
    // Without this, a write that takes nothing would repeat forever.
    if (n == 0) {
      error = EIO;
      return false;
    }
    p += n;
    position += uint64_t(n);
    bytes -= size_t(n);
  }
  return true;
}

// A failure part way leaves the bytes already written in the file.
bool platform_file_append(int fd, const void* buffer, size_t bytes, int& error) {
  const auto* p = static_cast<const uint8_t*>(buffer);
  while (bytes > 0) {
    const ssize_t n = ::write(fd, p, bytes);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      error = errno;
      return false;
    }
    if (n == 0) {
      error = EIO;
      return false;
    }
    p += n;
    bytes -= size_t(n);
  }
  return true;
}

bool platform_file_sync(int fd, int& error) { return platform_file_calls().sync(fd, error); }

// The system reads a length of 0 as "to the end of the file", here and in
// platform_file_drop_cached.
void platform_file_start_writeback(int fd, uint64_t position, uint64_t bytes) {
  sync_file_range(fd, off64_t(position), off64_t(bytes), SYNC_FILE_RANGE_WRITE);
}

void platform_file_drop_cached(int fd, uint64_t position, uint64_t bytes) {
  posix_fadvise(fd, off_t(position), off_t(bytes), POSIX_FADV_DONTNEED);
}

bool platform_file_size(int fd, uint64_t& size, int& error) {
  struct stat st {};
  if (fstat(fd, &st) != 0) {
    error = errno;
    return false;
  }
  size = uint64_t(st.st_size);
  return true;
}

// Growing fills the new part with zeros; shrinking discards what lies beyond `size`.
bool platform_file_resize(int fd, uint64_t size, int& error) {
  int rc;
  while ((rc = ftruncate(fd, off_t(size))) != 0 && errno == EINTR) {
  }
  if (rc != 0) error = errno;
  return rc == 0;
}

bool platform_file_remove(const std::string& path, int& error) {
  if (unlink(path.c_str()) == 0) return true;
  error = errno;
  return false;
}

bool platform_file_rename(const std::string& from, const std::string& to, int& error) {
  if (::rename(from.c_str(), to.c_str()) == 0) return true;
  error = errno;
  return false;
}

// stat follows links, so a link whose target is missing counts as not existing.
bool platform_file_exists(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

bool platform_file_executable(const std::string& path) {
  struct stat st {};
  // The S_ISREG test is needed because X_OK on a folder means that it may be searched, not run.
  return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(path.c_str(), X_OK) == 0;
}

bool platform_file_make_folders(const std::string& path, int& error) {
  const size_t last = path.rfind('/');
  if (last == std::string::npos) return true;
  // The search starts at 1 to skip a leading "/". For "/a/b/c.db" `last` is 4 and `end` takes 2
  // and 4, making "/a" and then "/a/b"; the last part is never made.
  for (size_t end = path.find('/', 1); end != std::string::npos && end <= last; end = path.find('/', end + 1)) {
    if (!make_folder(path.substr(0, end), error)) return false;
  }
  return true;
}

bool platform_file_is_regular(int fd) {
  struct stat st {};
  return fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
}

// Cuts parts off the end of `head` until realpath succeeds, collecting them in `rest`. If /data
// links to /mnt/d and holds no "new", "/data/new/x.db" gives `rest` "x.db", then "new/x.db", and
// the result is "/mnt/d/new/x.db". A relative path of which no part exists comes back unchanged.
std::string platform_file_canonical_path(const std::string& path) {
  std::string head = path;
  std::string rest;
  while (!head.empty()) {
    if (char* real = realpath(head.c_str(), nullptr)) {
      std::string resolved = real;
      std::free(real);
      // Only the root already ends in "/".
      if (!rest.empty() && resolved.back() != '/') resolved += '/';
      return resolved + rest;
    }
    const size_t slash = head.find_last_of('/');
    if (slash == std::string::npos) break;
    const std::string name = head.substr(slash + 1);
    if (!name.empty()) rest = rest.empty() ? name : name + "/" + rest;
    // Cutting at the first character keeps the "/", so an absolute path ends its search at the
    // root and not at an empty string.
    head.resize(slash == 0 ? 1 : slash);
  }
  return path;
}

bool platform_file_identity(const std::string& path, FileIdentity& identity, int& error) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) {
    error = errno;
    return false;
  }
  identity.device = uint64_t(st.st_dev);
  identity.inode = uint64_t(st.st_ino);
  identity.regular = S_ISREG(st.st_mode);
  return true;
}

// Returned by reference, so an assignment to an entry affects all later calls in the process.
// Entries are read without a lock: replace them while no other thread does file I/O.
FileCalls& platform_file_calls() {
  static FileCalls installed{system_write_once, system_read, system_sync};
  return installed;
}

}  // namespace kovra
