// The daemon supervisors, run in the test process against a test instance another process
// holds, with the real daemons linked into the test's installation folder.
#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "engine/storage/shared/db_event.h"
#include "platform/clock.h"
#include "service/svc_supervise.h"
#include "tests/service/svc_fixture.h"
#include "tests/support/instance_holder.h"
#include "tests/support/test_storage_instance.h"
#include "tests/support/text.h"

namespace kovra::test {
namespace {

struct Daemon {
  SupervisedDaemon which;
  const char* program;
  int stop_slot;
  const char* restart_line;
};

constexpr Daemon kDaemons[] = {
    {sd_write, "kovrawd", ev_wd_stop, "Restart write daemon."},
    {sd_expand, "kovraed", ev_ed_stop, "Restart expand daemon."},
    {sd_journal, "kovrajd", ev_jd_exit, "Restart journal daemon."},
};

// The arguments a process was started with, its program path first.
std::vector<std::string> command_line(pid_t pid) {
  const std::string bytes = read_file("/proc/" + std::to_string(pid) + "/cmdline");
  std::vector<std::string> words;
  std::string::size_type at = 0;
  for (std::string::size_type end; (end = bytes.find('\0', at)) != std::string::npos; at = end + 1)
    words.push_back(bytes.substr(at, end - at));
  return words;
}

// Gone and reaped: a zombie would still have its /proc entry.
bool process_gone(pid_t pid) { return !std::filesystem::exists("/proc/" + std::to_string(pid)); }

struct SuperviseTest : testing::Test {
  void SetUp() override {
    svc_install_programs();
    holder = std::make_unique<InstanceHolder>();
    attached = std::make_unique<AttachedInstance>();
    ASSERT_TRUE(attached->ok());
  }
  void TearDown() override {
    svc_supervisors_stop(5000);
    attached.reset();
    holder.reset();
  }
  // The processes of this installation other than the instance holder: the daemons.
  std::vector<pid_t> daemons_running() const {
    std::vector<pid_t> pids = svc_instance_processes();
    std::erase(pids, holder->pid());
    return pids;
  }

