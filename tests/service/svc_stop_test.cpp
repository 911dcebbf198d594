// kvrsvc /stop under load: it returns only once every process of the instance has ended
// and its shared objects are gone, JOB children started as the stop begins included; and
// a stop whose daemons cannot write what SETs that returned changed says so.
#include <signal.h>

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
