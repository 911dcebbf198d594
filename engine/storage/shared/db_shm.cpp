/*
 * Names, maps and removes the shared memory objects of an instance, and opens the lock files
 * behind its named mutexes. Object names are built from a format, a common prefix and the instance
 * name, so programs of one instance meet at the same objects. Mapping reports failure by its
 * result, and shm_open_failed turns that into a logged exception. The shared mutex is one object
 * per process, opened at its first lock.
 */
#include "engine/storage/shared/db_shm.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "engine/storage/base/db_catalogue.h"
#include "engine/storage/shared/db_wait_checks.h"
#include "engine/core/db_exception.h"
#include "engine/storage/shared/db_instance.h"
#include "engine/storage/base/db_log.h"
#include "engine/storage/base/db_settings.h"
#include "platform/accounts.h"
#include "platform/error_text.h"
#include "platform/folders.h"
#include "platform/process.h"
#include "platform/shared_memory.h"

namespace kovra {

namespace {

constexpr int kSharedMutexStepMs = 100;

// The formats that shm_remove_instance_objects goes through; a memory missing from this list would
// outlive the removal.
constexpr const char* kInstanceMemories[] = {
    kShmServerBlock,   kShmMutexTable,        kShmEventSlots,   kShmStatistics,      kShmJournalBuffer,
    kShmRoutineCache,  kShmDatabaseTable,     kShmBufferPages,  kShmBufferDescriptors, kShmBufferOrder,
    kShmGlobalRootCache, kShmJobTable,        kShmLockTable};

// The non-empty name of this one object also marks it as opened.
NamedMutex& shared_mutex() {
  static NamedMutex mutex;
  return mutex;
}

}  // namespace

NamedSharedMemory::~NamedSharedMemory() { shm_unmap(*this); }

// The format must take two strings, the prefix and then the instance name. A name that is too long
// is cut to the buffer.
void shm_object_name(char (&out)[kObjectNameLimit], const char* format, const std::string& instance) {
  std::snprintf(out, sizeof out, format, kObjectPrefix, instance.c_str());
}

void shm_object_name(char (&out)[kObjectNameLimit], const char* format) {
  shm_object_name(out, format, util_instance_name());
}

bool shm_map(NamedSharedMemory& memory) {
  ShmRegion region;
  const bool obtained = platform_shm_open(memory.name, memory.size, ShmOpen::create_or_attach, region);
  // Copied on failure too, so that shm_unmap can release whatever was obtained.
  memory.handle = region.fd;
  memory.view = region.view;
  memory.created = region.created;
  return obtained;
}

// Resets the fields to the unmapped state, so the destructor finds nothing left to release after
// an explicit call. The object's name stays in the system.
void shm_unmap(NamedSharedMemory& memory) {
  ShmRegion region;
  region.fd = memory.handle;
  region.view = memory.view;
  region.size = memory.view ? memory.size : 0;
  platform_shm_close(region);
  memory.handle = -1;
  memory.view = nullptr;
  memory.created = false;
}

// Only an object that exists and belongs to another user gets the long explanation; otherwise the
// system's error text says enough.
std::string shm_open_failure_reason(const char* name, int error) {
  const ShmOwner owner = platform_shm_owner(name);
  if (!owner.exists || owner.ours) return platform_error_text(error);
  const std::string file = platform_shm_file(name);
  return file + " belongs to user " + platform_user_name(owner.uid) + " (uid " +
         std::to_string(owner.uid) + "), not to " + platform_user_name(owner.our_uid) + " (uid " +
         std::to_string(owner.our_uid) +
         ") who runs this program; an instance of this name may run as that user. Stop that instance, or remove "
         "the object as its owner or root when nothing uses it (rm " +
         file + "), or give this instance another InstallName in kovra.ini";
}

void shm_open_failed(NamedSharedMemory& memory) {
  // Saved first, because unmapping may change errno. Call this straight after the failed mapping,
  // before anything else can overwrite it.
  const int error = errno;
  shm_unmap(memory);
  throw exception(log_write_line("Failed to open shared memory %s, reason: %s", memory.name,
                                 shm_open_failure_reason(memory.name, error).c_str()));
}

bool shm_create_mutex(NamedMutex& mutex) {
  std::string path = mutex.path;
  // Without a path of its own, the mutex gets a lock file in the instance's run folder, named
  // after it.
  if (path.empty()) {
    std::string folder, error;
    if (!platform_run_folder(util_instance_name(), folder, error)) return false;
    path = folder + mutex.name;
  }
  return mutex.lock.open(path, mutex.created);
}

// Only asks, without taking the lock. False also when the run folder cannot be had.
bool shm_named_mutex_held(const char* format) {
  char name[kObjectNameLimit];
  shm_object_name(name, format);
  std::string folder, error;
  return platform_run_folder(util_instance_name(), folder, error) && platform_lock_file_held(folder + name);
}

bool shm_shared_mutex_open() {
  NamedMutex& mutex = shared_mutex();
  if (mutex.name[0] != '\0') return true;
  shm_object_name(mutex.name, kMutexShared);
  if (shm_create_mutex(mutex)) return true;
  // Clearing the name lets the next call try again; left set, it would pass for an open mutex.
  mutex.name[0] = '\0';
  return false;
}

void shm_shared_mutex_lock() {
  NamedMutex& mutex = shared_mutex();
  if (!shm_shared_mutex_open()) catalogue_throw(2, {platform_error_text(errno)});
  // Waits without a time limit (-1), with db_wait_checks passed in for the time of waiting.
  mutex.lock.lock(-1, kSharedMutexStepMs, settings_spin_timeout(), db_wait_checks);
}

void shm_shared_mutex_unlock() { shared_mutex().lock.unlock(); }

void shm_remove_instance_objects(const std::string& instance) {
  for (const char* format : kInstanceMemories) {
    char name[kObjectNameLimit];
    shm_object_name(name, format, instance);
    // Another user's object may belong to that user's running instance: it stays, and
    // creating ours reports it.
    const ShmOwner owner = platform_shm_owner(name);
    // The unlink is also tried for an object reported as absent.
    if (!owner.exists || owner.ours) platform_shm_unlink(name);
  }
  // The channel devices' areas ("/Kovra-<instance>-MEM-<channel>").
  platform_shm_unlink_prefixed("/Kovra-" + instance + "-MEM-");
}

}  // namespace kovra
