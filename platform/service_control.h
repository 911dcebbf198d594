// The service of an instance seen from outside, in place of the service control
// manager: its record in the run folder (<run>/kvrsvc.pid, <run>/kvrsvc.state and a note
// of a fault it sees, <run>/kvrsvc.note), its start as a detached process that reports
// back once it runs, its stop and its status, and the service's own reports to systemd
// (NOTIFY_SOCKET).
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>

namespace kovra {

enum class ServiceState { stopped, starting, running, stopping };

struct ServiceStatus {
  ServiceState state = ServiceState::stopped;
  pid_t pid = 0;  // 0 while stopped
  std::string note;  // what the running service reports beside its state, or empty
};

// The running service writes its pid and state; each file is replaced whole, so a
// reader never sees half of one. Forget removes both (the last step of a stop).
void platform_service_record(const std::string& run_folder, ServiceState state);
void platform_service_forget(const std::string& run_folder);
// The running service's note beside its state (a fault it sees), replaced whole; an
// empty text removes it. Forget removes it too.
void platform_service_note(const std::string& run_folder, const std::string& text);
// A stop that could not write everything: what was lost, in <run>/kvrsvc.lost for the
// stop control, which reads and removes it (platform_service_stop). Written before the
// service lets its instance lock go.
void platform_service_report_loss(const std::string& run_folder, const std::string& text);

// Stopped unless a process holds the instance lock (<run>/instance.lock): a record
// that a killed service left behind says nothing.
ServiceStatus platform_service_status(const std::string& run_folder);

// One report ("READY=1", "STOPPING=1", "STATUS=...") to the supervisor named by
// NOTIFY_SOCKET (a path, or an abstract name after "@"); nothing when it is not set.
void platform_service_notify(const std::string& report);

// Starts `program` (absolute path, no arguments) detached in a new session with
// NOTIFY_SOCKET naming a socket of ours in the run folder, and waits at most `bound_ms`
// for its "READY=1". False when it ended first or the bound passed; a service still
// starting at the bound is stopped (SIGTERM, then SIGKILL), so nothing is left behind.
// `status` is the text of the last "STATUS=" line the service reported (also one sent
// just before it ended).
bool platform_service_start(const std::string& program, const std::string& run_folder, int64_t bound_ms,
                            std::string& error, std::string& status);

// SIGTERM to the recorded service without waiting for its end: the stop control. False,
// with the reason in `error`, when no service runs or the signal cannot be sent.
bool platform_service_request_stop(const std::string& run_folder, std::string& error);

// SIGTERM to the recorded service, then waits at most `bound_ms` until the instance
// lock is free and the process has ended. True when no service runs any more; `lost`
// then holds what the stop reported lost (empty when it wrote everything).
bool platform_service_stop(const std::string& run_folder, int64_t bound_ms, std::string& error, std::string& lost);

}  // namespace kovra
