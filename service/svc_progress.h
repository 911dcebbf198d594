// The service's watch on the journal and write daemons: a daemon that makes no progress
// while work waits for it (records not yet durable, changed pages not yet written) for
// longer than the stall time is logged once a minute while it lasts and named in the
// service's note, which `kvrsvc /status` shows.
#pragma once

namespace kovra {

// Starts the watch on the instance this process has open (call after the daemons have
// started). The stall time is DaemonStallTime of section Server in kovra.ini, in
// seconds (default 30, at least 1). Nothing when it runs already.
void svc_progress_start();

// Ends the watch and removes its note. Must run before the instance's objects go.
void svc_progress_stop();

}  // namespace kovra
