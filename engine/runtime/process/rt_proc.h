// Control of an engine process by others: control events received by a listener thread,
// the process state the main thread obeys at its safe points, termination and HANG.
// The listener only stores state words; everything else happens on the main thread.
#pragma once

#include <cstdint>

#include "engine/core/kvr_upcall.h"
#include "engine/storage/shared/db_proc_control.h"

namespace kovra {

struct Value;

// The ProcessContext's process_state word; its safe_point_word acknowledges the state the
// main thread acted on (0 running, 2 parked in a freeze, 3 terminating).
enum ProcessState { ps_running = 0, ps_frozen = 2, ps_terminate = 3 };
// A descriptor the listener's thread watches besides the control socket (none when
// negative): what arrives on it is read and dropped, and once it is at its end `on_end`
// runs, once, on that thread. One thread serves both, so a process starts one thread.
struct ListenerWatch {
  int fd = -1;
  void (*on_end)() = nullptr;
};
// Binds this process's control socket once: events sent from then on wait in it until the
// listener's thread runs. Without a usable socket the process runs without control events.
void rt_proc_open_listener();
// Starts the listener thread once, on the control socket (bound first when it is not yet),
// watching `watch` as well. Call it once the process holds the ServerBlock: the listener
// writes the ProcessContext the safe point reads.
void rt_proc_start_listener(ListenerWatch watch = {});
// Ends the listener thread, if it runs or ran, and removes the socket. Idempotent.
void rt_proc_stop_listener();

// The terminate event to this process, as the service's stop sends it: the session
// ends through its exit path at its next safe point. For the watch of the service.
void rt_proc_terminate_self();

// The safe point: returns while running, parks while frozen (acknowledged, in steps of
// 100 ms, each followed by rt_proc_frozen_step), and ends the M work through rt_raise_terminate when termination is asked for.
// A freeze is honoured only where the process holds no mutex slot (a wait for a slot, a
// walk under mutex_cache): until then it stays pending. Termination is honoured
// anywhere: its unwinding gives the slots up. On the listener thread it returns at once.
void rt_proc_safe_point();
// True once the safe point has acted on a terminate request: unlike HALT, which throws
// the same Termination, it ends the whole process and never just one line.
bool rt_proc_terminating();
// Stores a process state value (the debugger's values are treated as running).
void rt_proc_set_state(int32_t value);

// HANG: waits the value's seconds on the monotonic clock, running the safe point and the
// Ctrl-C check (INTERRUPT) every SpinTimeout; 0 and below return at once.
void rt_hang(const Value* seconds);

// KILL ^$JOB(pid): M22 (kind JOB) for the own process id, M23 (kind JOB) for a process
// without a job table entry, else the terminate event to that process.
void rt_job_terminate(int32_t pid);

// SIGINT and SIGQUIT set the interrupt flag; SIGHUP and SIGTERM store ps_terminate in
// the process state. Call it once the process holds the ServerBlock, as for the listener.
void rt_proc_install_signal_handlers();

// Run after each step of a parked main thread (the debugger's check that the debugger
// that stopped it still lives); the engine installs it. Without it nothing is checked.
extern Upcall<void()> rt_proc_frozen_step;

}  // namespace kovra
