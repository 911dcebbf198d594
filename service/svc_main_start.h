// The start and the stop of an instance inside the service process, in the order the
// instance needs: shared objects, event socket, -init, daemons, statistics, -rollback,
// sessions; and back.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <string>
#include <thread>

namespace kovra {

// What the start has made so far: the stop (or a failed start) undoes exactly that.
struct SvcInstance {
  std::string name;
  std::string run_folder;
  bool created = false;      // db_instance_create: shared objects and the instance lock
  bool events = false;       // the event-socket listener
  bool supervisors = false;  // write, expand and journal daemons
  bool statistics = false;
  bool telnet = false;
  std::thread script_reaper;  // reaps the autostart script's engine
  std::atomic<bool> script_kill{false};  // the stop: the reaper kills a run still going
};

enum class SvcStart {
  running,  // "has been started"
  failed,   // logged "failed to start"; everything made was undone
  busy,     // another service holds the instance lock; nothing was touched
};

// On failure `reason` says why; it is also the service's last status report, which
// "kvrsvc /start" prints.
SvcStart svc_start_instance(SvcInstance& instance, std::string& reason);

// The stop of a running instance: the stop signal, telnet, the engines (terminated, the
// rest killed and cleaned up while the daemons still run), the daemons with their final
// flushes, statistics, the event socket, the shared objects. Every wait is bounded.
// False when data was lost (what the daemons could not write before they ended): the
// log and the stop control are told what, and the stop is not "stopped OK".
bool svc_stop_instance(SvcInstance& instance);

// The sessions of a started instance: the telnet listener when section Telnet has
// Start=1, and the AutoStartScript run.
void svc_start_sessions(SvcInstance& instance);

}  // namespace kovra
