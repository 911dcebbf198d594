// kovra with a stop point, for the crash tests only: KOVRA_SYNC_FREEZE="<path>" stops the
// engine with SIGSTOP at each file sync it is about to make while the file <path> exists,
// so a test can hold a committer in the middle of its journal sync. Without the variable
// it is kovra. The engine built for installations has no such switch.
#include <signal.h>

#include <string>

#include "engine/program/kovra_main.h"
#include "platform/environment.h"
#include "platform/file_io.h"

namespace {

std::string& freeze_path() {
  static std::string path;
  return path;
}

bool (*real_sync)(int, int&) = nullptr;

bool stopping_sync(int fd, int& error) {
  if (kovra::platform_file_exists(freeze_path())) raise(SIGSTOP);
  return real_sync(fd, error);
}

}  // namespace

int main(int argc, char** argv) {
  using namespace kovra;
  if (const char* path = platform_env_get("KOVRA_SYNC_FREEZE")) {
    freeze_path() = path;
    real_sync = platform_file_calls().sync;
    platform_file_calls().sync = stopping_sync;
  }
  return kovra_main(argc, argv);
}
