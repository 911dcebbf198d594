#include "platform/process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <set>
#include <sstream>

#include "platform/clock.h"
#include "platform/pipes.h"
#include "tests/support/probe_runner.h"
#include "tests/support/test_installation.h"

namespace kovra {
namespace {

std::set<int> fd_numbers(const std::string& listing) {
  std::set<int> fds;
  std::istringstream in(listing);
  for (int fd; in >> fd;) fds.insert(fd);
  return fds;
}

TEST(Spawn, ChildGetsOnlyTheDescriptorsItIsGiven) {
  // One descriptor that is not close-on-exec, as a careless library might leave.
  const int leaked = open("/dev/null", O_RDONLY);
  const int given = open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(leaked, 0);
  ASSERT_GE(given, 0);

  int out[2];
  ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
  SpawnRequest request;
  request.program = KOVRA_PROBE_PATH;
  request.args = {"list-fds"};
  request.stdout_fd = out[1];
  request.pass_fds = {{given, 7}};
  std::string error;
  const pid_t pid = platform_spawn(request, error);
  ASSERT_GT(pid, 0) << error;
  close(out[1]);
  std::string listing;
  char buf[256];
  for (ssize_t n; (n = read(out[0], buf, sizeof buf)) > 0;) listing.append(buf, size_t(n));
  close(out[0]);
  EXPECT_TRUE(platform_wait_child(pid, test::kHangMs).success());
  EXPECT_EQ(fd_numbers(listing), (std::set<int>{0, 1, 2, 7}));
  close(leaked);
  close(given);
}

// A JOB child: the stream pipe on 0, nothing on 1, the answer pipe on 2 and a socket on
// 3, and no other descriptor of the parent, however many it holds.
TEST(Spawn, JobChildGetsItsPipesAndSocketAsExactlyDescriptorsZeroToThree) {
  PipeEnds stream, answer;
  ASSERT_TRUE(platform_pipe_open(stream, PipeSide::write));
  ASSERT_TRUE(platform_pipe_open(answer, PipeSide::read));
  int sockets[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sockets), 0);
  const int leaked = open("/dev/null", O_RDONLY);
  ASSERT_GE(leaked, 0);

  SpawnRequest request;
  request.program = KOVRA_PROBE_PATH;
  request.args = {"list-fds", "2"};
  request.stdin_fd = stream.read_fd;
  request.stderr_fd = answer.write_fd;
  request.pass_fds = {{sockets[0], 3}};
  std::string error;
  const pid_t pid = platform_spawn(request, error);
  ASSERT_GT(pid, 0) << error;
  platform_fd_close(stream.read_fd);
  platform_fd_close(answer.write_fd);
  EXPECT_TRUE(platform_wait_child(pid, test::kHangMs).success());
  std::string listing;
  char buf[256];
  std::size_t got = 0;
  while (platform_pipe_read(answer.read_fd, buf, sizeof buf, got) == PipeIo::done) listing.append(buf, got);
  EXPECT_EQ(fd_numbers(listing), (std::set<int>{0, 1, 2, 3})) << listing;
  for (int* fd : {&stream.write_fd, &answer.read_fd, &sockets[0], &sockets[1]}) platform_fd_close(*fd);
  close(leaked);
}

TEST(Spawn, ExitCodesAndSignalsAreReported) {
  struct Case {
    std::vector<std::string> args;
    bool success;
    bool signaled;
    int code;
  };
  const Case cases[] = {
      {{"exit", "0"}, true, false, 0},
      {{"exit", "3"}, false, false, 3},
      {{"kill-self", std::to_string(SIGKILL)}, false, true, SIGKILL},
      {{"kill-self", std::to_string(SIGTERM)}, false, true, SIGTERM},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0] + " " + c.args[1]);
    const test::ProbeResult r = test::run_probe(c.args);
    EXPECT_TRUE(r.exit.exited);
    EXPECT_EQ(r.exit.success(), c.success);
    EXPECT_EQ(r.exit.signaled, c.signaled);
    EXPECT_EQ(r.exit.code, c.code);
  }
}

TEST(Spawn, RefusesARelativeProgramAndTimesOutOnARunningChild) {
  SpawnRequest relative;
  relative.program = "kovra_probe";
  std::string error;
  EXPECT_EQ(platform_spawn(relative, error), -1);
  EXPECT_NE(error.find("not absolute"), std::string::npos);

  test::RunningProbe probe;
  test::start_probe(probe, {"hold-liveness"});
  ASSERT_TRUE(probe.wait_for_line("ready"));
  const int64_t start = platform_monotonic_ms();
  EXPECT_FALSE(platform_wait_child(probe.pid, 200).exited);
  EXPECT_GE(platform_monotonic_ms() - start, 190);
  EXPECT_TRUE(probe.kill_and_wait().signaled);
}

