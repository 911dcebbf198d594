// kovrawd with a kill point, for the crash tests only: KOVRA_WD_KILL_AT="<step>:<n>"
// ends the process with SIGKILL the n-th time a flush reaches that step (the steps of
// wd_bij_set_step_hook); without the variable it is kovrawd. The daemon built for
// installations has no such switch.
#include <cstdlib>
#include <cstring>

#include "platform/environment.h"
#include "platform/process.h"
#include "service/wd_bij.h"
#include "service/wd_main.h"

int main(int argc, char** argv) {
  using namespace kovra;
  if (const char* at = platform_env_get("KOVRA_WD_KILL_AT")) {
    const int step = std::atoi(at);
    const char* colon = std::strchr(at, ':');
    int left = colon ? std::atoi(colon + 1) : 1;
    wd_bij_set_step_hook([step, left](int reached) mutable {
      if (reached == step && --left == 0) platform_kill(platform_process_id());
    });
  }
  return wd_main(argc, argv);
}
