#include <gtest/gtest.h>

#include <signal.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "engine/runtime/process/rt_proc.h"
#include "engine/storage/shared/db_event.h"
#include "platform/clock.h"
#include "tests/engine/engine_fixture.h"
#include "tests/support/probe_runner.h"

namespace kovra::test {
namespace {

constexpr char kCountingLoop[] = "S ^C=0 F  S ^C=^C+1";

struct ControlTest : EngineTest {
  // The counting loops journal every SET: a journal daemon drains the buffer, which
  // would otherwise fill and hold a loop in its append, where no request is seen.
  void SetUp() override {
    EngineTest::SetUp();
    journal_daemon = start_program(KOVRA_JD_PATH);
    ASSERT_GT(journal_daemon, 0);
  }
  void TearDown() override {
    if (journal_daemon > 0) {
      EXPECT_TRUE(stop_program(journal_daemon, ev_jd_exit, kHangMs).success());
    }
    EngineTest::TearDown();
  }
  pid_t journal_daemon = -1;

  // ^C as another engine sees it.
  static long counter() { return std::atol(x_output("W +$G(^C)").c_str()); }

  // True once ^C stays the same over half a second.
  static bool counter_stands() {
    const long before = counter();
    platform_sleep_ms(500);
    return counter() == before;
  }

  static bool gone(pid_t pid) {
    return rt_job_exists(pid) == 0 && !file_exists(rt_proc_run_path("ctl." + std::to_string(pid))) &&
           !file_exists(test_installation().run_dir + "/proc." + std::to_string(pid));
  }

  static bool file_exists(const std::string& path) { return ::access(path.c_str(), F_OK) == 0; }
};

TEST_F(ControlTest, FreezeResumeAndTerminateWhileFrozen) {
  EngineProcess loop({"-x", kCountingLoop});
  ASSERT_TRUE(eventually([] { return counter() > 0; })) << "the loop does not count";
  ASSERT_EQ(rt_job_exists(loop.pid()), 1);

  rt_proc_signal(loop.pid(), ctl_freeze);
  ASSERT_TRUE(eventually(counter_stands)) << "freeze did not stop the loop";
  const long frozen = counter();

  rt_proc_signal(loop.pid(), ctl_resume);
  EXPECT_TRUE(eventually([&] { return counter() > frozen; })) << "resume did not restart the loop";

  rt_proc_signal(loop.pid(), ctl_freeze);
  ASSERT_TRUE(eventually(counter_stands));
  const pid_t pid = loop.pid();
  rt_proc_signal(pid, ctl_terminate);
  const EngineResult r = loop.finish();
  EXPECT_TRUE(r.exit.success()) << "terminate leaves through the exit path: " << r.exit.code << " " << r.out;
  EXPECT_TRUE(gone(pid)) << "job entry, control socket or liveness file left behind";
}

// With -std the session would go on to read its input after the -x line: the terminate
// request ends the whole process, not only the line.
TEST_F(ControlTest, SigtermEndsALoopThroughTheExitPath) {
  EngineProcess loop({"-std", "-x", kCountingLoop});
  const pid_t pid = loop.pid();
  ASSERT_TRUE(eventually([] { return counter() > 0; }));
  ASSERT_EQ(::kill(pid, SIGTERM), 0);
  EXPECT_TRUE(loop.wait().success());
  EXPECT_TRUE(gone(pid));
}

// Every pass compiles a line of forty nested indirections: were each level's text
// compiled again for each way it might be read, the first compile would never end and
// the terminate request would wait for it.
TEST_F(ControlTest, SigtermEndsACompileHeavyLoopThroughTheExitPath) {
  EngineProcess loop({"-std", "-x",
                      "S X=\"X\",L=\"X\",^C=0 X \"F I=1:1:40 S L=\"\"@(\"\"_L_\"\")\"\"\" "
                      "F  X \"S Y=\"_L S ^C=^C+1"});
  const pid_t pid = loop.pid();
  ASSERT_TRUE(eventually([] { return counter() > 0; })) << "the loop does not count";
  ASSERT_EQ(::kill(pid, SIGTERM), 0);
  EXPECT_TRUE(loop.wait().success());
  EXPECT_TRUE(gone(pid));
}

// Lines of two hundred "@" in a row, as a line, as trap code and to $VIEW's syntax
// check: compiled at once, run or shown as SYNTAX.
TEST_F(ControlTest, RowsOfIndirectionCompileAtOnce) {
  const std::string row(200, '@');
  EXPECT_EQ(x_output("S X=\"X\" W " + row + "X"), "X");
  const EngineResult shown = run_engine({"-x", "W " + row});
  EXPECT_NE(shown.out.find("<SYNTAX> :WRITE: *W " + row), std::string::npos);
  EXPECT_EQ(shown.exit.code, 2) << "an error no $ETRAP handled";
  EXPECT_EQ(x_output("S X=\"X\",$ET=\"W " + row + "X S $EC=\"\"\"\"\" S A=1/0"), "X");
  EXPECT_EQ(x_output("W $V(\"ROU\",\"s\",\"W " + row + "\")"), "<SYNTAX> :WRITE: *W " + row);
}

TEST_F(ControlTest, SigtermEndsASessionWaitingForInput) {
  EngineProcess session({"-std"});
  session.write("S ^W=1\n");
  ASSERT_TRUE(eventually([] { return x_output("W $G(^W)") == "1"; }));
  const pid_t pid = session.pid();
  ASSERT_EQ(::kill(pid, SIGTERM), 0);
  EXPECT_TRUE(session.wait().success()) << "the read must not outlast the terminate request";
  EXPECT_TRUE(gone(pid));
}

// Only "it ended at all" bounds the times from above (the hang bound in seconds): that
// zero or less does not sleep is shown inside one process, where it can be counted.
TEST_F(ControlTest, HangWaitsItsTimeAndNotForZeroOrLess) {
  const std::string hang_bound = std::to_string(kHangMs / 1000);
  EXPECT_EQ(x_output("S A=$ZH H .5 S A=$ZH-A W A>.45,A<" + hang_bound), "11");
  EXPECT_EQ(x_output("S A=$ZH H 0,-1 W $ZH-A<" + hang_bound), "1");
}


// B runs the stored routine ^LOOP in USER; ^$JOB asks B itself. The list compared is the
// list encoding of the four strings.
constexpr char kLoopInfo[] = "$LB(\"USER\",\"LOOP\",\"|STD|\",\"^C\")";

struct JobInfoTest : ControlTest {
  void SetUp() override {
    ControlTest::SetUp();
    x_output("S ^ROUTINE(\"LOOP\",0)=1,^ROUTINE(\"LOOP\",1)=\"LOOP F  S ^C=^C+1\" W $V(\"ROU\",\"c\",\"LOOP\")");
    loop = std::make_unique<EngineProcess>(std::vector<std::string>{"-x", "S ^C=0 D ^LOOP"});
    ASSERT_TRUE(eventually([] { return counter() > 0; })) << "the loop does not count";
    b = std::to_string(loop->pid());
  }
  // The line with B's pid in local B.
  std::string with_b(const std::string& line) const { return x_output("S B=" + b + " " + line); }

