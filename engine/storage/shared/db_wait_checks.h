// What every wait of the shared code runs between two attempts (a mutex slot, the log
// lock, a buffer, the journal append, a daemon's answer): the safe point, then the Ctrl-C
// check. What they obey is the process's state, not a swapped function: an M process its
// freeze and terminate requests and the Ctrl-C; a daemon, which runs no M code, only its
// stop request (db_daemon_stop); a process on its exit path, or undoing a transaction,
// neither, so those steps are never left half done.
#pragma once

#include <atomic>

#include "engine/core/kvr_upcall.h"
#include "engine/storage/base/db_wait_step.h"

namespace kovra {

// The M process's safe point: obeys its freeze and terminate requests. The runtime
// installs rt_proc_safe_point; without it there is no M process to freeze or terminate,
// so nothing happens.
extern Upcall<void()> db_safe_point_upcall;
// The console's Ctrl-C check; the runtime installs rt_dev_check_interrupt. Without
// it there is no console, so nothing happens.
extern Upcall<void()> db_check_interrupt_upcall;

// Set on Ctrl-C (by the console and telnet devices), cleared by the interrupt check.
std::atomic<bool>& interrupt_flag();

// The safe point as the process's state has it: nothing while waits may not be broken
// off, a daemon's stop check in a daemon, else the M process's safe point.
void db_safe_point();
// The Ctrl-C check as the process's state has it: nothing while waits may not be broken
// off and in a daemon (it has no console), else the console's check.
void db_check_interrupt();
// What every poll loop runs between two attempts, db_wait_checks (db_wait_step.h): the
// safe point, then the Ctrl-C check.

// The process's wake-up: a wait that blocks on a descriptor for long watches this one
// too, which the control events, the terminate signal and Ctrl-C make readable, so that
// the checks run at once. -1 until db_wait_wake_setup ran; such a wait then goes in
// short slices.
void db_wait_wake_setup();
int db_wait_wake_fd();
// Makes the wake-up readable; safe in a signal handler.
void db_wait_wake();
// Called by the wait that saw it readable, before its checks run.
void db_wait_wake_drain();

// The process has begun its exit path: from now on a terminate request already being
// honoured, or a Ctrl-C, no longer breaks off the waits of its last steps.
void db_waits_leaving();

// For a rollback's undo: the safe point and the Ctrl-C check do nothing while one lives,
// so that a request or Ctrl-C cannot leave a transaction half undone; they stay pending
// for the next check after it.
class QuietWaits {
 public:
  QuietWaits();
  ~QuietWaits();
  QuietWaits(const QuietWaits&) = delete;
  QuietWaits& operator=(const QuietWaits&) = delete;
};

}  // namespace kovra
