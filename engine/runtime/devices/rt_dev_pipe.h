// The pipe device "|PIPE|command": the command runs under /bin/sh -c in a session of its
// own; WRITE feeds its standard input, READ takes its standard output through a
// read-ahead. Text mode ends a READ at LF, binary mode at a terminator sequence. Every
// wait polls in slices that serve the safe point and Ctrl-C.
#pragma once

#include <cstdint>

#include "engine/devices/rt_dev.h"

namespace kovra {

// OPEN of a "|PIPE|" name with the parameter list the interpreter filled: the new
// record, or null when the command cannot be started (a NUL in it, a DIR that is no
// folder).
DeviceRecord* rt_dev_pipe_open(const Value* name, int count, int64_t timeout_ms);

}  // namespace kovra