  std::unique_ptr<InstanceHolder> holder;
  std::unique_ptr<AttachedInstance> attached;
};

TEST_F(SuperviseTest, AKilledDaemonIsRestartedWithPriorAndTheLogLine) {
  ASSERT_TRUE(svc_supervisors_start(kHangMs)) << log_text();
  for (const Daemon& d : kDaemons) {
    SCOPED_TRACE(d.program);
    const pid_t first = svc_supervised_pid(d.which);
    ASSERT_GT(first, 0);
    const std::vector<std::string> started = command_line(first);
    ASSERT_FALSE(started.empty());
    EXPECT_EQ(std::filesystem::path(started[0]).filename(), d.program) << "started from the installation folder";
    EXPECT_EQ(started.size() > 1 && started[1] == "-init", d.which == sd_write) << "only the write daemon gets -init";

    ASSERT_EQ(::kill(first, SIGKILL), 0);
    ASSERT_TRUE(eventually([&] {
      const pid_t now = svc_supervised_pid(d.which);
      return now != 0 && now != first;
    }));
    const pid_t second = svc_supervised_pid(d.which);
    // The write daemon had finished its replay: the restart is an ordinary "-prior" one.
    // Its command line is there once the new process has run exec; a look before that
    // reads the supervisor's or nothing. A restart that failed in its turn is gone.
    const std::vector<std::string> expected = {started[0], "-prior", std::to_string(first)};
    std::vector<std::string> restarted;
    ASSERT_TRUE(eventually([&] {
      restarted = command_line(second);
      return restarted == expected || process_gone(second);
    }));
    EXPECT_EQ(restarted, expected) << log_text();
    EXPECT_EQ(count_of(log_text(), std::string(": ") + d.restart_line + "\r\n"), 1) << log_text();
    EXPECT_TRUE(eventually([&] { return process_gone(first); })) << "the killed run is reaped";
  }
}

TEST_F(SuperviseTest, ADaemonThatExitsZeroIsNotRestarted) {
  ASSERT_TRUE(svc_supervisors_start(kHangMs)) << log_text();
  for (const Daemon& d : kDaemons) {
    SCOPED_TRACE(d.program);
    const pid_t pid = svc_supervised_pid(d.which);
    ASSERT_GT(pid, 0);
    rt_event_raise(d.stop_slot);
    ASSERT_TRUE(eventually([&] { return svc_supervised_pid(d.which) == 0 && process_gone(pid); }));
  }
  platform_sleep_ms(1000);  // well past the first pause of a restart
  for (const Daemon& d : kDaemons) EXPECT_EQ(svc_supervised_pid(d.which), 0) << d.program;
  EXPECT_EQ(daemons_running(), std::vector<pid_t>{});
  EXPECT_EQ(log_text().find("Restart"), std::string::npos) << log_text();
}

TEST_F(SuperviseTest, TheStopEndsEveryDaemonAndKillsOneThatDoesNotAnswerAtItsBound) {
  ASSERT_TRUE(svc_supervisors_start(kHangMs)) << log_text();
  std::vector<pid_t> pids;
  for (const Daemon& d : kDaemons) pids.push_back(svc_supervised_pid(d.which));
  // A stopped process cannot see its stop slot: only the kill ends it.
  ASSERT_EQ(::kill(svc_supervised_pid(sd_expand), SIGSTOP), 0);
  const int64_t begin = platform_monotonic_ms();
  svc_supervisors_stop(3000);
  const int64_t took = platform_monotonic_ms() - begin;
  EXPECT_GE(took, 2500) << "the expand daemon was given its time";
  for (const pid_t pid : pids) EXPECT_TRUE(process_gone(pid)) << pid;
  for (const Daemon& d : kDaemons) EXPECT_EQ(svc_supervised_pid(d.which), 0);
  EXPECT_EQ(log_text().find("Restart"), std::string::npos) << "nothing is restarted at the stop";
}

// A write daemon that fails before its replay is done: every run keeps -init, each
// restart names the run before it, and the pauses between them grow. Runs start at about
// 0, 100, 300, 700, 1500 and 3100 ms; the bound leaves room for four of them however
// slowly a loaded machine starts each run.
TEST_F(SuperviseTest, AWriteDaemonFailingBeforeItsReplayKeepsInitAndPausesLongerEachTime) {
  svc_replace_program("kovrawd", "echo \"$(date +%s%N) $$ $*\" >> \"$KOVRA_HOME/wd-runs\"\nexit 1");
  EXPECT_FALSE(svc_supervisors_start(5000));
  const std::string log = log_text();
  EXPECT_NE(log.find(": The write daemon has not started within 5000 ms.\r\n"), std::string::npos) << log;
  EXPECT_EQ(svc_supervised_pid(sd_expand), 0) << "nothing after the write daemon is started";
  EXPECT_EQ(daemons_running(), std::vector<pid_t>{});

  std::istringstream runs(read_file(svc_home() + "wd-runs"));
  struct Run {
    int64_t ns;
    std::string pid, args;
  };
  std::vector<Run> seen;
  for (std::string line; std::getline(runs, line);) {
    std::istringstream words(line);
    Run r;
    words >> r.ns >> r.pid;
    std::getline(words, r.args);
    seen.push_back(r);
  }
  ASSERT_GE(seen.size(), 4u);
  EXPECT_LE(seen.size(), 6u) << "the pauses grow";
  EXPECT_EQ(seen[0].args, " -init");
  EXPECT_EQ(count_of(log, ": Restart write daemon.\r\n"), int(seen.size()) - 1);
  for (size_t i = 1; i < seen.size(); ++i) {
    EXPECT_EQ(seen[i].args, " -init -prior " + seen[i - 1].pid) << "run " << i;
    const int64_t gap_ms = (seen[i].ns - seen[i - 1].ns) / 1000000;
    EXPECT_GE(gap_ms, (100 << (i - 1)) - 20) << "pause before run " << i;
  }
}

TEST_F(SuperviseTest, ADaemonThatCannotBeCreatedFailsTheStartAndStopsTheOthers) {
  std::filesystem::remove(svc_home() + "kovraed");
  EXPECT_FALSE(svc_supervisors_start(kHangMs));
  const std::string log = log_text();
  EXPECT_NE(log.find(": Failed to create database expand daemon.\r\n"), std::string::npos) << log;
  EXPECT_EQ(svc_supervised_pid(sd_write), 0);
  EXPECT_EQ(daemons_running(), std::vector<pid_t>{}) << "the write daemon started before is stopped again";
  EXPECT_EQ(log.find("Restart"), std::string::npos) << log;
}

}  // namespace
}  // namespace kovra::test
