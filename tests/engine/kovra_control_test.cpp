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
#include "tests/support/process_state.h"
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

// A job asked about itself answers from its own state: the naked reference it has just
// made, its namespace and device, with $D, $G and a plain read alike.
TEST_F(JobInfoTest, AJobAnswersAboutItself) {
  const std::string own = "$LB(\"USER\",\"\",\"|STD|\",\"^X(1)\")";
  EXPECT_EQ(x_output("S ^X(1)=1 W $G(^$JOB($J))=" + own + ",$D(^$JOB($J),v),v=" + own + ",^$JOB($J)=" + own),
            "1111");
  x_output("S ^ROUTINE(\"ASK\",0)=1,^ROUTINE(\"ASK\",1)=\"ASK S ^X(2)=2 W $G(^$JOB($J))=$LB(\"\"USER\"\","
           "\"\"ASK\"\",\"\"|STD|\"\",\"\"^X(2)\"\") Q\" W $V(\"ROU\",\"c\",\"ASK\")");
  EXPECT_EQ(x_output("D ^ASK"), "1") << "from a routine: its name";
}

// Askers of two jobs at the same time: every answer is the one of the job asked.
TEST_F(JobInfoTest, ManyAskersEachGetTheirOwnTargetsAnswer) {
  EngineProcess other({"-x", "S ^D(2)=0 F  H 1"});
  ASSERT_TRUE(eventually([&] { return rt_job_exists(other.pid()) == 1 && x_output("W $D(^D(2))") == "1"; }));
  const std::string d = std::to_string(other.pid());
  const std::string other_info = "$LB(\"USER\",\"\",\"|STD|\",\"^D(2)\")";
  std::vector<std::unique_ptr<EngineProcess>> askers;
  for (int i = 0; i < 6; ++i) {
    const std::string target = i % 2 == 0 ? b : d;
    const std::string expected = i % 2 == 0 ? kLoopInfo : other_info;
    askers.push_back(std::make_unique<EngineProcess>(std::vector<std::string>{
        "-x", "S n=0 F i=1:1:20 S:$G(^$JOB(" + target + "))'=" + expected + " n=n+1 I i=20 W \"wrong=\",n"}));
  }
  for (auto& asker : askers) EXPECT_EQ(asker->finish().out, "wrong=0");
}

// An asker waiting for a stopped job holds nothing that another asker needs: the other
// one's answer comes while the first still waits (an asker gives up only after
// kRequestClaimWaitMs), so once the job goes on, the first gets its answer too.
TEST_F(JobInfoTest, AStoppedJobHoldsUpOnlyItsOwnAskers) {
  EngineProcess stopped({"-x", "S ^D(2)=0 F  H 1"});
  ASSERT_TRUE(eventually([&] { return rt_job_exists(stopped.pid()) == 1 && x_output("W $D(^D(2))") == "1"; }));
  ASSERT_EQ(::kill(stopped.pid(), SIGSTOP), 0);
  ASSERT_TRUE(eventually([&] { return process_state(stopped.pid()) == 'T'; }));
  const std::string s = std::to_string(stopped.pid());
  EngineProcess asker({"-x", "W \"asking\" S v=$G(^$JOB(" + s + ")) W \"|done\",$S(v=\"\":\"\",1:$LI(v,4))"});
  ASSERT_TRUE(asker.read_until("asking"));
  ASSERT_TRUE(eventually([&] { return pauses(asker.pid()); })) << "the asker does not wait";

  EXPECT_EQ(with_b("W $G(^$JOB(B))=" + std::string(kLoopInfo)), "1");
  ASSERT_EQ(::kill(stopped.pid(), SIGCONT), 0);
  EXPECT_EQ(asker.finish().out, "asking|done^D(2)") << "the other answer waited until the first asker gave up";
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
