// Named shared objects of an instance: shared memories and named mutexes, and the
// per-program holders that keep them open until the program exits.
#pragma once

#include <cstdint>
#include <string>

#include "platform/file_lock.h"

namespace kovra {

// Written first into the ServerBlock and the StatisticsBlock, compared by every attacher.
inline constexpr char kVersionTag[8] = "1.32 32";

// Every object name is its format with the prefix first and the instance name second.
inline constexpr char kObjectPrefix[] = "/";
inline constexpr char kShmServerBlock[] = "%sKVRsh-%s";
inline constexpr char kShmMutexTable[] = "%sKVRmu-%s";
inline constexpr char kShmEventSlots[] = "%sKVRev-%s";
inline constexpr char kShmStatistics[] = "%sKVRst-%s";
inline constexpr char kShmJournalBuffer[] = "%sKVRjb-%s";
inline constexpr char kShmRoutineCache[] = "%sKVRrc-%s";
inline constexpr char kShmDatabaseTable[] = "%sKVRcf-%s";
inline constexpr char kShmBufferPages[] = "%sKVRcp-%s";
inline constexpr char kShmBufferDescriptors[] = "%sKVRcd-%s";
inline constexpr char kShmBufferOrder[] = "%sKVRco-%s";
inline constexpr char kShmGlobalRootCache[] = "%sKVRgc-%s";
inline constexpr char kShmJobTable[] = "%sKVRjo-%s";
inline constexpr char kShmLockTable[] = "%sKVRlo-%s";
inline constexpr char kMutexShared[] = "%sKovra-shared-mutex-for-%s";
inline constexpr char kMutexLog[] = "%sKovra-log-for-%s";
// The write daemon's instance mutex: held by the running write daemon for its whole run.
inline constexpr char kMutexWriteDaemon[] = "%sKovra-wd-instance-for-%s";

inline constexpr size_t kObjectNameLimit = 260;

// Holder of one shared memory; one static instance per object per program. Its
// destructor unmaps and closes, so the object lives as long as a process holds it
// (the service removes the names at stop).
struct NamedSharedMemory {
  NamedSharedMemory() = default;
  NamedSharedMemory(const NamedSharedMemory&) = delete;
  NamedSharedMemory& operator=(const NamedSharedMemory&) = delete;
  ~NamedSharedMemory();

  int handle = -1;                    // the object, -1 when not open
  char name[kObjectNameLimit] = {};   // empty until first use
  uint32_t size = 0;                  // bytes to create, set before opening
  void* view = nullptr;               // the whole object, null when not mapped
  bool created = false;               // the last open created the object
};

// Holder of one named mutex: a lock file, in the run folder unless `path` says where.
struct NamedMutex {
  FileLockMutex lock;
  char name[kObjectNameLimit] = {};   // empty: not yet created or opened by this process
  std::string path;                   // the lock file; empty: <run folder><name>
  bool created = false;
};

// Builds an object name from its format for the current instance (or the given one).
void shm_object_name(char (&out)[kObjectNameLimit], const char* format);
void shm_object_name(char (&out)[kObjectNameLimit], const char* format, const std::string& instance);

// Creates (mode 0600) or attaches to (owner checked) the holder's object. True when the
// object was obtained, even if the view could not be mapped: the caller checks `view`.
// False: nothing obtained, holder cleared.
bool shm_map(NamedSharedMemory& memory);
void shm_unmap(NamedSharedMemory& memory);
// Why an object could not be opened: for one owned by another user, its file, both
// users and what to do; else the system's text of `error`.
std::string shm_open_failure_reason(const char* name, int error);
// For objects no process may run without (the mutex table, the event slots): logs
// "Failed to open shared memory %s, reason: %s", lets the holder go and throws it.
[[noreturn]] void shm_open_failed(NamedSharedMemory& memory);

// Creates or opens the holder's lock file; true when it is open.
bool shm_create_mutex(NamedMutex& mutex);
// True while a process holds the named mutex of that format in the run folder (a
// daemon's instance mutex: that daemon runs). Takes nothing and makes no file.
bool shm_named_mutex_held(const char* format);

// Creates or opens the instance's shared mutex; true when it is open.
bool shm_shared_mutex_open();
// The shared mutex of the instance. Waits in steps of 100 ms with the safe-point and
// Ctrl-C checks; a Ctrl-C raises INTERRUPT and leaves the mutex free.
void shm_shared_mutex_lock();
void shm_shared_mutex_unlock();

// Removes every shared-memory name of an instance, the channel devices' areas too (the
// service at start and stop; tests).
void shm_remove_instance_objects(const std::string& instance);

}  // namespace kovra