// The process id is kept after the first question: a forked child gets its own, also
// when the parent asked before the fork.
TEST(ProcessId, IsTheProcesssOwnAndAForkedChildsOwn) {
  ASSERT_EQ(platform_process_id(), getpid());
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) _exit(platform_process_id() == getpid() && platform_process_id() != getppid() ? 0 : 1);
  const ChildExit exit = platform_wait_child(child, -1);
  EXPECT_TRUE(exit.exited && exit.success()) << "the child answered with its parent's id";
  EXPECT_EQ(platform_process_id(), getpid());
}

TEST(Liveness, KilledProcessIsDeadBeforeItIsReaped) {
  const std::string& run = test::test_installation().run_dir;
  test::RunningProbe probe;
  test::start_probe(probe, {"hold-liveness"});
  ASSERT_TRUE(probe.wait_for_line("ready"));
  const pid_t pid = probe.pid;
  EXPECT_TRUE(platform_process_alive(run, pid));

  kill(pid, SIGKILL);
  // Not reaped: the process is a zombie whose pid still exists.
  EXPECT_TRUE(platform_poll_wait(5000, 5, [&] { return !platform_process_alive(run, pid); }, nullptr));
  EXPECT_EQ(kill(pid, 0), 0) << "the zombie is still there, and kill(pid, 0) would call it alive";
  probe.kill_and_wait();
  platform_liveness_forget(run, pid);
  EXPECT_FALSE(platform_process_alive(run, pid));
  EXPECT_FALSE(platform_process_alive(run, 999999999)) << "a process that never held the lock";
}

// A forked child that takes its liveness lock holds its own, also when its parent held
// one before the fork (the child inherits the parent's descriptor, which names the
// parent); a process that forgot its own at the end of a run takes it anew on its next.
TEST(Liveness, AForkedChildHoldsItsOwnAndAForgottenOneIsTakenAnew) {
  const std::string& run = test::test_installation().run_dir;
  ASSERT_TRUE(platform_liveness_hold(run));
  ASSERT_TRUE(platform_process_alive(run, getpid()));
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    const char held = platform_liveness_hold(run) ? 1 : 0;
    if (write(ready[1], &held, 1) != 1) _exit(1);
    for (;;) pause();
  }
  close(ready[1]);
  char held = 0;
  EXPECT_EQ(read(ready[0], &held, 1), 1);
  close(ready[0]);
  EXPECT_EQ(held, 1);
  EXPECT_TRUE(platform_process_alive(run, child)) << "the child took its parent's lock for its own";
  EXPECT_TRUE(platform_process_alive(run, getpid()));
  kill(child, SIGKILL);
  EXPECT_TRUE(platform_wait_child(child, -1).signaled);
  platform_liveness_forget(run, child);

  platform_liveness_forget(run, getpid());
  EXPECT_FALSE(platform_process_alive(run, getpid()));
  EXPECT_TRUE(platform_liveness_hold(run));
  EXPECT_TRUE(platform_process_alive(run, getpid())) << "the hold after the forget took no lock";
  platform_liveness_forget(run, getpid());
}

// A process known by its id alone (no liveness lock) has ended once it is a zombie or
// gone; one that runs, even stopped, and this process have not.
TEST(Liveness, AProcessKnownByItsIdAloneHasEndedOnceItIsAZombie) {
  EXPECT_FALSE(platform_process_ended(getpid()));
  EXPECT_FALSE(platform_process_ended(0)) << "no process id";
  EXPECT_FALSE(platform_process_ended(1)) << "another user's process runs";
  test::RunningProbe probe;
  test::start_probe(probe, {"hold-liveness"});
  ASSERT_TRUE(probe.wait_for_line("ready"));
  const pid_t pid = probe.pid;
  EXPECT_FALSE(platform_process_ended(pid));
  ASSERT_EQ(kill(pid, SIGSTOP), 0);
  EXPECT_FALSE(platform_process_ended(pid)) << "stopped";
  ASSERT_EQ(kill(pid, SIGKILL), 0);
  EXPECT_TRUE(test::eventually([&] { return platform_process_ended(pid); })) << "a zombie";
  probe.kill_and_wait();
  EXPECT_TRUE(platform_process_ended(pid)) << "reaped";
}

}  // namespace
}  // namespace kovra
