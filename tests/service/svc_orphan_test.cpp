// An instance whose service dies (kill -9), with the real kvrsvc, daemons and engines:
// its daemons and sessions end on their own through their safe stop, and the next start
// ends whatever is still left of it before it makes the instance anew. Data set before
// the kill is there after that start.
#include <signal.h>

#include <algorithm>
#include <string>
#include <vector>

#include "platform/process.h"
#include "tests/engine/engine_fixture.h"
#include "tests/service/svc_fixture.h"

namespace kovra::test {
namespace {

// The instance's running process of that program (kvrsvc, kovrawd, ...); 0 when none.
pid_t process_named(const std::string& name) {
  for (const pid_t pid : svc_instance_processes())
    if (platform_process_name(pid) == name) return pid;
  return 0;
}

// Alive and not a zombie.
bool running(pid_t pid) {
  const std::vector<pid_t> pids = svc_instance_processes();
  return std::find(pids.begin(), pids.end(), pid) != pids.end();
}

std::string ended_line(pid_t pid, const std::string& name) {
  return "Process " + std::to_string(pid) + " (" + name + ") of a dead instance of " + svc_instance() + " has ended.\r\n";
}

struct SvcOrphanTest : SvcTest {
  // SIGKILL to the service; it is dead once the instance lock is free.
  static void kill_service() {
    const pid_t service = svc_status().pid;
    ASSERT_GT(service, 0);
    ASSERT_EQ(platform_process_name(service), "kvrsvc");
    ASSERT_EQ(::kill(service, SIGKILL), 0);
    ASSERT_TRUE(eventually([] { return svc_status().state == ServiceState::stopped; }, kHangMs));
  }
};

TEST_F(SvcOrphanTest, DaemonsAndSessionsEndWithTheirServiceAndTheNextStartKeepsTheData) {
  start();
  EXPECT_EQ(engine_output("TSTART  S ^X(1)=42 TCOMMIT  W \"ok\""), "ok");
  // Outside a transaction: durable through the next flush, at the latest the write
  // daemon's final one.
  EXPECT_EQ(engine_output("S ^X(2)=7 W \"ok\""), "ok");
  EngineProcess session({"-std"});
  session.write("W \"up\",!\n");
  ASSERT_TRUE(session.read_until("up")) << session.out;
  std::vector<pid_t> left = svc_instance_processes();
  std::erase(left, svc_status().pid);
  ASSERT_EQ(left.size(), 4u) << "three daemons and the session";

  kill_service();
  EXPECT_TRUE(eventually([&] { return std::none_of(left.begin(), left.end(), running); }, kHangMs))
      << log_text();
  EXPECT_TRUE(session.wait(kHangMs).exited) << "the session ends through its exit path";
  const std::string log = log_text();
  for (const char* daemon : {"write daemon", "journal daemon", "expand daemon"})
    EXPECT_NE(log.find(": The service of " + svc_instance() + " has ended: its " + daemon + " stops.\r\n"),
              std::string::npos)
        << daemon << " in\n"
        << log;

  start();
  EXPECT_EQ(log_text().find("of a dead instance"), std::string::npos) << "nothing was left for the start\n"
                                                                          << log_text();
  EXPECT_EQ(engine_output("W ^X(1),\",\",^X(2)"), "42,7");
  stop();
}

// Stopped processes cannot see their service end: the next start resumes them, they end
// through their safe stop and exit path, and it names each one it ended in the log.
TEST_F(SvcOrphanTest, TheNextStartEndsWhatADeadServiceLeftAndKeepsItsData) {
  start();
  const pid_t write_daemon = process_named("kovrawd");
  ASSERT_GT(write_daemon, 0);
  EngineProcess session({"-std"});
  session.write("W \"up\",!\n");
  ASSERT_TRUE(session.read_until("up")) << session.out;
  ASSERT_EQ(::kill(write_daemon, SIGSTOP), 0);
  // Held only in the shared pool: its write daemon is stopped.
  EXPECT_EQ(engine_output("S ^Y=9 W \"ok\""), "ok");
  ASSERT_EQ(::kill(session.pid(), SIGSTOP), 0);

  kill_service();
  ASSERT_TRUE(running(write_daemon));
  ASSERT_TRUE(running(session.pid()));

  start();
  const std::string log = log_text();
  EXPECT_NE(log.find(ended_line(write_daemon, "kovrawd")), std::string::npos) << log;
  EXPECT_NE(log.find(ended_line(session.pid(), "kovra")), std::string::npos) << log;
  EXPECT_EQ(log.find("has been killed"), std::string::npos) << log;
  EXPECT_FALSE(running(write_daemon));
  EXPECT_FALSE(running(session.pid()));
  EXPECT_EQ(engine_output("W ^Y"), "9") << "written by the final flush of the old write daemon";
  stop();
}

// The write daemon in the middle of a flush that waits for the journal daemon when the
// service dies: it finishes that flush and its final one before it ends.
TEST_F(SvcOrphanTest, AServiceKilledWhileAFlushWaitsLosesNothing) {
  start();
  const pid_t journal_daemon = process_named("kovrajd");
  ASSERT_GT(journal_daemon, 0);
  // A start reports its daemons once they can be found again: stopped at once, the journal
  // daemon is still known to the next start.
  ASSERT_TRUE(platform_process_alive(test_installation().run_dir, journal_daemon));
  ASSERT_EQ(::kill(journal_daemon, SIGSTOP), 0);
  EXPECT_EQ(engine_output("S ^Z=11 W \"ok\""), "ok");
  // The commit asks for a flush, which takes ^Z's page and then waits for the journal.
  EngineProcess commit({"-std"});
  commit.write("TSTART  S ^Z(1)=1 W \"go\",! TCOMMIT  W \"committed\",!\n");
  ASSERT_TRUE(commit.read_until("go")) << commit.out;

  kill_service();
  ASSERT_TRUE(running(journal_daemon));

  start();
  const std::string log = log_text();
  EXPECT_NE(log.find(ended_line(journal_daemon, "kovrajd")), std::string::npos) << log;
  EXPECT_EQ(log.find("has been killed"), std::string::npos) << log;
  const EngineResult session = commit.finish(kHangMs);
  EXPECT_TRUE(session.exit.exited);
  // A commit that was reported is kept; one cut short by the service's end may be undone.
  if (session.out.find("committed") != std::string::npos) {
    EXPECT_EQ(engine_output("W ^Z(1)"), "1");
  }
  EXPECT_EQ(engine_output("W ^Z"), "11");
  stop();
}

}  // namespace
}  // namespace kovra::test