  std::unique_ptr<EngineProcess> loop;
  std::string b;
};

TEST_F(JobInfoTest, TheJobAnswersItself) {
  EXPECT_EQ(with_b("W $D(^$JOB(B)),$D(^$JOB(B),v),v=" + std::string(kLoopInfo)), "111");
  EXPECT_EQ(with_b("W $G(^$JOB(B))=" + std::string(kLoopInfo) + ",\"|\",$LTS(^$J(B),\"/\")"), "1|USER/LOOP/|STD|/^C");
  // The walk starts at the smallest registered pid and reaches B and the asker.
  EXPECT_EQ(with_b("S p=$O(^$JOB(\"\")),n=0 W p'>B,p'>$J,$Q(^$J(p-1))=(\"^$JOB(\"\"\"_p_\"\"\")\") "
                   "F  Q:p=\"\"  S:(p=B)!(p=$J) n=n+1 S p=$O(^$J(p)) W:p=\"\" n"),
            "1112");
}

TEST_F(JobInfoTest, AFrozenJobAnswersAndStaysFrozen) {
  rt_proc_signal(loop->pid(), ctl_freeze);
  ASSERT_TRUE(eventually(counter_stands)) << "freeze did not stop the loop";
  EXPECT_EQ(with_b("W $G(^$JOB(B))=" + std::string(kLoopInfo)), "1");
  const long after = counter();
  platform_sleep_ms(1000);
  EXPECT_EQ(counter(), after) << "the answer unfroze the job";
  rt_proc_signal(loop->pid(), ctl_resume);
  EXPECT_TRUE(eventually([&] { return counter() > after; })) << "resume did not restart the loop";
}

// Jobs that cannot answer: each gives no information, a live one after the wait only.
TEST_F(JobInfoTest, JobsThatCannotAnswerGiveNothing) {
  RunningProbe mute;
  start_probe(mute, {"proc-mute"});
  ASSERT_TRUE(mute.wait_for_line("ready")) << "the probe did not register";
  EXPECT_EQ(x_output("S P=" + std::to_string(mute.pid) + ",t=$ZH W $D(^$JOB(P)),$L($G(^$JOB(P))),$ZH-t<4"), "101")
      << "no control socket: no wait";

  RunningProbe late;
  start_probe(late, {"proc-late", "11000"});
  ASSERT_TRUE(late.wait_for_line("ready")) << "the probe did not make its control socket";
  EXPECT_EQ(x_output("S P=" + std::to_string(late.pid) + ",t=$ZH W $L($G(^$JOB(P))),$ZH-t'<9.9"), "01");
  EXPECT_TRUE(late.wait_for_line("answered=0")) << "the late claim wrote an answer";
  EXPECT_EQ(with_b("W $G(^$JOB(B))=" + std::string(kLoopInfo)), "1") << "the next request got another answer";

  ASSERT_EQ(::kill(loop->pid(), SIGKILL), 0);
  const ChildExit killed = loop->wait();
  EXPECT_TRUE(killed.exited && killed.signaled);
  EXPECT_EQ(with_b("S t=$ZH W $D(^$JOB(B)),$L($G(^$JOB(B))),$ZH-t<1"), "101") << "the entry stays until -clear";
}

// After the debugger's event the listener goes on: freeze, resume and terminate still work.
TEST_F(ControlTest, AfterTheDebugEventTheEngineStillObeys) {
  EngineProcess loop({"-x", kCountingLoop});
  ASSERT_TRUE(eventually([] { return counter() > 0; })) << "the loop does not count";
  rt_proc_signal(loop.pid(), ctl_debug);
  rt_proc_signal(loop.pid(), ctl_freeze);
  ASSERT_TRUE(eventually(counter_stands)) << "freeze lost after ctl_debug";
  const long frozen = counter();
  rt_proc_signal(loop.pid(), ctl_resume);
  EXPECT_TRUE(eventually([&] { return counter() > frozen; })) << "resume lost after ctl_debug";
  rt_proc_signal(loop.pid(), ctl_terminate);
  EXPECT_TRUE(loop.finish().exit.success()) << "terminate lost after ctl_debug";
}

}  // namespace
}  // namespace kovra::test
