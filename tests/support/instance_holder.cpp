// kovra_test_instance: the test instance in a process of its own, as the service holds
// an instance. It creates every shared object from the installation in its environment
// (KOVRA_HOME, kovra.ini, kovradb.ini), marks the instance as starting, prints "ready",
// and holds everything until its standard input closes or SIGTERM arrives; then it tears
// the instance down and exits 0. Exit 2: the instance is up already; 1: creation failed.
//   kovra_test_instance [-pages N] [-spin MS]
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <string_view>

#include "engine/core/rt_error.h"
#include "engine/storage/shared/db_instance_create.h"
#include "engine/storage/shared/db_server_block.h"

namespace kovra {

namespace {

struct HolderArgs {
  int32_t pages = 16;  // the pool, small as in the in-process test instance
  int32_t spin = 1;    // SpinTimeout, ms: tests poll quickly
};

bool parse(int argc, char** argv, HolderArgs& args) {
  for (int i = 1; i < argc; ++i) {
    const std::string_view name = argv[i];
    if (i + 1 >= argc) return false;
    const int value = std::atoi(argv[++i]);
    if (value <= 0) return false;
    if (name == "-pages") {
      args.pages = value;
    } else if (name == "-spin") {
      args.spin = value;
    } else {
      return false;
    }
  }
  return true;
}

// Until standard input reaches its end or SIGTERM (or SIGINT) arrives; the signals are
// blocked, so they wait in the signalfd instead of ending the process.
void hold(int signal_fd) {
  pollfd fds[2] = {{STDIN_FILENO, POLLIN, 0}, {signal_fd, POLLIN, 0}};
  for (;;) {
    if (poll(fds, 2, -1) < 0) continue;
    if (fds[1].revents != 0) return;
    if (fds[0].revents == 0) continue;
    char buf[256];
    if (read(STDIN_FILENO, buf, sizeof buf) <= 0) return;
  }
}

int run(int argc, char** argv) {
  HolderArgs args;
  if (!parse(argc, argv, args)) {
    std::fprintf(stderr, "usage: kovra_test_instance [-pages N] [-spin MS]\n");
    return 1;
  }
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGINT);
  sigprocmask(SIG_BLOCK, &stop_signals, nullptr);
  const int signal_fd = signalfd(-1, &stop_signals, SFD_CLOEXEC);
  if (signal_fd < 0) {
    std::fprintf(stderr, "signalfd: %s\n", std::strerror(errno));
    return 1;
  }
  try {
    const bool created = db_instance_create([&](std::string_view object) {
      if (object != "ServerBlock") return;
      ServerBlock* block = shm_server_block_held();
      block->buffer_count = args.pages;
      block->spin_timeout = args.spin;
    });
    if (!created) {
      std::fprintf(stderr, "the instance is up already\n");
      return 2;
    }
  } catch (const mexception& e) {
    std::fprintf(stderr, "instance creation failed: error kind %d at %s line %d\n", e.kind, e.module, e.line);
    return 1;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "instance creation failed: %s\n", e.what());
    return 1;
  }
  db_instance_set_start_phase(start_phase_starting);
  std::printf("ready\n");
  std::fflush(stdout);
  hold(signal_fd);
  db_instance_destroy();
  close(signal_fd);
  return 0;
}

}  // namespace

}  // namespace kovra

int main(int argc, char** argv) { return kovra::run(argc, argv); }
