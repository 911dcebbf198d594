// kvrsvc /stop under load: it returns only once every process of the instance has ended
// and its shared objects are gone, JOB children started as the stop begins included; and
// a stop whose daemons cannot write what SETs that returned changed says so.
#include <signal.h>
#include <sys/syscall.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "tests/service/svc_fixture.h"

namespace kovra::test {

namespace {

using SvcStopTest = SvcTest;

// Children that commit small transactions, JOBbed by parents as fast as they start (^C
// emptied first).
void define_job_load() {
  EXPECT_EQ(SvcTest::engine_output("K ^C S ^ROUTINE(\"ZZP\",1)=\"ZZP F i=1:1:400 J ^ZZC\" "
                                   "S ^ROUTINE(\"ZZC\",1)=\"ZZC F i=1:1:5 TS  S ^C($J,i)=i TC\" "
                                   "W $V(\"ROU\",\"c\",\"ZZP\"),$V(\"ROU\",\"c\",\"ZZC\")"),
            "00");
}

// Two parents JOBbing children; the stop comes once children have committed, while the
// parents are still starting more. Several rounds: a child started just as the stop began
// is a matter of timing.
TEST_F(SvcStopTest, JobHeavyLoadHasEndedWhenStopReturns) {
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    start();
    define_job_load();
    const pid_t parents[] = {start_program(svc_home() + "kovra", {"-x", "D ^ZZP"}),
                             start_program(svc_home() + "kovra", {"-x", "D ^ZZP"})};
    ASSERT_TRUE(eventually([] { return engine_output("W $D(^C)>0") == "1"; })) << log_text();
    stop();
    for (const pid_t parent : parents) platform_wait_child(parent, kHangMs);
  }
}

// Whether the main thread of `pid` waits in a poll of `count` descriptors.
bool polls(pid_t pid, int count) {
  std::istringstream fields(read_file("/proc/" + std::to_string(pid) + "/syscall"));
  long call = -1;
  std::string set, n;
  fields >> call >> set >> n;
  return (call == SYS_poll || call == SYS_ppoll) && n == "0x" + std::to_string(count);
}

// A JOB child held before it has started (the engine a script that stops itself with
// -job while a file exists) has no liveness lock or job entry yet. The stop asks its
// parent to end; the parent, whose JOB has no answer yet, waits for the child to answer
// or end (a poll of the child's answer and its end alone), and the child, let go then,
// finds the instance stopping and ends before the stop returns.
TEST_F(SvcStopTest, AJobChildStillStartingHasEndedWhenStopReturns) {
  const std::string hold = svc_home() + "hold-job";
  svc_replace_program("kovra", "[ \"$1\" = -job ] && [ -e '" + hold + "' ] && kill -STOP $$\nexec \"$REAL\" \"$@\"");
  start();
  EXPECT_EQ(engine_output("S ^ROUTINE(\"ZZW\",1)=\"ZZW F  H 1\" W $V(\"ROU\",\"c\",\"ZZW\")"), "0");
  write_home_file("hold-job", "");
  const pid_t parent = start_program(svc_home() + "kovra", {"-x", "J ^ZZW"});
  pid_t child = 0;
  ASSERT_TRUE(eventually([&] {
    const std::vector<pid_t> children = children_of(parent);
    child = children.empty() ? 0 : children.front();
    return child > 0 && process_state(child) == 'T';
  }));
  std::filesystem::remove(hold);
  const pid_t stopper = start_program(svc_home() + "kvrsvc", {"/stop"});
  // A stop that returns before the parent waits for its child must have left nothing.
  std::string left_at_return;
  ASSERT_TRUE(eventually([&] {
    if (platform_process_ended(stopper)) {
      left_at_return = svc_describe(svc_instance_processes());
      return true;
    }
    return polls(parent, 2);
  }));
  ASSERT_EQ(kill(child, SIGCONT), 0);
  const ChildExit stopped = platform_wait_child(stopper, kHangMs);
  if (left_at_return.empty()) left_at_return = svc_describe(svc_instance_processes());
  EXPECT_TRUE(stopped.success());
  EXPECT_EQ(left_at_return, "") << "log:\n" << log_text();
  platform_wait_child(parent, kHangMs);
}

// The running daemon of that program.
pid_t daemon_pid(const std::string& program) {
  for (const pid_t pid : svc_instance_processes())
    if (platform_process_name(pid) == program) return pid;
  return 0;
}

struct FrozenDaemon {
  const char* name;
  const char* program;  // frozen (SIGSTOP) before the SETs
  const char* lost;     // what the stop reports lost
};

void PrintTo(const FrozenDaemon& c, std::ostream* os) { *os << c.name; }

class SvcFrozenDaemonStopTest : public SvcTest, public testing::WithParamInterface<FrozenDaemon> {};

// SETs return while a daemon is frozen; the stop cannot write them (the daemon is killed
// at its bound): /stop exits 1 naming what was lost, the log says so too, never "stopped
// OK", and nothing of the instance is left.
TEST_P(SvcFrozenDaemonStopTest, StopReportsWhatWasLost) {
  const FrozenDaemon& c = GetParam();
  start();
  const pid_t daemon = daemon_pid(c.program);
  ASSERT_GT(daemon, 0) << svc_describe(svc_instance_processes());
  ASSERT_EQ(kill(daemon, SIGSTOP), 0);
  EXPECT_EQ(engine_output("F i=1:1:2000 S ^X(i)=i"), "");
  const SvcRun r = svc_command({"/stop"});
  EXPECT_EQ(r.exit.code, 1) << r.out;
  const std::string head = "Kovra server for " + svc_instance() + " has been stopped, but data was lost: ";
  EXPECT_NE(r.out.find(head), std::string::npos) << r.out;
  EXPECT_NE(r.out.find(c.lost), std::string::npos) << r.out;
  const std::string log = log_text();
  EXPECT_NE(log.find("Kovra server for " + svc_instance() + " stopped, but data was lost: "), std::string::npos)
      << log;
  EXPECT_NE(log.find(c.lost), std::string::npos) << log;
  EXPECT_EQ(log.find("stopped OK"), std::string::npos) << log;
  EXPECT_EQ(log.find(" changed blocks of database TEMP"), std::string::npos) << log;
  EXPECT_EQ(svc_describe(svc_instance_processes()), "") << log;
  EXPECT_EQ(svc_shm_objects(), std::vector<std::string>{});
  // The next stop that writes everything says so.
  start();
  stop();
  EXPECT_NE(log_text().find("stopped OK"), std::string::npos) << log_text();
}

INSTANTIATE_TEST_SUITE_P(
    Daemons, SvcFrozenDaemonStopTest,
    testing::Values(
        FrozenDaemon{"WriteDaemon", "kovrawd", " changed blocks of database USER not written to its data files"},
        FrozenDaemon{"JournalDaemon", "kovrajd", " journal records ("}),
    [](const testing::TestParamInfo<FrozenDaemon>& info) { return std::string(info.param.name); });

}  // namespace

}  // namespace kovra::test
