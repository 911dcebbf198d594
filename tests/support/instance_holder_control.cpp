/*
 * Starts the instance holder as a child process and controls it through two pipes. The constructor
 * writes the databases first, spawns the child and reads its output until "ready". Each way of
 * stopping ends in finish(), which reaps the child and clears pid_, so that a later stop or the
 * destructor does nothing more to it.
 */
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <stdexcept>
#include <string>

#include "platform/clock.h"
#include "tests/support/instance_holder.h"
#include "tests/support/waits.h"

namespace kovra::test {

namespace {

void make_pipe(int (&fds)[2]) {
  // Close-on-exec keeps other children from inheriting the write end, which would hold the
  // holder's input open after stop() closed it.
  if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");
}

// Reads the holder's output up to a line "ready"; what came before is the failure text.
bool wait_ready(int fd, std::string& seen) {
  const int64_t deadline = platform_monotonic_ms() + kHangMs;
  std::string line;
  for (;;) {
    const int64_t left = deadline - platform_monotonic_ms();
    pollfd p{fd, POLLIN, 0};
    // The deadline covers the whole wait, not each byte. A negative timeout would make poll wait
    // forever, so the remaining time is tested first.
    if (left <= 0 || poll(&p, 1, int(left)) <= 0) return false;
    char c;
    if (read(fd, &c, 1) != 1) return false;
    if (c != '\n') {
      line += c;
      continue;
    }
    if (line == "ready") return true;
    seen += line + "\n";
    line.clear();
  }
}

}  // namespace

InstanceHolder::InstanceHolder(const StorageOptions& options) {
  storage_write_databases(options);
  int in[2], out[2];
  make_pipe(in);
  make_pipe(out);
  SpawnRequest request;
  request.program = KOVRA_TEST_INSTANCE_PATH;
  request.args = {"-pages", std::to_string(options.pages)};
  request.stdin_fd = in[0];
  request.stdout_fd = out[1];
  request.stderr_fd = out[1];
  std::string error;
  pid_ = platform_spawn(request, error);
  // With the child's ends closed here, the read in wait_ready sees the end of output if the holder
  // dies.
  close(in[0]);
  close(out[1]);
  stdin_fd_ = in[1];
  out_fd_ = out[0];
  if (pid_ < 0) {
    // The destructor does not run when the constructor throws, so the descriptors are closed by
    // hand.
    close(stdin_fd_);
    close(out_fd_);
    throw std::runtime_error("kovra_test_instance not started: " + error);
  }
  std::string seen;
  if (wait_ready(out_fd_, seen)) return;
  kill();
  close(out_fd_);
  throw std::runtime_error("kovra_test_instance did not come up: " + seen);
}

InstanceHolder::~InstanceHolder() {
  if (pid_ > 0) stop();
  if (out_fd_ >= 0) close(out_fd_);
}

ChildExit InstanceHolder::stop(int64_t timeout_ms) {
  if (stdin_fd_ >= 0) close(stdin_fd_);
  stdin_fd_ = -1;
  return finish(timeout_ms);
}

ChildExit InstanceHolder::terminate(int64_t timeout_ms) {
  // The input stays open until finish() has waited, so the signal and not the end of input stops
  // the holder.
  if (pid_ > 0) ::kill(pid_, SIGTERM);
  return finish(timeout_ms);
}

ChildExit InstanceHolder::kill() {
  if (pid_ > 0) platform_kill(pid_);
  return finish(-1);
}

// Waits for the holder; one that does not end in time is killed, and the exit says so.
ChildExit InstanceHolder::finish(int64_t timeout_ms) {
  ChildExit exit;
  if (pid_ <= 0) return exit;
  exit = platform_wait_child(pid_, timeout_ms);
  if (!exit.exited) {
    // The second wait only reaps the killed child; the caller gets the first wait's result, with
    // `exited` false.
    platform_kill(pid_);
    platform_wait_child(pid_, -1);
  }
  pid_ = -1;
  if (stdin_fd_ >= 0) close(stdin_fd_);
  stdin_fd_ = -1;
  return exit;
}

}  // namespace kovra::test
