/*
 * Reaches the instance's other processes through one run folder: a datagram to a control socket
 * carries an event, a liveness lock tells whether a pid still runs. Without a usable folder
 * nothing is sent, reported alive or removed.
 */
#include "engine/storage/shared/db_proc_control.h"

#include "engine/storage/shared/db_instance.h"
#include "platform/folders.h"
#include "platform/process.h"
#include "platform/unix_socket.h"

namespace kovra {

namespace {

// The instance's run folder, empty when it cannot be used; found once per process.
const std::string& run_folder() {
  // A failed lookup is kept too: the folder then stays empty until the process ends.
  static const std::string folder = [] {
    std::string f, error;
    return platform_run_folder(util_instance_name(), f, error) ? f : std::string();
  }();
  return folder;
}

}  // namespace

std::string rt_proc_run_path(const std::string& name) {
  const std::string& folder = run_folder();
  // Joining a name to an empty folder would give a path at the root, such as /ctl.42.
  return folder.empty() ? folder : folder + "/" + name;
}

std::string rt_proc_control_path(int32_t pid) { return rt_proc_run_path("ctl." + std::to_string(pid)); }

bool rt_proc_signal(int32_t pid, int code) {
  const std::string path = rt_proc_control_path(pid);
  const unsigned char byte = static_cast<unsigned char>(code);
  return !path.empty() && platform_dgram_send_to(path, &byte, 1);
}

bool rt_proc_alive(int32_t pid) {
  const std::string& folder = run_folder();
  return !folder.empty() && platform_process_alive(folder, pid);
}

void rt_proc_clear_dead(int32_t pid) {
  const std::string& folder = run_folder();
  if (folder.empty()) return;
  // Checked before the removal, since a live process without its socket could no longer be sent
  // control events.
  if (platform_process_alive(folder, pid)) return;
  platform_socket_remove(rt_proc_control_path(pid));
  platform_liveness_forget(folder, pid);
}

}  // namespace kovra
