// The event socket's listener and guards, and the termination of the engines at a stop,
// run in the test process; the engines are the real `kovra` program against a test
// instance another process holds, and the clean-up runs are real `kovra -clear` runs.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "engine/runtime/process/rt_event_pipe.h"
#include "engine/storage/shared/db_job.h"
#include "platform/clock.h"
#include "platform/unix_socket.h"
#include "service/svc_events.h"
#include "service/svc_state.h"
#include "tests/engine/engine_fixture.h"
#include "tests/service/guarded_engine_fixture.h"
#include "tests/service/svc_fixture.h"
#include "tests/support/probe_runner.h"

namespace kovra::test {
namespace {

std::string guard_line(pid_t pid) { return ": Run guard process for " + std::to_string(pid) + ".\r\n"; }

bool guarded(pid_t pid) {
  const std::vector<int32_t> pids = svc_events_guarded();
  return std::count(pids.begin(), pids.end(), pid) == 1;
}

bool logged(const std::string& part) { return log_text().find(part) != std::string::npos; }

struct EventsTest : GuardedEngineTest {

  // A session waiting for its input, registered with the listener and in the job table.
  static std::unique_ptr<EngineProcess> session() {
    auto engine = std::make_unique<EngineProcess>(std::vector<std::string>{"-std"});
    const pid_t pid = engine->pid();
    EXPECT_TRUE(eventually([&] { return guarded(pid) && rt_job_exists(pid) == 1; })) << "not guarded: " << pid;
    return engine;
  }

