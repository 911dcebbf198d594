// The sessions a started instance offers: the telnet listener and the autostart script.
#include <cstring>

#include "engine/storage/shared/db_server_block.h"
#include "engine/storage/base/db_util_path.h"
#include "platform/file_io.h"
#include "platform/folders.h"
#include "platform/process.h"
#include "service/svc_log.h"
#include "service/svc_main_start.h"
#include "service/svc_note.h"
#include "service/svc_state.h"
#include "service/svc_telnet.h"

namespace kovra {

namespace {

constexpr int64_t kReapSliceMs = 200;

// A script that ended in an error before the stop (the server end of the client
// protocol whose port could not be opened): logged, and told by "kvrsvc /status".
void script_failed(const std::string& path, const ChildExit& exit) {
  const std::string how = std::string(exit.signaled ? "signal " : "exit code ") + std::to_string(exit.code);
  svc_log("The autostart script %s ended in an error (%s): what it starts is not running.", path.c_str(),
          how.c_str());
  svc_note_set(NotePart::script, "Its autostart script " + path + " ended in an error (" + how +
                                     "): what it starts, such as the server end of the client protocol, is not "
                                     "running; see its log.");
}

// A missing file or a failed spawn is only logged and the instance runs on; script_reaper then
// stays unjoinable, which undo_threads checks before it joins.
void start_script(SvcInstance& instance, const std::string& setting) {
  std::string path = setting;
  util_full_path(platform_install_folder(), path);
  if (!platform_file_exists(path)) {
    svc_log("File %s for autostart script does not exists.", path.c_str());
    return;
  }
  svc_log("Attempt to execute commands from %s.", path.c_str());
  const pid_t pid = svc_spawn("kovra", {"-x", "@" + path, "-h", "-std"});
  if (pid < 0) {
    svc_log("Failed to execute commands from %s.", path.c_str());
    return;
  }
  // Holds `instance` by reference, so the instance must outlive this thread; undo_threads joins it
  // during the stop.
  instance.script_reaper = std::thread([&instance, pid, path] {
    for (;;) {
      // Waits in short slices so that script_kill is noticed within about 200 ms even while the
      // script runs on.
      const ChildExit exit = platform_wait_child(pid, kReapSliceMs);
      if (exit.exited) {
        // After the stop signal a bad exit is expected, since the stop ends the engines itself, so
        // it leaves no note.
        if (!exit.success() && !svc_stop_signal().raised()) script_failed(path, exit);
        return;
      }
      if (!instance.script_kill.load()) continue;
      platform_kill(pid);
      // The killed child still has to be reaped, or it would remain as a zombie.
      platform_wait_child(pid, -1);
      return;
    }
  });
}

}  // namespace

void svc_start_sessions(SvcInstance& instance) {
  const ServerBlock* block = shm_server_block_held();
  if (block->telnet_start != 0) {
    svc_telnet_start(uint16_t(block->telnet_port));
    instance.telnet = true;
  }
  // The length is bounded by the field's size, so a field filled to its last byte without a
  // terminating zero is not read past its end.
  const std::string script(block->auto_start_script, strnlen(block->auto_start_script, sizeof block->auto_start_script));
  if (!script.empty()) start_script(instance, script);
}

}  // namespace kovra
