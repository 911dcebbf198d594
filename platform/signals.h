// The signals that stand in for the console's control handler: Ctrl-C and Ctrl-Break
// (SIGINT, SIGQUIT) interrupt, close and shutdown (SIGHUP, SIGTERM) ask the process to end.
#pragma once

namespace kovra {

// Runs `on_interrupt` on SIGINT and SIGQUIT and `on_terminate` on SIGHUP and SIGTERM;
// both must be async-signal-safe (atomic stores only). SIGPIPE is ignored, so a write to
// a closed pipe or socket fails with EPIPE instead of ending the process. Calls restart
// after a handler ran. False when a handler could not be installed.
bool platform_signals_install(void (*on_interrupt)(), void (*on_terminate)());
// While off, Ctrl-C (SIGINT) is ignored; Ctrl-Break (SIGQUIT) interrupts all the same.
// On at the start.
void platform_signals_set_ctrl_c(bool on);
bool platform_signals_ctrl_c();

// The service's stop control: SIGTERM and SIGINT are blocked in the calling thread and
// in every thread it starts afterwards (call it before the first thread), so that one
// thread takes them with platform_stop_signal_wait; SIGPIPE is ignored. Children get
// the default mask back (platform_spawn).
bool platform_stop_signals_block();
// Waits at most `timeout_ms` (negative: no limit) for SIGTERM or SIGINT; the signal's
// number, or 0.
int platform_stop_signal_wait(int timeout_ms);
// Sends SIGTERM to this process: ends the wait above (in whichever thread waits).
void platform_stop_signal_raise();

}  // namespace kovra
