// Runs the test probe program as another process of the test instance.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "platform/process.h"
#include "tests/support/waits.h"

namespace kovra::test {

struct ProbeResult {
  ChildExit exit;
  std::string out;
  std::string err;
};

// Runs the probe to its end (at most `timeout_ms`) and collects what it printed.
ProbeResult run_probe(const std::vector<std::string>& args, int64_t timeout_ms = kHangMs);
// The same for another program of the build (a daemon), by its path.
ProbeResult run_program(const std::string& program, const std::vector<std::string>& args,
                        int64_t timeout_ms = kHangMs);

// Starts another program of the build (a daemon) and leaves it running; a start that
// fails is a test failure and gives -1.
pid_t start_program(const std::string& program, const std::vector<std::string>& args = {});
// Raises the program's stop slot and waits at most `limit_ms` for its end; one that
// has not ended by then is killed (and the result says it did not exit).
ChildExit stop_program(pid_t pid, int stop_slot, int64_t limit_ms);

// A probe left running. start_probe only starts it: the caller waits (wait_for_line) for
// the line that shows the state it needs, most often "ready", before relying on it.
struct RunningProbe {
  pid_t pid = -1;
  int out_fd = -1;
  int in_fd = -1;  // its standard input, when started with one
  ~RunningProbe();
  // Kills it (SIGKILL) and reaps it.
  ChildExit kill_and_wait();
  // Reads its output up to a line equal to `line`; false at end of output or time-out.
  bool wait_for_line(const std::string& line, int64_t timeout_ms = kHangMs);
  // Writes a line to its standard input; false when it has none or the write failed.
  bool send_line(const std::string& line);
};

// `with_input`: its standard input is a pipe the test writes through send_line (and
// closes when the probe is gone), else /dev/null.
void start_probe(RunningProbe& probe, const std::vector<std::string>& args, bool with_input = false);

}  // namespace kovra::test
