// The event socket of the service (<run>/events): every engine process registers itself
// there with {pipe_register, pid} and keeps the connection for its life. The listener
// checks the sender (SO_PEERCRED), takes a pidfd of it, answers {pipe_registered, pid}
// and watches the connection: {pipe_exit_code, 0} ends the watch; any other code, or the
// end of the connection without one (a crash), makes it wait until the pidfd reports the
// process gone, log "Run guard process for <pid>." and run `kovra -clear <pid>`.
// A client that sends a message out of turn, or an unknown command, is dropped alone.
#pragma once

#include <cstdint>
#include <vector>

namespace kovra {

// Starts the listener thread; false (logged) when it cannot listen.
bool svc_events_start();
// Ends the listener (also ended by svc_stop_signal()) and the clean-up runs it started,
// each of them bounded, and removes the socket. Nothing when it does not run.
void svc_events_stop();
// The processes the listener guards now (registered and connected).
std::vector<int32_t> svc_events_guarded();

// The stop of the engines: every process of the job table and every guarded one gets
// ctl_terminate and a bounded wait to end; those still alive are killed (SIGKILL, through
// a pidfd or when their liveness lock says alive); each that was killed or left its job
// entry behind gets its clean-up run. All of it within `bound_ms`, the clean-up runs at
// least a second each.
void svc_engines_terminate(int64_t bound_ms);

}  // namespace kovra
