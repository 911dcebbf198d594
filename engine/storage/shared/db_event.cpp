#include "engine/storage/shared/db_event.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <string>

#include "engine/core/db_exception.h"
#include "engine/storage/base/db_settings.h"
#include "engine/storage/shared/db_shm.h"
#include "platform/clock.h"
#include "platform/futex.h"

namespace kovra {

namespace {


struct EventState {
  NamedSharedMemory memory;
  EventSlot* slots = nullptr;  // the whole table, null until opened
  int database_count = 0;
};

EventState& event_state() {
  static EventState state;
  return state;
}

int slot_count() { return ev_fixed_count + 3 * event_state().database_count; }

EventSlot& slot_at(int slot) {
  const EventState& s = event_state();
  if (!s.slots || slot < 0 || slot >= slot_count())
    throw exception("Event slot " + std::to_string(slot) + " is outside the table of " +
                    std::to_string(s.slots ? slot_count() : 0) + " slots");
  return s.slots[slot];
}

std::atomic_ref<int32_t> raised_of(EventSlot& slot) { return std::atomic_ref<int32_t>(slot.raised); }
std::atomic_ref<int32_t> waiters_of(EventSlot& slot) { return std::atomic_ref<int32_t>(slot.waiters); }

int database_slot(int first, int database) {
  const int n = event_state().database_count;
  if (database < 0 || database >= n)
    throw exception("Event slot of database " + std::to_string(database) + " asked for, the table has " +
                    std::to_string(n) + " databases");
  return first + database;
}

// Takes a single slot's wake-up, or sees a broadcast slot past the watched generation.
bool seen(const EventWatch& watch) {
  EventSlot& slot = slot_at(watch.slot);
  if (rt_event_slot_kind(watch.slot) == slot_single) {
    int32_t raised = 1;
    return raised_of(slot).compare_exchange_strong(raised, 0, std::memory_order_acq_rel);
  }
  return raised_of(slot).load(std::memory_order_acquire) != watch.generation;
}

// A sleeper on a broadcast slot is counted before its kernel wait looks at the word, and
// a raise moves the generation before it reads the count (both in one total order): a
// raise that reads no sleeper moved the generation before any sleeper's wait looked, and
// that wait returns at once, so the raise need not wake anyone.
void count_waiter(const EventWatch& watch, int32_t delta) {
  if (rt_event_slot_kind(watch.slot) == slot_broadcast)
    waiters_of(slot_at(watch.slot)).fetch_add(delta, std::memory_order_seq_cst);
}

}  // namespace

EventSlotTable* rt_event_table_open(int database_count) {
  EventState& s = event_state();
  if (s.slots) return reinterpret_cast<EventSlotTable*>(s.slots);
  if (s.memory.name[0] == '\0') shm_object_name(s.memory.name, kShmEventSlots);
  const int n = database_count < 0 ? 0 : database_count;
  s.memory.size = uint32_t((ev_fixed_count + 3 * n) * sizeof(EventSlot));
  if (!shm_map(s.memory) || !s.memory.view) shm_open_failed(s.memory);
  s.slots = static_cast<EventSlot*>(s.memory.view);
  s.database_count = n;
  // A new object is zero-filled: every slot single, clear, without waiters. The
  // operations take kinds from the numbering, so an attacher racing this is safe.
  if (s.memory.created) {
    for (int slot = 0; slot < slot_count(); ++slot)
      std::atomic_ref<int32_t>(s.slots[slot].kind).store(rt_event_slot_kind(slot), std::memory_order_relaxed);
  }
  return reinterpret_cast<EventSlotTable*>(s.slots);
}

void rt_event_table_close() {
  EventState& s = event_state();
  shm_unmap(s.memory);
  s.slots = nullptr;
  s.database_count = 0;
}

int ev_ed_request(int database) { return database_slot(ev_fixed_count, database); }
int ev_ed_done(int database) { return database_slot(ev_fixed_count + event_state().database_count, database); }
int ev_ed_failed(int database) {
  return database_slot(ev_fixed_count + 2 * event_state().database_count, database);
}

EventSlotKind rt_event_slot_kind(int slot) {
  switch (slot) {
    case ev_jd_done:
    case ev_jd_failed:
    case ev_wd_done:
    case ev_wd_failed:
      return slot_broadcast;
    default:
      return slot >= ev_fixed_count + event_state().database_count ? slot_broadcast : slot_single;
  }
}

void rt_event_raise(int slot) {
  EventSlot& target = slot_at(slot);
  // A single slot raised already has woken its sleepers when it was raised.
  if (rt_event_slot_kind(slot) == slot_single) {
    // Raised already: a look, not a write, so that its line stays shared among the raisers.
    if (raised_of(target).load(std::memory_order_acquire) != 0 ||
        raised_of(target).exchange(1, std::memory_order_acq_rel) != 0)
      return;
  } else {
    raised_of(target).fetch_add(1, std::memory_order_seq_cst);
    // Nobody asleep on it: the kernel call would wake no one (a sleeper that died counted
    // keeps every raise waking, as before).
    if (waiters_of(target).load(std::memory_order_seq_cst) == 0) return;
  }
  platform_futex_wake(&target.raised, kFutexWakeAll);
}

void rt_event_raise_single(int slot, bool wake) {
  EventSlot& target = slot_at(slot);
  if (rt_event_slot_kind(slot) != slot_single)
    throw exception("Event slot " + std::to_string(slot) + " is a broadcast slot, raised as a single one");
  // A raised slot is left as it is: its line stays shared among the raisers.
  if (raised_of(target).load(std::memory_order_relaxed) == 0) raised_of(target).exchange(1, std::memory_order_acq_rel);
  if (wake) platform_futex_wake(&target.raised, kFutexWakeAll);
}

EventWatch rt_event_watch(int slot) {
  EventSlot& target = slot_at(slot);
  const bool broadcast = rt_event_slot_kind(slot) == slot_broadcast;
  return EventWatch{slot, broadcast ? raised_of(target).load(std::memory_order_acquire) : 0};
}

void rt_event_sleep(const EventWatch* watches, int count, int64_t ms) {
  if (count > kFutexWaitAnyLimit) {
    // More slots than one kernel wait takes: a pause, and the caller looks again.
    platform_sleep_ms(std::min<int64_t>(ms, settings_spin_timeout()));
    return;
  }
  FutexWatch words[kFutexWaitAnyLimit] = {};
  for (int i = 0; i < count; ++i) words[i] = FutexWatch{&slot_at(watches[i].slot).raised, watches[i].generation};
  // Every slot checked before any sleeper is counted.
  for (int i = 0; i < count; ++i) count_waiter(watches[i], 1);
  platform_futex_wait_any(words, count, ms);
  for (int i = 0; i < count; ++i) count_waiter(watches[i], -1);
}

bool rt_event_wait_until(const EventWatch* watches, int count, int64_t ms, const std::function<bool()>& look) {
  const int64_t deadline = platform_monotonic_ms() + std::max<int64_t>(ms, 0);
  for (;;) {
    if (look()) return true;
    const int64_t left = deadline - platform_monotonic_ms();
    if (left <= 0) return false;
    rt_event_sleep(watches, count, left);
  }
}

int rt_event_wait_any(const EventWatch& a, const EventWatch& b, int64_t ms) {
  int result = -1;
  const EventWatch watches[] = {a, b};
  rt_event_wait_until(watches, 2, ms, [&] {
    result = seen(a) ? a.slot : seen(b) ? b.slot : -1;
    return result >= 0;
  });
  return result;
}

}  // namespace kovra