  // A client of the event socket made by the test itself.
  struct RawClient {
    int fd = platform_stream_connect(test_installation().run_dir + "/events");
    ~RawClient() { platform_socket_close(fd); }
    void send(int32_t command, int32_t value) const {
      const EventPipeMessage message{command, value};
      EXPECT_TRUE(platform_stream_send_all(fd, &message, sizeof message));
    }
    // The answer; command 0 when the listener closed the connection without one.
    EventPipeMessage answer() const {
      EventPipeMessage message{};
      if (platform_stream_recv_all(fd, &message, sizeof message, 10000) != sizeof message) return {};
      return message;
    }
  };
};

// A JOB child registers with the listener like every session, so a child killed with
// SIGKILL is cleaned up after by a -clear run.
TEST_F(EventsTest, AKilledJobChildIsCleared) {
  ASSERT_EQ(x_output("S ^ROUTINE(\"JW\",1)=\"JW F  H .05\" W $V(\"ROU\",\"c\",\"JW\")"), "0");
  auto parent = session();
  parent->write("J ^JW W $ZCHILD,\"|\",!\n");
  ASSERT_TRUE(parent->read_until("|")) << parent->out;
  const pid_t child = pid_t(std::atol(parent->out.c_str()));
  ASSERT_GT(child, 0) << parent->out;
  EXPECT_TRUE(eventually([&] { return guarded(child) && rt_job_exists(child) == 1; })) << "not guarded: " << child;
  ASSERT_EQ(::kill(child, SIGKILL), 0);
  EXPECT_TRUE(eventually([&] { return logged(guard_line(child)) && rt_job_exists(child) == 0; }))
      << "log:\n" << log_text();
}

TEST_F(EventsTest, AKilledEngineIsClearedAndOneThatHaltsIsNot) {
  auto killed = session();
  auto halting = session();
  const pid_t dead = killed->pid();
  const pid_t ended = halting->pid();

  killed->write("S ^G=1\n");
  ASSERT_TRUE(eventually([] { return x_output("W $G(^G)") == "1"; }));
  ASSERT_EQ(::kill(dead, SIGKILL), 0);
  EXPECT_TRUE(eventually([&] { return logged(guard_line(dead)) && rt_job_exists(dead) == 0; }))
      << "log:\n" << log_text();
  EXPECT_FALSE(guarded(dead));

  halting->write("HALT\n");
  EXPECT_TRUE(halting->wait().success());
  EXPECT_TRUE(eventually([&] { return !guarded(ended); }));
  platform_sleep_ms(500);  // a guard would have seen the end by now
  const std::string log = log_text();
  EXPECT_EQ(log.find(guard_line(ended)), std::string::npos) << log;
  EXPECT_EQ(log.find("Clean-up process for"), std::string::npos) << "the clean-up run succeeded:\n" << log;
}

// Each of these drops the client that sent it, without an answer; the listener goes on
// guarding the engine it has and registering new ones.
TEST_F(EventsTest, AClientSendingAWrongMessageIsDroppedAlone) {
  auto engine = session();
  const pid_t pid = engine->pid();
  const int32_t me = int32_t(getpid());
  const std::string refused = "Event socket: registration of process ";
  const std::string sender = " refused, the sender is process " + std::to_string(me) + ".";
  const struct Case {
    const char* what;
    int32_t command, value;
    std::string expected;
  } cases[] = {
      {"unknown command", 7, 0, "Event socket: unknown command 7, client dropped."},
      {"an answer sent to the service", pipe_registered, me, "Event socket: unknown command 2, client dropped."},
      {"an exit code before registering", pipe_exit_code, 0, "Event socket: unknown command 3, client dropped."},
      {"another process's pid", pipe_register, int32_t(pid), refused + std::to_string(pid) + sender},
      {"pid 0", pipe_register, 0, refused + "0" + sender},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const RawClient client;
    ASSERT_GE(client.fd, 0);
    client.send(c.command, c.value);
    EXPECT_EQ(client.answer().command, 0) << "dropped without an answer";
    EXPECT_TRUE(logged(c.expected)) << log_text();
    EXPECT_TRUE(guarded(pid)) << "the engine is still guarded";
  }
  EXPECT_EQ(svc_events_guarded(), std::vector<int32_t>{pid}) << "no refused message registered anything";

  // A sound registration from the same process still works, and its clean end leaves no guard.
  {
    const RawClient client;
    client.send(pipe_register, me);
    const EventPipeMessage answer = client.answer();
    EXPECT_EQ(answer.command, pipe_registered);
    EXPECT_EQ(answer.value, me);
    EXPECT_TRUE(eventually([&] { return guarded(me); }));
    client.send(pipe_exit_code, 0);
    EXPECT_TRUE(eventually([&] { return !guarded(me); }));
  }

  ASSERT_EQ(::kill(pid, SIGKILL), 0);
  EXPECT_TRUE(eventually([&] { return logged(guard_line(pid)) && rt_job_exists(pid) == 0; })) << log_text();
  EXPECT_FALSE(logged(guard_line(me)));
}

// The exit report decides: code 0 needs no clean-up; another code, or a connection that
// ends without a code, gets one, but only once the process is gone.
TEST_F(EventsTest, TheExitReportDecidesTheCleanUpWhichWaitsForTheProcessToEnd) {
  const struct Case {
    const char* code;
    bool cleared;
  } cases[] = {{"0", false}, {"5", true}, {"none", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    RunningProbe probe;
    start_probe(probe, {"event-pipe-exit", c.code, "1000"});
    ASSERT_TRUE(probe.wait_for_line("answer=2"));
    ASSERT_TRUE(probe.wait_for_line("reported"));
    platform_sleep_ms(500);
    EXPECT_FALSE(logged(guard_line(probe.pid))) << "the process still lives";
    const pid_t pid = probe.pid;
    EXPECT_TRUE(platform_wait_child(pid, kHangMs).success());
    probe.pid = -1;
    if (c.cleared) {
      EXPECT_TRUE(eventually([&] { return logged(guard_line(pid)); })) << log_text();
    } else {
      platform_sleep_ms(500);
      EXPECT_FALSE(logged(guard_line(pid))) << log_text();
    }
  }
}

TEST_F(EventsTest, TerminateEndsEveryEngineAndKillsAndClearsOnesThatDoNotListen) {
  auto willing = session();
  auto stopped = session();
  EngineProcess loop({"-x", "F  S ^L=$G(^L)+1"});  // in the job table, never reading input
  ASSERT_TRUE(eventually([&] { return rt_job_exists(loop.pid()) == 1; }));
  ASSERT_EQ(::kill(stopped->pid(), SIGSTOP), 0);
  const pid_t willing_pid = willing->pid(), stopped_pid = stopped->pid(), loop_pid = loop.pid();

  // As at a stop of the service: the stop signal first, which ends the listener.
  svc_stop_signal().raise();
  svc_engines_terminate(4000);

  EXPECT_TRUE(willing->wait(0).success()) << "ended through its exit path";
  EXPECT_TRUE(loop.wait(0).success());
  const ChildExit killed = stopped->wait(0);
  EXPECT_TRUE(killed.exited && killed.signaled && killed.code == SIGKILL);
  for (const pid_t pid : {willing_pid, stopped_pid, loop_pid}) EXPECT_EQ(rt_job_exists(pid), 0) << pid;
  EXPECT_EQ(rt_job_count(), 0);
  const std::string log = log_text();
  EXPECT_NE(log.find(guard_line(stopped_pid)), std::string::npos) << log;
  EXPECT_EQ(log.find(guard_line(willing_pid)), std::string::npos) << log;
  EXPECT_EQ(log.find(guard_line(loop_pid)), std::string::npos) << log;
}

// The stop signal ends the listener: an engine that starts during the stop finds nobody
// to connect to, so it cannot wait for an answer that never comes.
TEST_F(EventsTest, TheStopSignalEndsTheListenerAtOnce) {
  svc_stop_signal().raise();
  EXPECT_TRUE(eventually([] {
    const int fd = platform_stream_connect(test_installation().run_dir + "/events");
    platform_socket_close(fd);
    return fd < 0;
  }));
  EXPECT_EQ(x_output("W 1"), "1");
}

}  // namespace
}  // namespace kovra::test
