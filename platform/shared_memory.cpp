/*
 * Creates, attaches, maps and removes POSIX shared memory objects, keeping each open one as a
 * descriptor plus view in a ShmRegion. Opening tries to attach first and creates only when the
 * name is missing, with errno carrying the reason from the helpers to the retry loop. Ownership
 * has two separate meanings here: the uid of the object's file decides who may attach or clean up,
 * while an exclusive lock on the descriptor marks the process that currently holds the object.
 */
#include "platform/shared_memory.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include "platform/accounts.h"
#include "platform/exclusive_lock.h"

namespace kovra {

namespace {

// A failed mapping leaves a null view and size 0, so closing the region never passes MAP_FAILED to
// munmap; the descriptor stays in the region either way.
void map_view(ShmRegion& region, size_t size, bool writable = true) {
  void* view = mmap(nullptr, size, writable ? PROT_READ | PROT_WRITE : PROT_READ, MAP_SHARED, region.fd, 0);
  region.view = view == MAP_FAILED ? nullptr : view;
  region.size = region.view ? size : 0;
}

// Linux 5.14; older headers lack the name.
#ifndef MADV_POPULATE_WRITE
#define MADV_POPULATE_WRITE 23
#endif

// O_EXCL makes exactly one of several racing processes the creator; the others get EEXIST, which
// the open loop takes as a cue to attach.
bool create(const char* name, size_t size, ShmRegion& region) {
  const int fd = shm_open(name, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  // posix_fallocate reports errors by its result, not errno.
  if (fchmod(fd, 0600) != 0 || ftruncate(fd, off_t(size)) != 0 ||
      posix_fallocate(fd, 0, off_t(size)) != 0) {
    // The name goes too, so that nobody attaches to a half-made object. errno is set last because
    // close and shm_unlink may change it, and reads ENOSPC whichever step failed.
    close(fd);
    shm_unlink(name);
    errno = ENOSPC;
    return false;
  }
  region.fd = fd;
  region.created = true;
  map_view(region, size);
  return true;
}

// `whole`: mapped at the object's own size; `writable` false: opened and mapped for
// reading only.
bool attach(const char* name, size_t size, bool whole, ShmRegion& region, bool writable = true) {
  const int fd = shm_open(name, (writable ? O_RDWR : O_RDONLY) | O_CLOEXEC, 0);
  if (fd < 0) return false;
  struct stat st {};
  // Another user's object is refused with EACCES, which differs from ENOENT and so stops the open
  // loop from trying to create.
  if (fstat(fd, &st) != 0 || st.st_uid != platform_own_user_id()) {
    close(fd);
    errno = EACCES;
    return false;
  }
  region.fd = fd;
  region.created = false;
  if (whole) size = size_t(st.st_size);
  // With an object of 8192 bytes, a request for 4096 maps 4096, or 8192 when `whole`; a request
  // for 16384 without `whole` maps nothing but still returns true with the descriptor open.
  if (size > 0 && size_t(st.st_size) >= size) {
    map_view(region, size, writable);
  } else {
    errno = EINVAL;  // obtained, but too small to view at this size
  }
  return true;
}

}  // namespace

bool platform_shm_open(const char* name, size_t size, ShmOpen mode, ShmRegion& region) {
  // Whatever the region held is released first, so it must be either default or properly open. A
  // size of 0 is refused in every mode, also in those that map the object's own size.
  platform_shm_close(region);
  if (size == 0) return false;
  if (mode == ShmOpen::attach_only) return attach(name, size, false, region);
  if (mode == ShmOpen::attach_read_only) return attach(name, size, false, region, false);
  if (mode == ShmOpen::attach_only_whole) return attach(name, size, true, region);
  // An object that exists is attached at once (the common case: a process of a running
  // instance); a missing one is created, and who loses that race attaches.
  for (int tries = 0; tries < 3; ++tries) {
    if (attach(name, size, mode == ShmOpen::create_or_attach_whole, region)) return true;
    // Only a missing name leads on to creation. If the name then appears before create runs,
    // EEXIST starts another round; three rounds bound the loop when the name keeps coming and
    // going.
    if (errno != ENOENT) return false;
    if (create(name, size, region)) return true;
    if (errno != EEXIST) return false;
  }
  return false;
}

namespace {
std::atomic<bool> g_views_kept_until_exit{false};
}  // namespace

void platform_shm_keep_views_until_exit() { g_views_kept_until_exit.store(true, std::memory_order_relaxed); }

void platform_shm_close(ShmRegion& region) {
  // The descriptor is closed even when the view is kept, since a mapping outlives its descriptor.
  // Resetting the region makes a second close do nothing.
  if (region.view && !g_views_kept_until_exit.load(std::memory_order_relaxed)) munmap(region.view, region.size);
  if (region.fd >= 0) close(region.fd);
  region = ShmRegion{};
}

bool platform_shm_unlink(const char* name) { return shm_unlink(name) == 0; }

void platform_shm_unlink_prefixed(const std::string& prefix) {
  DIR* folder = opendir("/dev/shm");
  if (folder == nullptr) return;
  // Directory entries carry no leading slash, so "/abc" is compared as "abc" and matches "abc1". A
  // prefix of "/" or "" matches every entry, leaving the owner check as the only filter.
  const std::string start = prefix.substr(prefix.starts_with('/') ? 1 : 0);
  while (const dirent* entry = readdir(folder)) {
    const std::string name = entry->d_name;
    if (!name.starts_with(start)) continue;
    const std::string object = "/" + name;
    if (platform_shm_owner(object.c_str()).ours) shm_unlink(object.c_str());
  }
  closedir(folder);
}

bool platform_shm_unlink_if_same(const char* name, const ShmRegion& region) {
  return platform_shm_names_region(name, region) && shm_unlink(name) == 0;
}

bool platform_shm_names_region(const char* name, const ShmRegion& region) {
  // A name can be removed and created anew, so names are not compared. The region's open
  // descriptor keeps its inode from being reused, which makes an equal device and inode pair
  // conclusive.
  struct stat ours {}, named {};
  return region.fd >= 0 && fstat(region.fd, &ours) == 0 && stat(platform_shm_file(name).c_str(), &named) == 0 &&
         ours.st_dev == named.st_dev && ours.st_ino == named.st_ino;
}

std::string platform_shm_file(const char* name) { return std::string("/dev/shm") + name; }

ShmOwner platform_shm_owner(const char* name) {
  ShmOwner owner;
  owner.our_uid = platform_own_user_id();
  struct stat st {};
  // For a missing object uid stays 0, which means nothing unless `exists` is true.
  if (stat(platform_shm_file(name).c_str(), &st) != 0) return owner;
  owner.exists = true;
  owner.uid = st.st_uid;
  owner.ours = st.st_uid == owner.our_uid;
  return owner;
}

bool platform_shm_own(const ShmRegion& region) {
  pid_t holder = 0;
  return region.fd >= 0 && platform_exclusive_lock_fd(region.fd, holder);
}

bool platform_shm_owned(const char* name, pid_t& owner) {
  owner = 0;
  const int fd = shm_open(name, O_RDONLY | O_CLOEXEC, 0);
  if (fd < 0) return false;
  // The test takes the lock when it is free, so a probe holds it briefly until the close below.
  const bool free = platform_exclusive_lock_fd(fd, owner);
  close(fd);  // lets the lock go again when this open took it
  return !free;
}

bool platform_shm_read(int fd, size_t offset, void* out, size_t size) {
  auto* p = static_cast<uint8_t*>(out);
  while (size > 0) {
    const ssize_t n = pread(fd, p, size, off_t(offset));
    if (n < 0 && errno == EINTR) continue;
    // A result of 0 means the object ended before `size` bytes were read; `out` may then be partly
    // filled.
    if (n <= 0) return false;
    p += n;
    offset += size_t(n);
    size -= size_t(n);
  }
  return true;
}

bool platform_shm_prefault(void* addr, size_t size) {
  const uintptr_t page = uintptr_t(sysconf(_SC_PAGESIZE));
  // The mask relies on the page size being a power of two. With 4096-byte pages, address 0x1800
  // and size 0x1000 give first 0x1000 and end 0x3000, so both touched pages are covered.
  const uintptr_t first = reinterpret_cast<uintptr_t>(addr) & ~(page - 1);
  const uintptr_t end = (reinterpret_cast<uintptr_t>(addr) + size + page - 1) & ~(page - 1);
  return madvise(reinterpret_cast<void*>(first), end - first, MADV_POPULATE_WRITE) == 0;
}

}  // namespace kovra
