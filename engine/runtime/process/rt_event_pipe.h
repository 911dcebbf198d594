// The engine's side of the event pipe: it registers the process with the service, which
// then guards it, keeps the connection for the process's life and, as the last step of
// the exit path, reports the exit code over it. Without a service nothing is reported.
#pragma once

#include <cstdint>

#include "engine/runtime/process/rt_proc.h"
#include "engine/storage/shared/db_event_pipe.h"

namespace kovra {

// The registration in two steps, so that the process does other work while the service
// answers: the connect to <run>/events and the send of {pipe_register, pid} (false when
// no service listens), then the wait for the answer: its command word (pipe_registered),
// or 0 when none comes in time. The connection stays open.
bool rt_event_pipe_register(int32_t pid);
int32_t rt_event_pipe_answer();
// The watch of the kept connection, for the listener's thread: once the connection ends
// without the process having reported its exit, the service has ended, and `on_lost`
// runs once on that thread. No descriptor without a connection.
ListenerWatch rt_event_pipe_watch(void (*on_lost)());
// Sends {pipe_exit_code, code} on the kept connection and closes it; nothing without one.
// Call it once the listener has stopped: its thread no longer watches the connection.
void rt_event_pipe_report_exit(int32_t code);

}  // namespace kovra
