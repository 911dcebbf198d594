// kovrawd with a kill point, for the crash tests only: KOVRA_WD_KILL_AT="<step>:<n>"
// ends the process with SIGKILL the n-th time a flush reaches that step (the steps of
// wd_bij_flush_steps); KOVRA_WD_FREEZE_AT="<step>:<path>" stops it with SIGSTOP at
// that step while the file <path> exists, so a test can cut the power in the middle of
// a flush. Without either variable it is kovrawd. The daemon built for installations has
// no such switch.
#include <signal.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/environment.h"
#include "platform/file_io.h"
#include "platform/process.h"
#include "service/wd_bij.h"
#include "service/wd_main.h"

int main(int argc, char** argv) {
  using namespace kovra;
  if (const char* at = platform_env_get("KOVRA_WD_KILL_AT")) {
    const int step = std::atoi(at);
    const char* colon = std::strchr(at, ':');
    int left = colon ? std::atoi(colon + 1) : 1;
    wd_bij_flush_steps().reached = [step, left](int reached) mutable {
      if (reached == step && --left == 0) platform_kill(platform_process_id());
    };
  }
  if (const char* at = platform_env_get("KOVRA_WD_FREEZE_AT")) {
    const int step = std::atoi(at);
    const char* colon = std::strchr(at, ':');
    const std::string path = colon ? colon + 1 : "";
    wd_bij_flush_steps().reached = [step, path](int reached) {
      if (reached == step && platform_file_exists(path)) raise(SIGSTOP);
    };
  }
  return wd_main(argc, argv);
}
