// Exclusive locks that mark what one running instance may not share with another (its
// data files, its journal folder, its shared memory): flock(LOCK_EX) on an open file
// description of the holder's own (a data file itself: an open file description lock,
// below). Other descriptors of the same file in the holder's
// process (its daemons and engines open the data files too) neither take it nor drop it
// when they close, unlike a POSIX record lock, and the kernel drops it when the holder
// ends. Taking never waits.
#pragma once

#include <sys/types.h>

#include <string>

namespace kovra {

struct ExclusiveLock {
  int fd = -1;       // keeps the lock; -1 when it was not taken
  pid_t holder = 0;  // when another open holds it: that process (0 when it cannot be seen)
  int error = 0;     // errno when the file could not be opened or made; EWOULDBLOCK when held
};

// Takes the lock on the file or folder at `path`; with `create`, a missing file is made
// empty, mode 0600 (its folders are not).
ExclusiveLock platform_exclusive_lock(const std::string& path, bool create);
// Takes it on a descriptor this process opened (a shared-memory object); the lock lasts
// while that descriptor is open. False, with the holder, when another open holds it.
bool platform_exclusive_lock_fd(int fd, pid_t& holder);
// Takes the lock on the file at `path` itself (a data file): an open file description
// lock (fcntl F_OFD_SETLK) over the whole file, through a descriptor of its own opened
// for writing. Such a lock belongs to the file's inode, so every path and hard link of the
// file meets it, and to this one open: the holder's other descriptors of the file (its
// engines and daemons read and write the data files without locks) neither take it nor
// drop it. Where the file cannot be opened for writing, a shared lock through a read-only
// open, which still refuses every other holder of an exclusive one. A missing file is
// ENOENT in `error`; never made.
ExclusiveLock platform_exclusive_file_lock(const std::string& path);
// Closes the descriptor of a taken lock, which lets it go.
void platform_exclusive_unlock(ExclusiveLock& lock);

}  // namespace kovra
