// Probe command for the service's guards: a process that registers over the event pipe
// as an engine does and ends with the exit code report it is told to give.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "engine/runtime/process/rt_event_pipe.h"
#include "platform/clock.h"
#include "platform/process.h"
#include "tests/support/event_pipe_notify.h"
#include "tests/probe/probe_commands.h"

namespace kovra {

// event-pipe-exit <code|none> <linger ms>: registers, says "answer=<command>", reports the
// code (none: the connection just ends with the process), says "reported", lingers
// and exits 0.
int probe_event_pipe_command(int argc, char** argv) {
  const std::string command = argc > 1 ? argv[1] : "";
  if (command != "event-pipe-exit" || argc != 4) return kProbeUnknownCommand;
  std::printf("answer=%d\n", int(test::event_pipe_notify(platform_process_id())));
  const std::string code = argv[2];
  if (code != "none") rt_event_pipe_report_exit(std::atoi(code.c_str()));
  std::printf("reported\n");
  std::fflush(stdout);
  platform_sleep_ms(std::atoll(argv[3]));
  return 0;
}

}  // namespace kovra
