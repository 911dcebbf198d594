// The event pipe between the service and the engine processes it guards: the socket
// <run>/events, on which an engine registers once and, as the last step of its exit
// path, reports its exit code. Its only message, 8 bytes.
#pragma once

#include <cstdint>

namespace kovra {

enum EventPipeCommand : int32_t {
  pipe_register = 1,    // engine to service: guard this process (value: its pid)
  pipe_registered = 2,  // service to engine: the process is guarded
  pipe_exit_code = 3,   // engine to service: the process ends (value: its exit code)
};
struct EventPipeMessage {
  int32_t command;
  int32_t value;
};
static_assert(sizeof(EventPipeMessage) == 8);

}  // namespace kovra
