// The control events of the instance's processes: one byte sent to a process's control
// socket <run>/ctl.<pid> in the instance's run folder, which the process's listener
// (rt_proc.h) obeys; and the clean-up of a dead process's files there.
#pragma once

#include <cstdint>
#include <string>

namespace kovra {

// One byte sent to a process's control socket.
enum ControlCode { ctl_resume = 0, ctl_freeze = 2, ctl_terminate = 3, ctl_debug = 4, ctl_request = 5 };

// The path of a file in the instance's run folder; empty when the folder cannot be used.
std::string rt_proc_run_path(const std::string& name);
// The path of a process's control socket; empty as above.
std::string rt_proc_control_path(int32_t pid);

// Sends a control event to a process; nothing happens when it has no listener. True
// when the event reached a listening socket.
bool rt_proc_signal(int32_t pid, int code);
// True while process `pid` holds its liveness lock in the run folder.
bool rt_proc_alive(int32_t pid);

// The clean-up of a dead process: removes its control socket and liveness file. A
// process that is still alive keeps both.
void rt_proc_clear_dead(int32_t pid);

}  // namespace kovra
