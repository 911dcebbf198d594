/*
 * Keeps one process-wide record of whether this process is a daemon and how it answers a stop
 * request. The request itself lives in the shared event table and is only read here. Once checks
 * are activated, a raised slot turns into a Termination exception, unless a shield or the final
 * work's grace holds it back.
 */
#include "engine/storage/shared/db_daemon_stop.h"

#include "engine/core/rt_error.h"
#include "engine/storage/shared/db_event.h"
#include "platform/clock.h"

namespace kovra {

namespace {

struct DaemonState {
  std::atomic<bool> daemon{false};
  std::atomic<int> stop_slot{-1};
  std::atomic<bool> active{false};
  std::atomic<bool> stopping{false};
  std::atomic<int64_t> grace_until{0};  // monotonic ms; the final work's waits go on until then
  // A count rather than a flag, so nested shields hold the throw back until the last one is gone.
  std::atomic<int> shields{0};
};

DaemonState& daemon_state() {
  static DaemonState state;
  return state;
}

}  // namespace

void daemon_stop_use(int stop_slot) {
  DaemonState& s = daemon_state();
  // The slot is stored before the flag, so a thread that sees the daemon flag set here also finds
  // its slot.
  s.stop_slot.store(stop_slot);
  s.daemon.store(true);
}

void daemon_stop_forget() {
  DaemonState& s = daemon_state();
  s.daemon.store(false);
  s.stop_slot.store(-1);
  s.active.store(false);
  s.stopping.store(false);
  s.grace_until.store(0);
  s.shields.store(0);
}

bool daemon_process() { return daemon_state().daemon.load(); }

int daemon_stop_slot() { return daemon_state().stop_slot.load(); }

std::atomic_ref<int32_t> daemon_raised_word(int slot) {
  rt_event_watch(slot);  // throws for a slot outside the table
  EventSlot* slots = reinterpret_cast<EventSlot*>(rt_event_table_open(0));
  return std::atomic_ref<int32_t>(slots[slot].raised);
}

void daemon_activate() { daemon_state().active.store(true); }

bool daemon_stopping() { return daemon_state().stopping.load(); }

int daemon_stop_requested() {
  const int slot = daemon_state().stop_slot.load();
  if (slot < 0) return -1;
  return daemon_raised_word(slot).load(std::memory_order_acquire) == 1 ? slot : -1;
}

void daemon_stop_throw() {
  DaemonState& s = daemon_state();
  if (!s.active.load() || s.shields.load() > 0) return;
  // With final work begun at 10000 and a grace of 5000, checks pass until 14999 and can throw
  // again from 15000.
  if (platform_monotonic_ms() < s.grace_until.load()) return;
  if (daemon_stop_requested() < 0) return;
  // Set before the throw, so code that handles the exception already sees the daemon as stopping.
  s.stopping.store(true);
  throw Termination();
}

void daemon_begin_final_work(int64_t grace_ms) {
  DaemonState& s = daemon_state();
  s.stopping.store(true);
  s.grace_until.store(platform_monotonic_ms() + grace_ms);
}

DaemonStopShield::DaemonStopShield() { daemon_state().shields.fetch_add(1); }
DaemonStopShield::~DaemonStopShield() { daemon_state().shields.fetch_sub(1); }

}  // namespace kovra
