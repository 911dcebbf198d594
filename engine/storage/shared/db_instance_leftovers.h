// What a dead instance left running. Every engine and daemon holds its liveness lock in
// the instance's run folder; once no service holds the instance lock, a process still
// holding one belongs to an instance whose service has died. The process that has just
// taken the instance lock ends them before it makes the shared state anew.
#pragma once

#include <cstdint>
#include <string>

namespace kovra {

// Ends every process that holds a liveness lock in `run_folder`, this one excepted. Each
// is resumed (a stopped one could not see its service end) and given `grace_ms` to end
// by itself: daemons and sessions watch their service and end through their safe stop
// and exit path. One still there at the bound is killed. Each one ended is logged with
// its process id and name. Throws `exception` when one outlives its kill.
void db_instance_end_leftovers(const std::string& run_folder, int64_t grace_ms);

}  // namespace kovra
