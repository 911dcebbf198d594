// Control events between processes: a probe registers in the instance's job table and
// loops through safe points while this process freezes, resumes and terminates it,
// holds the start block against it, and clears up after it when it was killed.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <functional>
#include <string>

#include "engine/storage/shared/db_job.h"
#include "engine/runtime/process/rt_proc.h"
#include "engine/storage/shared/db_job_table.h"
#include "platform/clock.h"
#include "tests/support/probe_runner.h"
#include "tests/support/test_storage_instance.h"

namespace kovra {
namespace {

using test::RunningProbe;

bool exists(const std::string& path) {
  struct stat status {};
  return stat(path.c_str(), &status) == 0;
}

std::string control_socket(pid_t pid) { return rt_proc_run_path("ctl." + std::to_string(pid)); }
std::string liveness_file(pid_t pid) { return rt_proc_run_path("proc." + std::to_string(pid)); }

// How many times the probe printed `line` within the window (less when its output ends).
int count_lines(const RunningProbe& probe, const std::string& line, int64_t window_ms) {
  const int64_t deadline = platform_monotonic_ms() + window_ms;
  std::string current;
  int count = 0;
  for (int64_t left = window_ms; left > 0; left = deadline - platform_monotonic_ms()) {
    pollfd p{probe.out_fd, POLLIN, 0};
    if (poll(&p, 1, int(left)) <= 0) break;
    char c;
    if (read(probe.out_fd, &c, 1) != 1) break;
    if (c != '\n') {
      current += c;
      continue;
    }
    if (current == line) ++count;
    current.clear();
  }
  return count;
}

struct ProcProbeTest : testing::Test {
  void SetUp() override { rt_job_table_open(); }
  void TearDown() override { rt_job_table_close(); }

  // A probe looping through safe points every 10 ms, registered and listening.
  void start_loop(RunningProbe& probe) {
    test::start_probe(probe, {"proc-loop", "10"});
    ASSERT_TRUE(probe.wait_for_line("registered=" + std::to_string(probe.pid)));
    ASSERT_TRUE(probe.wait_for_line("ready"));
    ASSERT_TRUE(probe.wait_for_line("tick"));
  }

  // The probe takes the termination and ends by itself through its exit path, which
  // removes its job table entry.
  static void expect_ended_by_itself(RunningProbe& probe) {
    const pid_t pid = probe.pid;
    EXPECT_TRUE(probe.wait_for_line("terminated"));
    const ChildExit exit = platform_wait_child(pid, test::kHangMs);
    EXPECT_TRUE(exit.success()) << "exited " << exit.exited << " code " << exit.code;
    if (exit.exited) probe.pid = -1;
    EXPECT_EQ(rt_job_exists(pid), 0);
  }

  // The loop stops printing: a quiet window comes, however long the freeze takes to
  // reach a loaded probe (a loop printing every 10 ms is never quiet for 500 ms).
  static void expect_parked(const RunningProbe& probe) {
    EXPECT_TRUE(test::eventually([&] { return count_lines(probe, "tick", 500) == 0; })) << "the frozen loop went on";
  }

  test::TestStorageInstance instance;
};

TEST_F(ProcProbeTest, FreezeStopsTheLoopAndResumeLetsItGoOn) {
  const struct {
    const char* how;
    std::function<void(pid_t)> freeze, resume;
  } cases[] = {
      {"its own events", [](pid_t p) { rt_proc_signal(p, ctl_freeze); },
       [](pid_t p) { rt_proc_signal(p, ctl_resume); }},
      {"every other job", [](pid_t) { rt_job_freeze_all(); }, [](pid_t) { rt_job_resume_all(); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.how);
    RunningProbe probe;
    start_loop(probe);
    c.freeze(probe.pid);
    expect_parked(probe);
    c.resume(probe.pid);
    EXPECT_TRUE(probe.wait_for_line("tick")) << "no resume";
    EXPECT_TRUE(probe.wait_for_line("tick")) << "the loop goes on";

    rt_job_terminate(probe.pid);
    expect_ended_by_itself(probe);
  }
}

TEST_F(ProcProbeTest, TerminateWhileFrozenEndsWithoutResume) {
  RunningProbe probe;
  start_loop(probe);
  const pid_t pid = probe.pid;
  rt_proc_signal(pid, ctl_freeze);
  expect_parked(probe);

  rt_job_terminate(pid);
  expect_ended_by_itself(probe);
  EXPECT_FALSE(exists(control_socket(pid))) << "and the control socket";
}

TEST_F(ProcProbeTest, SignalsThatEndAProcessGoThroughItsExitPath) {
  for (const int signal : {SIGTERM, SIGHUP}) {
    SCOPED_TRACE(signal);
    RunningProbe probe;
    start_loop(probe);
    const pid_t pid = probe.pid;
    ASSERT_EQ(rt_job_exists(pid), 1);
    ASSERT_EQ(kill(pid, signal), 0);
    expect_ended_by_itself(probe);
  }
}

TEST_F(ProcProbeTest, RegistrationWaitsWhileTheStartIsBlocked) {
  rt_job_block_start();
  RunningProbe first, second;
  test::start_probe(first, {"proc-register"});
  test::start_probe(second, {"proc-register"});
  ASSERT_TRUE(first.wait_for_line("waiting"));
  ASSERT_TRUE(second.wait_for_line("waiting"));
  EXPECT_EQ(count_lines(first, "registered=" + std::to_string(first.pid), 500), 0) << "went past the block";
  EXPECT_EQ(rt_job_exists(first.pid), 0);
  EXPECT_EQ(rt_job_exists(second.pid), 0);

  rt_job_unblock_start();
  EXPECT_TRUE(first.wait_for_line("registered=" + std::to_string(first.pid)));
  EXPECT_TRUE(second.wait_for_line("registered=" + std::to_string(second.pid)));
  for (RunningProbe* probe : {&first, &second}) {
    EXPECT_TRUE(platform_wait_child(probe->pid, test::kHangMs).success());
    probe->pid = -1;
  }
  EXPECT_EQ(rt_job_count(), 0) << "both left through their exit path";
}

TEST_F(ProcProbeTest, ClearOfADeadProcessRemovesWhatItLeft) {
  RunningProbe probe;
  start_loop(probe);
  const pid_t pid = probe.pid;
  ASSERT_TRUE(exists(control_socket(pid)));
  ASSERT_TRUE(exists(liveness_file(pid)));

  rt_proc_clear_dead(pid);
  EXPECT_TRUE(exists(control_socket(pid))) << "a live process keeps its socket";
  EXPECT_TRUE(exists(liveness_file(pid)));

  probe.kill_and_wait();
  EXPECT_TRUE(exists(control_socket(pid))) << "a killed process has no exit path";
  EXPECT_EQ(rt_job_exists(pid), 1);
  rt_proc_signal(pid, ctl_terminate);  // a socket nobody reads: nothing happens
  rt_proc_clear_dead(pid);
  EXPECT_FALSE(exists(control_socket(pid)));
  EXPECT_FALSE(exists(liveness_file(pid)));
}

}  // namespace
}  // namespace kovra
