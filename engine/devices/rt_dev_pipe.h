// The pipe device "|PIPE|command": the command runs under /bin/sh -c in a session of its
// own; WRITE feeds its standard input, READ takes its standard output through a
// read-ahead. Text mode ends a READ at LF, binary mode at a terminator sequence. Every
// wait polls in slices that serve the safe point and Ctrl-C.
#pragma once

#include <sys/types.h>

#include <cstdint>

#include "engine/core/kvr_upcall.h"
#include "engine/devices/rt_dev.h"

namespace kovra {

// OPEN of a "|PIPE|" name with the parameter list the interpreter filled: the new
// record, or null when the command cannot be started (a NUL in it, a DIR that is no
// folder).
DeviceRecord* rt_dev_pipe_open(const Value* name, int count, int64_t timeout_ms);

// The commands share JOB's list of children to reap, which the runtime installs at its
// start: a command still running at CLOSE is kept there and reaped without a wait once it
// has ended (never a wait for "any child"), when the next JOB or pipe starts or closes.
// Until then a command left running is not reaped before the process ends.
extern Upcall<void(pid_t)> rt_dev_pipe_reap_later;
extern Upcall<void()> rt_dev_pipe_reap_ended;

}  // namespace kovra
