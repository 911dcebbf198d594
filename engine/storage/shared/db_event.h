// Wake-ups between engines and daemons: flag words in shared memory, raised with
// interlocked operations; a waiter sleeps in the kernel on the words it watches (a
// futex wait), and a raise wakes it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

namespace kovra {

enum EventSlotKind : int32_t {
  slot_single = 0,     // one pending wake-up, consumed by its poller
  slot_broadcast = 1,  // an answer every waiter sees: the raised word counts generations
};

struct EventSlot {
  int32_t kind;     // written by the creator, never changed
  int32_t waiters;  // sleepers on a broadcast slot now: a raise with none wakes nobody
  int32_t raised;   // single: 1 when raised; broadcast: the answer's generation
};
static_assert(sizeof(EventSlot) == 12);
static_assert(offsetof(EventSlot, kind) == 0);
static_assert(offsetof(EventSlot, waiters) == 4);
static_assert(offsetof(EventSlot, raised) == 8);

// The fixed slots; the per-database ones follow (see ev_ed_request and its siblings).
enum EventSlotName : int {
  ev_jd_wake = 0,    // journal daemon: look again
  ev_jd_flush,       // journal daemon: write the buffer now
  ev_jd_exit,        // journal daemon: stop
  ev_jd_switch,      // journal daemon: start a new journal file
  ev_jd_truncate,    // journal daemon: truncate the journal files at the last marker
  ev_jd_reopen,      // journal daemon: reopen the newest journal file
  ev_jd_close,       // journal daemon: close its journal file
  ev_jd_spare,       // polled by the journal daemon, no action
  ev_jd_done,        // broadcast: a journal flush has been written
  ev_jd_failed,      // broadcast: a journal flush failed
  ev_ed_stop,        // expand daemon: stop
  ev_wd_wake,        // write daemon: look again
  ev_wd_flush,       // write daemon: flush now
  ev_wd_stop,        // write daemon: final flush and stop
  ev_wd_done,        // broadcast: a write flush is done
  ev_wd_failed,      // broadcast: a write flush failed
  ev_fixed_count     // 16
};

// The shared table: the 16 fixed slots, then n ev_ed_request, n ev_ed_done and n
// ev_ed_failed slots for n databases (192 + 36n bytes, slot s at offset 12s).
struct EventSlotTable {
  EventSlot fixed[ev_fixed_count];
};
static_assert(sizeof(EventSlotTable) == 192);

inline constexpr int kEventWaitSliceMs = 200;

// Opens (or creates) the table for `database_count` databases, once per process. A
// table that cannot be mapped is logged and thrown as `exception`.
EventSlotTable* rt_event_table_open(int database_count);
void rt_event_table_close();

// Slot numbers of database i (0 <= i < n of the open table; else `exception`).
int ev_ed_request(int database);  // expand daemon: grow database i
int ev_ed_done(int database);     // broadcast: database i has been grown
int ev_ed_failed(int database);   // broadcast: growing database i failed

// Kinds follow from the numbering; the kind words say the same.
EventSlotKind rt_event_slot_kind(int slot);

// Raises a slot: a single slot keeps one pending wake-up however often it is raised;
// a broadcast slot moves to its next generation at once, whoever is waiting or dead.
// A slot number outside the table throws `exception`. The sleepers of a single slot are
// woken when its flag goes up, not when it was up already (so a flag put up without a
// wake by rt_event_raise_single is woken only by rt_event_raise_single with one).
void rt_event_raise(int slot);
// Raises a single slot and wakes its sleepers only when `wake` is true, then even when
// the flag was up already; otherwise a sleeper finds the flag at its next look (the end
// of its wait slice). For a flag whose poller need not act at once: the kernel wake is
// the dear part of a raise. A broadcast slot throws `exception`.
void rt_event_raise_single(int slot, bool wake);

// A slot to wait on. For a broadcast slot it carries the generation read before the
// request whose answer is awaited: the wait ends once the generation differs, so an
// answer given before the wait, or while the waiter was not polling, is still seen.
struct EventWatch {
  int slot;
  int32_t generation;
};
EventWatch rt_event_watch(int slot);

// Sleeps in the kernel while every watched slot is as its watch saw it (a single slot
// not raised, a broadcast slot at the watched generation), at most `ms`; returns at once
// when one differs already. It may return early: callers look again. Consumes nothing.
// (The rare list of more than 128 slots pauses SpinTimeout instead.)
void rt_event_sleep(const EventWatch* watches, int count, int64_t ms);
// Runs `look` until it returns true (true) or `ms` have passed (false), sleeping on the
// watched slots in between: `look` decides what a raised slot means.
bool rt_event_wait_until(const EventWatch* watches, int count, int64_t ms, const std::function<bool()>& look);

// Wait at most `ms` (one slice, 200 ms, unless said) for the first of two slots; returns
// its number, or -1. Consumes the wake-up of a single slot. Callers loop, running their
// own checks between calls, and keep the watches of the first call for every later one.
int rt_event_wait_any(const EventWatch& a, const EventWatch& b, int64_t ms = kEventWaitSliceMs);

}  // namespace kovra
