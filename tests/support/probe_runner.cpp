/*
 * Starts child programs through platform_spawn and reads their output through pipes. run_program
 * does the whole course in one call: spawn, drain, wait, and a kill when the time runs out.
 * start_probe instead hands the pid and the pipe ends to a RunningProbe, whose destructor kills a
 * child still running and closes them. start_program and stop_program handle a child without
 * pipes, which is asked to end through an event slot.
 */
#include "tests/support/probe_runner.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <stdexcept>

#include <gtest/gtest.h>

#include "engine/storage/shared/db_event.h"
#include "platform/clock.h"

namespace kovra::test {

namespace {

struct Pipe {
  int read_end = -1, write_end = -1;
  Pipe() {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");
    read_end = fds[0];
    write_end = fds[1];
  }
};

pid_t spawn_program(const std::string& program, const std::vector<std::string>& args, int out_fd, int err_fd,
                    int in_fd = -1) {
  SpawnRequest request;
  request.program = program;
  request.args = args;
  request.stdin_fd = in_fd;
  request.stdout_fd = out_fd;
  request.stderr_fd = err_fd;
  std::string error;
  const pid_t pid = platform_spawn(request, error);
  if (pid < 0) throw std::runtime_error(error);
  return pid;
}

// Drains both pipes until each reaches its end or the deadline passes.
void drain(int out_fd, int err_fd, std::string& out, std::string& err, int64_t deadline) {
  pollfd fds[2] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}};
  std::string* sinks[2] = {&out, &err};
  int open_count = 2;
  while (open_count > 0) {
    const int64_t left = deadline - platform_monotonic_ms();
    if (left <= 0 || poll(fds, 2, int(left)) <= 0) return;
    for (int i = 0; i < 2; ++i) {
      // A pipe whose writer is gone may report POLLHUP without POLLIN, so any event leads to a
      // read, which then returns 0 at the end.
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buf[4096];
      const ssize_t n = read(fds[i].fd, buf, sizeof buf);
      if (n <= 0) {
        // poll skips a negative descriptor, so a finished pipe no longer wakes the loop while the
        // other is still read.
        fds[i].fd = -1;
        --open_count;
      } else {
        sinks[i]->append(buf, size_t(n));
      }
    }
  }
}

}  // namespace

ProbeResult run_probe(const std::vector<std::string>& args, int64_t timeout_ms) {
  return run_program(KOVRA_PROBE_PATH, args, timeout_ms);
}

ProbeResult run_program(const std::string& program, const std::vector<std::string>& args, int64_t timeout_ms) {
  Pipe out, err;
  const pid_t pid = spawn_program(program, args, out.write_end, err.write_end);
  // While the parent holds a write end, the pipe cannot reach its end, and drain would run to the
  // deadline even after the child is gone.
  close(out.write_end);
  close(err.write_end);
  ProbeResult result;
  const int64_t deadline = platform_monotonic_ms() + timeout_ms;
  drain(out.read_end, err.read_end, result.out, result.err, deadline);
  close(out.read_end);
  close(err.read_end);
  // Waiting comes after draining, since a child blocked on a full pipe could not end. If draining
  // overran the deadline by 200 ms, max turns -200 into 0; -1 is what the waits after a kill pass.
  result.exit = platform_wait_child(pid, std::max<int64_t>(0, deadline - platform_monotonic_ms()));
  if (!result.exit.exited) {
    platform_kill(pid);
    // This wait only reaps: its result is dropped, so result.exit still says the program did not
    // exit in time.
    platform_wait_child(pid, -1);
  }
  return result;
}

void start_probe(RunningProbe& probe, const std::vector<std::string>& args, bool with_input) {
  Pipe out;
  if (!with_input) {
    probe.pid = spawn_program(KOVRA_PROBE_PATH, args, out.write_end, STDERR_FILENO);
  } else {
    Pipe in;
    probe.pid = spawn_program(KOVRA_PROBE_PATH, args, out.write_end, STDERR_FILENO, in.read_end);
    close(in.read_end);
    probe.in_fd = in.write_end;
  }
  close(out.write_end);
  probe.out_fd = out.read_end;
}

bool RunningProbe::wait_for_line(const std::string& line, int64_t timeout_ms) {
  const int64_t deadline = platform_monotonic_ms() + timeout_ms;
  std::string current;
  for (;;) {
    const int64_t left = deadline - platform_monotonic_ms();
    pollfd p{out_fd, POLLIN, 0};
    if (left <= 0 || poll(&p, 1, int(left)) <= 0) return false;
    char c;
    // One byte at a time, so nothing after the matching newline is consumed and the next call goes
    // on from there.
    if (read(out_fd, &c, 1) != 1) return false;
    if (c != '\n') {
      current += c;
      continue;
    }
    if (current == line) return true;
    current.clear();
  }
}

bool RunningProbe::send_line(const std::string& line) {
  const std::string text = line + "\n";
  return in_fd >= 0 && write(in_fd, text.data(), text.size()) == ssize_t(text.size());
}

ChildExit RunningProbe::kill_and_wait() {
  platform_kill(pid);
  ChildExit exit = platform_wait_child(pid, -1);
  // Keeps the destructor from killing again: once reaped, the number may belong to another
  // process.
  pid = -1;
  return exit;
}

RunningProbe::~RunningProbe() {
  if (pid > 0) kill_and_wait();
  if (out_fd >= 0) close(out_fd);
  if (in_fd >= 0) close(in_fd);
}

pid_t start_program(const std::string& program, const std::vector<std::string>& args) {
  SpawnRequest request;
  request.program = program;
  request.args = args;
  std::string error;
  const pid_t pid = platform_spawn(request, error);
  EXPECT_GT(pid, 0) << program << ": " << error;
  return pid > 0 ? pid : -1;
}

ChildExit stop_program(pid_t pid, int stop_slot, int64_t limit_ms) {
  rt_event_raise(stop_slot);
  const ChildExit exit = platform_wait_child(pid, limit_ms);
  if (!exit.exited) {
    platform_kill(pid);
    platform_wait_child(pid, -1);
  }
  return exit;
}

}  // namespace kovra::test
