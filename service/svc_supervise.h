// The daemon supervisors of the service: one thread each for the write, expand and
// journal daemons. A supervisor starts its daemon as a child of the service, restarts it
// with "-prior <pid>" when it exits non-zero or is killed by a signal (after a pause that
// grows from 100 ms to 5 s), lets it end for good when it exits 0, and stops it at the
// stop of the instance.
#pragma once

#include <sys/types.h>

#include <cstdint>

namespace kovra {

enum SupervisedDaemon { sd_write = 0, sd_expand = 1, sd_journal = 2 };

// Starts the supervisors in the order write, expand, journal, each once the one before
// has started its daemon; the write daemon counts as started only once its start-up
// replay is done (its ServerBlock word). False, logged, when a daemon cannot be created
// or has not started within `bound_ms` in all; what was started is stopped again then.
bool svc_supervisors_start(int64_t bound_ms);

// Ends the supervisors within `bound_ms`: the write daemon is asked to stop first and
// given most of the time for its final flush (which needs the journal daemon), then the
// journal and expand daemons; a daemon still running at its bound is killed (SIGKILL).
// Nothing when no supervisor runs.
void svc_supervisors_stop(int64_t bound_ms);

// The process id of the daemon's current run; 0 while none runs.
pid_t svc_supervised_pid(SupervisedDaemon daemon);

}  // namespace kovra
