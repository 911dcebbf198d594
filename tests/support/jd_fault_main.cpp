// kovrajd with a kill point, for the crash tests only: KOVRA_JD_KILL_AT="<step>:<path>"
// ends the process with SIGKILL when a flush reaches that step (the steps of
// jd_flush_steps) while the file <path> exists, removing the file first, so that
// the daemon restarted by the service runs on. Without the variable it is kovrajd. The
// daemon built for installations has no such switch.
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/environment.h"
#include "platform/file_io.h"
#include "platform/process.h"
#include "service/jd_flush.h"
#include "service/jd_main.h"

int main(int argc, char** argv) {
  using namespace kovra;
  if (const char* at = platform_env_get("KOVRA_JD_KILL_AT")) {
    const int step = std::atoi(at);
    const char* colon = std::strchr(at, ':');
    const std::string path = colon ? colon + 1 : "";
    jd_flush_steps().reached = [step, path](int reached) {
      int error = 0;
      if (reached == step && platform_file_exists(path) && platform_file_remove(path, error))
        platform_kill(platform_process_id());
    };
  }
  return jd_main(argc, argv);
}
