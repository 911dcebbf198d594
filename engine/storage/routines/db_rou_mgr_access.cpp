// Who may look at the routine cache: the reader table and the writer's hold, and the
// liveness test that lets neither wait for a process that is gone.
#include <atomic>
#include <cstring>
#include <string>

#include "engine/core/kvr_scope_guard.h"
#include "engine/storage/shared/db_wait_checks.h"
#include "engine/storage/shared/db_instance.h"
#include "engine/storage/shared/db_mutex.h"
#include "engine/storage/routines/db_rou_mgr_internal.h"
#include "engine/storage/base/db_settings.h"
#include "platform/clock.h"
#include "platform/folders.h"
#include "platform/process.h"

namespace kovra {

namespace {

bool aligned(const uint8_t* at) { return (reinterpret_cast<uintptr_t>(at) & 3) == 0; }

std::atomic_ref<int32_t> atomic_word(uint8_t* at) { return std::atomic_ref<int32_t>(*reinterpret_cast<int32_t*>(at)); }

uint8_t* reader_entry(const RoutineCache& cache, int i) { return cache.base + cache.layout.readers + 4 * i; }

// The process's entry in the reader table while it is registered, else -1.
int& own_entry() {
  static int entry = -1;
  return entry;
}

int32_t self() { return int32_t(platform_process_id()); }

void pause() {
  platform_sleep_ms(settings_spin_timeout());
  db_wait_checks();
}

// Under mutex_routine_common: empties the entries of processes that are gone and those
// of this process's id left by a dead predecessor; true when a live process remains.
bool clear_gone_readers(const RoutineCache& cache) {
  bool live = false;
  for (int i = 0; i < kRouReaders; ++i) {
    const int32_t pid = db_rou_word(reader_entry(cache, i));
    if (pid == 0) continue;
    if (pid != self() && db_rou_process_alive(pid))
      live = true;
    else
      db_rou_set_word(reader_entry(cache, i), 0);
  }
  return live;
}

// Under mutex_routine_common: a free entry, taken; -1 when every entry is taken.
int take_entry(const RoutineCache& cache) {
  for (int pass = 0; pass < 2; ++pass) {
    for (int i = 0; i < kRouReaders; ++i) {
      const int32_t pid = db_rou_word(reader_entry(cache, i));
      if (pid != 0 && pid != self()) continue;
      db_rou_set_word(reader_entry(cache, i), self());
      return i;
    }
    if (pass == 0) clear_gone_readers(cache);
  }
  return -1;
}

}  // namespace

// Acquire on reads and release on writes: what a reader copied is done before its entry
// or busy mark clears, and a writer that sees them clear changes pages only afterwards.
int32_t db_rou_word(const uint8_t* at) {
  uint8_t* p = const_cast<uint8_t*>(at);
  if (aligned(p)) return atomic_word(p).load(std::memory_order_acquire);
  int32_t value;
  std::memcpy(&value, p, sizeof value);
  std::atomic_thread_fence(std::memory_order_acquire);
  return value;
}

void db_rou_set_word(uint8_t* at, int32_t value) {
  if (aligned(at)) {
    atomic_word(at).store(value, std::memory_order_release);
    return;
  }
  std::atomic_thread_fence(std::memory_order_release);
  std::memcpy(at, &value, sizeof value);
}

bool db_rou_process_alive(int32_t pid) {
  static const std::string folder = [] {
    std::string f, error;
    return platform_run_folder(util_instance_name(), f, error) ? f : std::string();
  }();
  if (pid == self()) return true;
  if (pid <= 0) return false;
  return folder.empty() || platform_process_alive(folder, pid);
}

void db_rou_reader_enter() {
  const RoutineCache& cache = db_rou_cache_open();
  for (;;) {
    mutex_acquire(mutex_routine_common);
    const int entry = take_entry(cache);
    mutex_release(mutex_routine_common);
    if (entry >= 0) {
      own_entry() = entry;
      return;
    }
    pause();
  }
}

void db_rou_reader_leave() {
  const int entry = own_entry();
  if (entry < 0) return;
  own_entry() = -1;
  uint8_t* at = reader_entry(db_rou_cache_open(), entry);
  // Only an entry still ours: a writer that took us for gone may have given it away.
  if (aligned(at)) {
    int32_t expected = self();
    atomic_word(at).compare_exchange_strong(expected, 0);
  } else if (db_rou_word(at) == self()) {
    db_rou_set_word(at, 0);
  }
}

void db_rou_writer_enter() {
  const RoutineCache& cache = db_rou_cache_open();
  mutex_acquire(mutex_routine_writer);
  bool common = false;
  {
    const OnError undo([&] {
      if (common) mutex_release(mutex_routine_common);
      mutex_release(mutex_routine_writer);
    });
    for (;;) {
      mutex_acquire(mutex_routine_common);
      common = true;
      if (!clear_gone_readers(cache)) break;
      mutex_release(mutex_routine_common);
      common = false;
      pause();
    }
    db_rou_drop_stale(cache);
  }
}

void db_rou_writer_leave() {
  mutex_release(mutex_routine_common);
  mutex_release(mutex_routine_writer);
}

}  // namespace kovra
