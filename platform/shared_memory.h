// POSIX shared memory in place of named file mappings backed by the paging file.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>

namespace kovra {

struct ShmRegion {
  int fd = -1;             // the object, -1 when not open
  void* view = nullptr;    // the whole object mapped read-write, null when not mapped
  size_t size = 0;
  bool created = false;    // this open created the object (zero-filled)
};

// create_or_attach_whole: an existing object is mapped at its own size, not at `size`.
// attach_read_only: an existing object opened and mapped for reading only (a write
// through the view faults), owner and size checked as for attach_only.
// attach_only_whole: an existing object only, mapped at its own size as
// create_or_attach_whole maps it.
enum class ShmOpen { create_or_attach, attach_only, create_or_attach_whole, attach_read_only, attach_only_whole };

// Creates the object (mode 0600, whatever the umask; the whole size reserved now, so
// a full tmpfs fails here and not with SIGBUS later) or attaches to an existing one
// owned by this user. Returns true when the object was obtained; the view is then null
// only when it could not be mapped, for example when the existing object is smaller
// than `size`. Returns false when nothing was obtained (region cleared).
bool platform_shm_open(const char* name, size_t size, ShmOpen mode, ShmRegion& region);
void platform_shm_close(ShmRegion& region);
// For a process about to end: views closed from now on stay mapped and the exit takes
// them all at once, which costs far less than unmapping each (every unmap of a view
// that was touched flushes the processor's address cache).
void platform_shm_keep_views_until_exit();
// Removes every object of this user whose name begins with `prefix` ("/" and the
// first characters of the name).
void platform_shm_unlink_prefixed(const std::string& prefix);
// Whether the name still names the region's object (device and inode of the open
// object and of the name's file); false when it names another one or none.
bool platform_shm_names_region(const char* name, const ShmRegion& region);
// Removes the name when it still names the region's object; false when it names another
// one or none.
bool platform_shm_unlink_if_same(const char* name, const ShmRegion& region);
// Removes the name; processes that have it mapped keep their mapping.
bool platform_shm_unlink(const char* name);
// Maps [addr, addr + size) of a view writable into this process in one call, where the
// first touch of each page would fault on its own (the range widened to whole pages).
// Only a hint: false when the system cannot, and the touches fault as before.
bool platform_shm_prefault(void* addr, size_t size);

// Copies `size` bytes at `offset` of an open object into `out` through its descriptor,
// leaving this process's view of them untouched: where a process's first touch of each
// mapped page is costly, bytes read once are cheaper copied. False when the read fails.
bool platform_shm_read(int fd, size_t offset, void* out, size_t size);

// The owner of an existing object, found through the file the system shows it as.
struct ShmOwner {
  bool exists = false;
  bool ours = false;  // owned by this process's effective user
  uint32_t uid = 0;
  uint32_t our_uid = 0;  // this process's effective user
};
ShmOwner platform_shm_owner(const char* name);
// The file the system shows an object as ("/dev/shm" and the name), for messages.
std::string platform_shm_file(const char* name);
// Marks an object as this process's own for as long as the region stays open (an
// exclusive lock on it, platform/exclusive_lock); false when another process owns it.
bool platform_shm_own(const ShmRegion& region);
// True when a live process owns the named object; `owner` is that process (0 when it
// cannot be seen). An object whose owner died is owned by nobody.
bool platform_shm_owned(const char* name, pid_t& owner);

}  // namespace kovra
