// Files that M code opens as devices: plain files only, opened without ever waiting,
// the sharing of opens (flock), byte-range locks (open-file-description locks, which
// conflict between descriptors and processes alike), reads and whole writes at the
// descriptor's position, repositioning, truncation, flushing, and deleting and renaming
// (a rename never replaces an existing file). Every call returns false (or -1) with the
// errno value in `error` on failure.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace kovra {

// What an open does with a file that exists or not.
enum class UserFileDisposition {
  open_existing,      // fails when missing
  create_or_empty,    // created when missing, emptied when present
  open_or_create,     // created when missing
  empty_existing,     // fails when missing, emptied when present
};

// Opens a plain file (mode 0666 less the umask when it is created); a folder, FIFO,
// socket or device is closed again and fails with EINVAL. The open never waits (a
// FIFO without a writer, a terminal); the descriptor then blocks as usual. The file is
// not emptied here: platform_user_file_truncate does that once the sharing lock is
// held, so that a refused open changes nothing.
int platform_user_file_open(const std::string& path, bool read, bool write, UserFileDisposition disposition,
                            int& error);
void platform_user_file_close(int fd);

// The sharing lock of an open: flock without waiting, shared or exclusive; EWOULDBLOCK
// when another open holds a lock that excludes it. Advisory: programs that take no
// lock are not kept out.
bool platform_user_file_share(int fd, bool exclusive, int& error);

// Up to `size` bytes at the descriptor's position: the count read, 0 at the end of the
// file, -1 on failure.
long platform_user_file_read(int fd, void* buffer, std::size_t size, int& error);
// Every byte at the descriptor's position, short writes repeated.
bool platform_user_file_write(int fd, const void* bytes, std::size_t size, int& error);
// Moves the position: whence 0 from the beginning, 1 from the current position, 2 from
// the end; the new position in `position`.
bool platform_user_file_seek(int fd, int64_t offset, int whence, int64_t& position, int& error);
bool platform_user_file_size(int fd, int64_t& size, int& error);
// The file ends at `size` bytes (a longer file is cut, a shorter one extended by zeros).
bool platform_user_file_truncate(int fd, int64_t size, int& error);
// Data and metadata on the disk.
bool platform_user_file_flush(int fd, int& error);

enum class RangeLock { shared, exclusive, unlock };
// An open-file-description lock of `length` bytes from `start`, without waiting: EAGAIN
// while another descriptor holds a conflicting one. A shared lock needs a descriptor
// open for reading, an exclusive one a descriptor open for writing (EBADF otherwise).
// Unlocking a range that is not locked succeeds.
bool platform_user_file_lock_range(int fd, RangeLock kind, int64_t start, int64_t length, int& error);

bool platform_user_file_remove(const std::string& path, int& error);
// Renames a file; EEXIST when `to` exists, which stays as it was. Across file systems
// the file is copied (mode and times kept) and the original removed; a failed copy leaves no
// target behind.
bool platform_user_file_rename(const std::string& from, const std::string& to, int& error);

}  // namespace kovra
