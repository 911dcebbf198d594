#include "engine/storage/shared/db_mutex.h"

#include <atomic>
#include <cerrno>
#include <string>

#include "engine/storage/shared/db_wait_checks.h"
#include "engine/storage/base/db_log.h"
#include "engine/storage/base/db_settings.h"
#include "engine/storage/shared/db_shm.h"
#include "platform/clock.h"
#include "platform/process.h"

namespace kovra {

namespace {

constexpr int64_t kJournalLockTimeoutMs = 200;

constexpr const char* kSlotNames[kMutexSlotCount] = {
    "mutex_lock", "mutex_routine_writer", "mutex_routine_common", "mutex_routine_lru", "mutex_job",
    "mutex_journal", "mutex_journal_file", "mutex_cache", "mutex_info", "mutex_tsn"};

struct MutexState {
  NamedSharedMemory memory;
  MutexTable* table = nullptr;
  int32_t pid = 0;  // the owner value, read once at open
};

MutexState& mutex_state() {
  static MutexState state;
  return state;
}

MutexSlot& slot_of(MutexSlotIndex index) { return mutex_table_open()->slots[index]; }

std::atomic_ref<int32_t> owner_of(MutexSlot& slot) { return std::atomic_ref<int32_t>(slot.owner); }
std::atomic_ref<int32_t> count_of(MutexSlot& slot) { return std::atomic_ref<int32_t>(slot.count); }

bool owned_by_me(MutexSlot& slot) { return owner_of(slot).load(std::memory_order_acquire) == mutex_state().pid; }

bool try_take(MutexSlot& slot) {
  int32_t expected = 0;
  if (!owner_of(slot).compare_exchange_strong(expected, mutex_state().pid, std::memory_order_acquire)) return false;
  count_of(slot).store(1, std::memory_order_relaxed);
  return true;
}

// Only the owner word is touched: a count written here could land on the count of a
// process that took the slot in between. A free slot's count means nothing.
bool free_if_held_by(MutexSlot& slot, int32_t pid) {
  int32_t expected = pid;
  return owner_of(slot).compare_exchange_strong(expected, 0, std::memory_order_acq_rel);
}

void log_stray_release(MutexSlotIndex index) {
  static std::atomic<bool> logged{false};
  if (logged.exchange(true)) return;
  log_write_line("Release of %s by process %d, which does not hold it, ignored", mutex_slot_name(index),
                 int(mutex_state().pid));
}

}  // namespace

const char* mutex_slot_name(int index) { return index >= 0 && index < kMutexSlotCount ? kSlotNames[index] : ""; }

MutexTable* mutex_table_open() {
  MutexState& s = mutex_state();
  if (s.table) return s.table;
  if (s.memory.name[0] == '\0') shm_object_name(s.memory.name, kShmMutexTable);
  s.memory.size = sizeof(MutexTable);
  // A new object is zero-filled already; filling it again would wipe a slot an
  // attacher took in the meantime.
  if (!shm_map(s.memory) || !s.memory.view) shm_open_failed(s.memory);
  s.table = static_cast<MutexTable*>(s.memory.view);
  s.pid = int32_t(platform_process_id());
  for (int i = 0; i < kMutexSlotCount; ++i) {
    if (free_if_held_by(s.table->slots[i], s.pid))
      log_write_line("%s was still held under process id %d when the process opened the mutex table, released",
                     kSlotNames[i], int(s.pid));
  }
  return s.table;
}

void mutex_table_close() {
  MutexState& s = mutex_state();
  if (!s.table) return;
  mutex_release_process(s.pid);
  shm_unmap(s.memory);
  s.table = nullptr;
  s.pid = 0;
}

void mutex_acquire(MutexSlotIndex index) {
  MutexSlot& slot = slot_of(index);
  if (owned_by_me(slot)) {
    count_of(slot).fetch_add(1, std::memory_order_relaxed);
    return;
  }
  platform_poll_wait(-1, settings_spin_timeout(), [&] { return try_take(slot); }, db_wait_checks);
}

bool mutex_try_acquire(MutexSlotIndex index, int64_t timeout_ms) {
  // The timed wait's first attempt is the immediate one.
  return mutex_acquire_timed(index, timeout_ms);
}

bool mutex_acquire_timed(MutexSlotIndex index, int64_t timeout_ms) {
  MutexSlot& slot = slot_of(index);
  if (owned_by_me(slot)) {
    count_of(slot).fetch_add(1, std::memory_order_relaxed);
    return true;
  }
  // A negative time-out has passed already; the wait loop would read it as no limit.
  return platform_poll_wait(timeout_ms < 0 ? 0 : timeout_ms, settings_spin_timeout(),
                            [&] { return try_take(slot); }, db_wait_checks);
}

bool mutex_acquire_quiet(MutexSlotIndex index, int64_t timeout_ms) {
  MutexSlot& slot = slot_of(index);
  if (owned_by_me(slot)) {
    count_of(slot).fetch_add(1, std::memory_order_relaxed);
    return true;
  }
  return platform_poll_wait(timeout_ms, settings_spin_timeout(), [&] { return try_take(slot); }, nullptr);
}

void mutex_release(MutexSlotIndex index) {
  MutexSlot& slot = slot_of(index);
  const int32_t count = count_of(slot).load(std::memory_order_relaxed);
  if (!owned_by_me(slot) || count < 1) {
    log_stray_release(index);
    return;
  }
  count_of(slot).store(count - 1, std::memory_order_relaxed);
  if (count == 1) owner_of(slot).store(0, std::memory_order_release);
}

int mutex_release_process(pid_t pid) {
  if (pid <= 0) return 0;  // free slots have owner 0
  int freed = 0;
  for (MutexSlot& slot : mutex_table_open()->slots) freed += free_if_held_by(slot, int32_t(pid)) ? 1 : 0;
  return freed;
}

bool db_journal_lock() { return mutex_try_acquire(mutex_journal, kJournalLockTimeoutMs); }

void db_journal_unlock() { mutex_release(mutex_journal); }

}  // namespace kovra
