// A second process for the tests: attaches to the test instance's shared objects,
// logs, counts, holds locks or reports what it inherited, as its arguments say.
// Each group of commands lives in its own file; the first group that knows the
// command runs it.
#include <dirent.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "engine/core/db_exception.h"
#include "engine/storage/shared/db_instance.h"
#include "engine/storage/base/db_log.h"
#include "engine/storage/shared/db_shm.h"
#include "engine/storage/shared/db_stat.h"
#include "platform/folders.h"
#include "platform/process.h"
#include "tests/probe/probe_commands.h"
#include "engine/runtime/session/rt_install_upcalls.h"

namespace kovra {

namespace {

void ready_and_wait() {
  std::printf("ready\n");
  std::fflush(stdout);
  for (;;) pause();
}

std::string run_folder() {
  std::string folder, error;
  if (!platform_run_folder(util_instance_name(), folder, error)) {
    std::fprintf(stderr, "%s\n", error.c_str());
    std::exit(3);
  }
  return folder;
}

int shm(const char* format, const char* size, const char* offset) {
  NamedSharedMemory memory;
  shm_object_name(memory.name, format);
  memory.size = uint32_t(std::atoi(size));
  if (!shm_map(memory)) {
    std::printf("obtained=0\n");
    return 1;
  }
  auto* bytes = static_cast<unsigned char*>(memory.view);
  const int at = std::atoi(offset);
  std::printf("created=%d byte=%d\n", memory.created ? 1 : 0, bytes ? bytes[at] : -1);
  if (bytes) bytes[at] = static_cast<unsigned char>(bytes[at] + 1);
  return 0;
}

// The process's open descriptors, one a line, on standard output or on `out`.
int list_fds(int out) {
  DIR* dir = opendir("/proc/self/fd");
  if (!dir) return 1;
  const int own = dirfd(dir);
  while (dirent* entry = readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    if (std::atoi(entry->d_name) != own) dprintf(out, "%s\n", entry->d_name);
  }
  closedir(dir);
  return 0;
}

}  // namespace

int probe_foundation_command(int argc, char** argv) {
  const std::string command = argc > 1 ? argv[1] : "";
  if (command == "instance-name") {
    std::printf("%s\n", util_instance_name().c_str());
    return 0;
  }
  if (command == "shm" && argc == 5) return shm(argv[2], argv[3], argv[4]);
  if (command == "log" && argc == 4) {
    for (int i = 0; i < std::atoi(argv[2]); ++i) log_write_line("%s line %d", argv[3], i);
    return 0;
  }
  if (command == "stat-add" && argc == 4) {
    if (!stat_block_open()) std::printf("no statistics\n");
    for (int i = 0; i < std::atoi(argv[3]); ++i) stat_add(StatCounter(std::atoi(argv[2])));
    return 0;
  }
  if (command == "hold-log-lock") {
    log_lock();
    ready_and_wait();
  }
  if (command == "hold-shared-mutex") {
    shm_shared_mutex_lock();
    ready_and_wait();
  }
  if (command == "hold-liveness") {
    if (!platform_liveness_hold(run_folder())) return 1;
    ready_and_wait();
  }
  if (command == "list-fds") return list_fds(argc == 3 ? std::atoi(argv[2]) : STDOUT_FILENO);
  if (command == "exit" && argc == 3) return std::atoi(argv[2]);
  if (command == "kill-self" && argc == 3) raise(std::atoi(argv[2]));
  return kProbeUnknownCommand;
}

}  // namespace kovra

int main(int argc, char** argv) {
  using namespace kovra;
  rt_install_upcalls();
  try {
    for (const ProbeCommand command : kProbeCommands) {
      const int rc = command(argc, argv);
      if (rc != kProbeUnknownCommand) return rc;
    }
    std::fprintf(stderr, "probe: unknown command\n");
    return 64;
  } catch (const kovra::exception& e) {
    // Already reported where the failure was raised; the exit code tells the test.
    return 2;
  }
}
