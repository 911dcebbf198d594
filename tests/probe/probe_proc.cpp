// Probe commands for process control: an engine-like process that registers in the job
// table, listens for control events and loops through safe points, printing what
// happened, as another process of the test instance.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "engine/core/rt_error.h"
#include "engine/storage/shared/db_job.h"
#include "engine/runtime/process/rt_jobinfo.h"
#include "engine/runtime/process/rt_proc.h"
#include "engine/storage/shared/db_name_context.h"
#include "engine/storage/shared/db_proc_control.h"
#include "platform/unix_socket.h"
#include "engine/storage/shared/db_wait_checks.h"
#include "engine/storage/shared/db_instance.h"
#include "engine/storage/shared/db_job_table.h"
#include "engine/storage/shared/db_mutex.h"
#include "platform/clock.h"
#include "platform/folders.h"
#include "platform/process.h"
#include "tests/probe/probe_commands.h"
#include "tests/support/test_storage_instance.h"

namespace kovra {

namespace {

void say(const std::string& line) {
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

// The exit path of the probe: what an engine gives back when it ends.
void leave() {
  rt_job_unregister(platform_process_id());
  rt_proc_stop_listener();
  rt_job_table_close();
  test::storage_detach();
}

// proc-loop <step ms>: registers, takes its liveness lock, listens, says "ready", then
// runs the safe point and Ctrl-C check and says "tick" every step until a request or
// signal ends it: "terminated" (or "error=<kind>"), then leaves through its exit path.
int proc_loop(const char* step) {
  const int32_t pid = platform_process_id();
  say("registered=" + std::to_string(rt_job_register(pid)));
  std::string folder, error;
  if (!platform_run_folder(util_instance_name(), folder, error) || !platform_liveness_hold(folder)) {
    say("no liveness lock: " + error);
    return 1;
  }
  rt_proc_install_signal_handlers();
  rt_proc_start_listener();
  say("ready");
  try {
    for (;;) {
      db_wait_checks();
      say("tick");
      platform_sleep_ms(std::atoll(step));
    }
  } catch (const Termination&) {
    say("terminated");
  } catch (const mexception& e) {
    say(std::string("error=") + rt_error_kind_name(e.kind));
  }
  leave();
  return 0;
}

// proc-register: says "waiting", registers (waiting while the start block is held),
// says "registered=<result>" and leaves.
int proc_register() {
  say("waiting");
  say("registered=" + std::to_string(rt_job_register(platform_process_id())));
  leave();
  return 0;
}

// Registers and takes its liveness lock; false, said, when it cannot.
// The liveness lock comes first, as an engine takes it: a registered entry without one
// looks dead, and the service clears it.
bool register_alive() {
  std::string folder, error;
  if (!platform_run_folder(util_instance_name(), folder, error) || !platform_liveness_hold(folder)) {
    say("no liveness lock: " + error);
    return false;
  }
  say("registered=" + std::to_string(rt_job_register(platform_process_id())));
  return true;
}

// Stays until it is killed.
[[noreturn]] void stay() {
  for (;;) platform_sleep_ms(100);
}

// proc-mute: a registered, live process without a control socket; says "ready".
int proc_mute() {
  if (!register_alive()) return 1;
  say("ready");
  stay();
}

// proc-late <ms>: a registered, live process whose control socket is read only after
// <ms>: then the request it finds is served as the listener serves it, and it says
// "answered=<1 or 0>".
int proc_late(const char* delay) {
  if (!register_alive()) return 1;
  const int fd = platform_dgram_bind(rt_proc_control_path(platform_process_id()));
  if (fd < 0) {
    say("no control socket");
    return 1;
  }
  say("ready");
  platform_sleep_ms(std::atoll(delay));
  unsigned char code = 0;
  if (platform_dgram_recv(fd, &code, 1) != 1 || code != ctl_request) {
    say("no request");
    return 1;
  }
  say(std::string("answered=") + (rt_jobinfo_serve(&rt_name_utils_context()) ? "1" : "0"));
  stay();
}

}  // namespace

int probe_proc_command(int argc, char** argv) {
  const std::string command = argc > 1 ? argv[1] : "";
  const bool loop = command == "proc-loop" && argc == 3;
  const bool late = command == "proc-late" && argc == 3;
  const bool mute = command == "proc-mute" && argc == 2;
  if (!loop && !late && !mute && !(command == "proc-register" && argc == 2)) return kProbeUnknownCommand;
  if (!test::storage_attach()) {
    say("not up");
    return 1;
  }
  if (loop) return proc_loop(argv[2]);
  if (late) return proc_late(argv[2]);
  if (mute) return proc_mute();
  return proc_register();
}

}  // namespace kovra
