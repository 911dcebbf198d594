/*
 * Reads and sets this process's nice value, which Linux keeps per thread: setting goes through the
 * listed threads, reading asks for the main thread alone.
 */
#include "platform/process_priority.h"

#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <vector>

namespace kovra {

namespace {

// The thread ids of the process, from /proc/self/task.
std::vector<pid_t> process_threads() {
  std::vector<pid_t> threads;
  DIR* dir = opendir("/proc/self/task");
  if (dir == nullptr) return {getpid()};
  while (const dirent* entry = readdir(dir)) {
    char* end = nullptr;
    const long id = std::strtol(entry->d_name, &end, 10);
    if (end != entry->d_name && *end == '\0' && id > 0) threads.push_back(pid_t(id));
  }
  closedir(dir);
  return threads;
}

}  // namespace

int platform_process_nice() {
  // -1 is a valid nice value, so only errno, cleared first, can tell an error.
  errno = 0;
  const int nice = getpriority(PRIO_PROCESS, id_t(getpid()));
  return errno == 0 ? nice : 0;
}

// A thread that ended since the listing (ESRCH) is skipped; another failure returns at once,
// leaving earlier threads changed.
bool platform_process_set_nice(int nice) {
  for (const pid_t thread : process_threads())
    if (setpriority(PRIO_PROCESS, id_t(thread), nice) != 0 && errno != ESRCH) return false;
  return true;
}

}  // namespace kovra
