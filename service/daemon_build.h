// What the daemon programs (journal, write, expand) share: the daemon's state for the
// shared waits, which check its stop slot instead of a safe point and a console
// (db_daemon_stop), the daemon's event wait, and the start and end every daemon goes through (instance name,
// server-up check, "-prior", the per-daemon instance mutex, exit codes and log lines).
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>

#include "engine/storage/shared/db_daemon_stop.h"

namespace kovra {

struct DaemonTraits {
  const char* name;            // "journal daemon", for log lines
  const char* instance_mutex;  // "%sKovra-jd-instance-for-%s" and its siblings
  const char* not_up_text;     // printf format taking the instance name
  const char* init_failed;     // "Kovra journal daemon initialization failed"
  const char* loop_failed;     // "Journal daemon failed"
  int stop_slot;               // the event slot a stop request raises; -1: no stop checks
  int stop_event;              // the slot the service raises to stop the daemon
  const char* outlives;        // the instance mutex of a daemon whose stop needs this one; may be null
  bool after_sessions;         // its stop waits (bounded) for the sessions in the job table to end
};

struct DaemonArgs {
  pid_t prior = 0;    // "-prior <pid>": the failed run this one replaces
  bool init = false;  // "-init"
};

// Switches are compared without case; others are ignored, as is "-prior" last.
DaemonArgs daemon_read_args(int argc, const char* const* argv);

// Makes this process a daemon (db_daemon_stop): the check every shared poll loop runs
// between attempts (mutex slots, the log lock, the shared mutex, the journal append)
// obeys the daemon's stop slot only, as a daemon has neither a safe point nor a console.
void daemon_build_install(const DaemonTraits& traits);
// Waits at most `slice_ms` for the first raised of `count` single slots, in list
// order; returns its number or -1. Takes the wake-up of the slot it returns, except
// the daemon's stop slot, which stays raised. A broadcast slot throws `exception`.
int daemon_wait_any(const int* slots, int count, int64_t slice_ms);

struct DaemonCalls {
  std::function<void(const DaemonArgs&)> attach;  // shared objects, activation
  std::function<void()> start;  // after the instance mutex and "-prior": files
  std::function<void()> loop;   // returns on a requested stop
  std::function<void()> close;  // the daemon's files; may be empty
};

// The whole run of a daemon; returns the exit code: 0 for a requested stop and for a
// second copy, 1 for every failure (the supervisor restarts it). The run holds its
// liveness lock, so that a later start of the instance finds it should its service
// die, and watches its parent, the service: once that has ended, and the daemon named
// by `outlives` has ended too (with `after_sessions`, also the sessions of the job
// table, which end by themselves then, for at most 10 s), it raises its own
// `stop_event`, so it ends through its safe stop (the final flush) with 0, as if the
// service had asked. Failures of attach
// and start are logged as "<init_failed>.\r\n" or "<init_failed>: %s\r\n", those of
// the loop as "<loop_failed>.\r\n", " with reason: %s\r\n", " with errcode %d\r\n" or
// " with unhandled exception.\r\n"; the not-up text and a missing instance name go to
// standard output.
int daemon_run(const DaemonTraits& traits, int argc, const char* const* argv, const DaemonCalls& calls);

}  // namespace kovra
