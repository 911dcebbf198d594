// The registration over the event pipe and its answer in one call, as the tests and
// probes ask it (the engine overlaps the two with its start).
#pragma once

#include <cstdint>

#include "engine/runtime/process/rt_event_pipe.h"

namespace kovra::test {

// The answer's command word; 0 when nothing was sent or nothing came back.
inline int32_t event_pipe_notify(int32_t pid) { return rt_event_pipe_register(pid) ? rt_event_pipe_answer() : 0; }

}  // namespace kovra::test
