// A daemon's stop request. A daemon (the journal, write and expand daemons) runs no M
// code: it has no safe point and no console, and its waits obey only the event slot the
// service raises to stop it. The daemon says so once at its start (daemon_stop_use);
// from then on the shared waits' safe point (db_wait_checks) runs daemon_stop_throw.
#pragma once

#include <atomic>
#include <cstdint>

namespace kovra {

// This process is a daemon whose stop request is raised on `stop_slot` (-1: a daemon
// with no stop checks): its waits obey that request in place of a safe point and a
// console check.
void daemon_stop_use(int stop_slot);
// The process is no daemon any more (as before daemon_stop_use; the end of a daemon's
// run): its waits obey the safe point and the console again, for the work it does next.
void daemon_stop_forget();
// True once daemon_stop_use has been called.
bool daemon_process();
// The stop slot given to daemon_stop_use (-1: none).
int daemon_stop_slot();

// The raised word of a slot of the open event table; the number is checked first.
std::atomic_ref<int32_t> daemon_raised_word(int slot);

// Switches the stop checks on (once the daemon's shared objects are attached: a stop
// asked before then is left for the daemon's main wait).
void daemon_activate();
// A wait has seen the stop request, or the main loop has begun its final work.
bool daemon_stopping();

// The stop slot's number while it is raised, else -1. Only looks: the request stays
// raised, so the main loop sees it too and always does its final work.
int daemon_stop_requested();
// Active and stop requested (and not inside the final work's grace or a shield): sets
// the stopping flag and throws `Termination`.
void daemon_stop_throw();

// The final work before a requested stop exits 0 (the journal daemon's last flush and
// marker): for `grace_ms` from now the stop checks let waits go on, so that work is not
// cut short by the request it answers; after that they throw again, so it cannot hang
// the stop. Sets the stopping flag.
void daemon_begin_final_work(int64_t grace_ms);

// Suspends the stop throw for a step that must not be left half done (records written
// to the file but not yet taken out of the buffer).
class DaemonStopShield {
 public:
  DaemonStopShield();
  ~DaemonStopShield();
  DaemonStopShield(const DaemonStopShield&) = delete;
  DaemonStopShield& operator=(const DaemonStopShield&) = delete;
};

}  // namespace kovra
