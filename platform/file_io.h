// Plain file I/O over descriptors: opening close-on-exec, whole reads and writes at a
// position (short transfers repeated), appends, syncing, sizing and removing; whether a
// file exists and making the folders of a path. Every call returns false with the errno
// value in `error` on failure.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace kovra {

enum class FileAccess { read_only, read_write };

// Opens an existing file; -1 on failure.
int platform_file_open(const std::string& path, FileAccess access, int& error);
// Creates a new file, mode 0600, failing with EEXIST when it exists; -1 on failure.
int platform_file_create(const std::string& path, int& error);
// Opens a file for writing, emptied, creating it (mode 0600) when missing; -1 on failure.
int platform_file_replace(const std::string& path, int& error);
// Opens a file for appending, creating it (mode 0600) when missing; -1 on failure.
int platform_file_open_append(const std::string& path, int& error);
void platform_file_close(int fd);

// Closes its descriptor on every way out of a scope.
class ScopedFile {
 public:
  explicit ScopedFile(int fd) : fd_(fd) {}
  ScopedFile(const ScopedFile&) = delete;
  ScopedFile& operator=(const ScopedFile&) = delete;
  ~ScopedFile() { platform_file_close(fd_); }
  int fd() const { return fd_; }

 private:
  int fd_;
};

// Reads exactly `bytes` bytes at `position`; a file that ends first gives ENODATA.
bool platform_file_read_at(int fd, uint64_t position, void* buffer, size_t bytes, int& error);
// Writes all `bytes` bytes at `position`, repeating short writes.
bool platform_file_write_at(int fd, uint64_t position, const void* buffer, size_t bytes, int& error);
// Writes all `bytes` bytes at the end of a file opened by platform_file_open_append,
// repeating short writes; a plain system write, not the installed file calls below, so
// a test's fault on those leaves the log alone.
bool platform_file_append(int fd, const void* buffer, size_t bytes, int& error);
bool platform_file_sync(int fd, int& error);  // the data and the size, not the times
// Starts writing `bytes` bytes at `position` to the disk and returns without waiting, so
// that a later platform_file_sync has less left to do. Only a hint: nothing is durable
// before that sync, and a failure is not reported.
void platform_file_start_writeback(int fd, uint64_t position, uint64_t bytes);
// Lets the system's file cache give up the whole pages of `bytes` bytes at `position`
// (already written to the disk: pages still to be written stay), so that a file written
// once and seldom read does not take ever new pages. Only a hint: a failure is not
// reported, and a later read finds the bytes on the disk.
void platform_file_drop_cached(int fd, uint64_t position, uint64_t bytes);
bool platform_file_size(int fd, uint64_t& size, int& error);
bool platform_file_resize(int fd, uint64_t size, int& error);
bool platform_file_remove(const std::string& path, int& error);
// Renames a file, replacing `to` atomically when it exists.
bool platform_file_rename(const std::string& from, const std::string& to, int& error);

// True when the path names an existing file that is not a folder.
bool platform_file_exists(const std::string& path);
// True for a plain file (links followed) that this process may execute.
bool platform_file_executable(const std::string& path);
// Creates every missing folder of the path's folder part (up to its last '/'), one
// level at a time, mode 0700; ENOTDIR when a part of the path exists but is not a folder.
bool platform_file_make_folders(const std::string& path, int& error);

// True when the descriptor is a plain file (not a device, a pipe or a folder).
bool platform_file_is_regular(int fd);

// Where an absolute path leads with every link resolved: the real path of its longest
// leading part that exists, followed by the rest as written (a file not made yet).
std::string platform_file_canonical_path(const std::string& path);

// Device and inode: one file whatever its names (links of both kinds).
struct FileIdentity {
  uint64_t device = 0;
  uint64_t inode = 0;
  bool regular = false;  // a plain file
  bool operator==(const FileIdentity& other) const { return device == other.device && inode == other.inode; }
};
// The identity of an existing file or folder; false with the errno value otherwise.
bool platform_file_identity(const std::string& path, FileIdentity& identity, int& error);

// The system calls under the reads, writes and syncs above, for the whole process: the
// system's own until a test installs calls that fail them or make writes come short.
struct FileCalls {
  // One positioned write of at most `count` bytes: the bytes written, -1 with the errno
  // value in `error`.
  int64_t (*write_once)(int fd, uint64_t position, const uint8_t* bytes, size_t count, int& error);
  // platform_file_read_at's whole read.
  bool (*read)(int fd, uint64_t position, void* buffer, size_t bytes, int& error);
  // platform_file_sync's data sync.
  bool (*sync)(int fd, int& error);
};
FileCalls& platform_file_calls();

}  // namespace kovra
