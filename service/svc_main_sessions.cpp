// The sessions a started instance offers: the telnet listener and the autostart script.
#include <cstring>

#include "engine/storage/shared/db_server_block.h"
#include "engine/storage/base/db_util_path.h"
#include "platform/file_io.h"
#include "platform/folders.h"
#include "platform/process.h"
#include "service/svc_log.h"
#include "service/svc_main_start.h"
#include "service/svc_state.h"
#include "service/svc_telnet.h"

namespace kovra {

namespace {

constexpr int64_t kReapSliceMs = 200;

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
  instance.script_reaper = std::thread([&instance, pid] {
    while (!platform_wait_child(pid, kReapSliceMs).exited) {
      if (!instance.script_kill.load()) continue;
      platform_kill(pid);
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
  const std::string script(block->auto_start_script, strnlen(block->auto_start_script, sizeof block->auto_start_script));
  if (!script.empty()) start_script(instance, script);
}

}  // namespace kovra
