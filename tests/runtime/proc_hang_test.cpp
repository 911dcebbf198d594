// HANG as M code runs it: how long it waits, what ends it early (Ctrl-C, a termination)
// and what holds it longer (a freeze); and $ZPARENT and $ZCHILD.
#include <unistd.h>

#include <csignal>
#include <thread>

#include "engine/runtime/process/rt_job.h"
#include "engine/runtime/process/rt_proc.h"
#include "engine/storage/shared/db_wait_checks.h"
#include "platform/clock.h"
#include "tests/runtime/interpreter_fixture.h"

namespace kovra {
namespace {

struct HangTest : test::InterpreterTest {
  // The run's outcome and how long it took in milliseconds.
  std::pair<test::Outcome, int64_t> timed(const std::string& line) {
    const int64_t start = platform_monotonic_ms();
    test::Outcome outcome = run(line);
    return {outcome, platform_monotonic_ms() - start};
  }

  void TearDown() override {
    rt_proc_stop_listener();
    InterpreterTest::TearDown();
  }
};

// Only lower bounds are exact; the upper bounds leave room for a loaded machine.
TEST_F(HangTest, WaitsTheGivenSecondsAndNothingForZeroOrLess) {
  const struct {
    const char* line;
    int64_t at_least_ms;
    int64_t at_most_ms;
  } cases[] = {
      {"H 0", 0, 100},          {"H -1", 0, 100},        {"HANG -99999999999999", 0, 100},
      {"H \"abc\"", 0, 100},    {"H .0001", 0, 100},     {"H .5", 500, 3000},
      {"HANG 1/4", 250, 3000},  {"H .1,.1", 200, 3000},  {"S X=.3 H @\"X\"", 300, 3000},
  };
  for (const auto& c : cases) {
    const auto [outcome, elapsed] = timed(c.line);
    EXPECT_EQ(outcome.error, "") << c.line;
    EXPECT_GE(elapsed, c.at_least_ms) << c.line;
    EXPECT_LE(elapsed, c.at_most_ms) << c.line;
  }
}

TEST_F(HangTest, CtrlCEndsTheWaitWithInterrupt) {
  rt_proc_install_signal_handlers();
  std::thread console([] {
    platform_sleep_ms(200);
    kill(getpid(), SIGINT);
  });
  const auto [outcome, elapsed] = timed("H 30 W \"after\"");
  console.join();
  EXPECT_EQ(outcome.error, "INTERRUPT");
  EXPECT_EQ(outcome.written, "") << "the line does not go on";
  // The signal's 200 ms count from the thread's start, a little before the run's clock
  // starts: only the upper bound says something.
  EXPECT_LT(elapsed, 10000);
  EXPECT_FALSE(interrupt_flag()) << "the Ctrl-C is taken once";
  EXPECT_EQ(written("H .01 W 1"), "\"1\"");
}

TEST_F(HangTest, TerminationEndsTheWaitAndTheRun) {
  rt_proc_install_signal_handlers();
  std::thread service([] {
    platform_sleep_ms(200);
    kill(getpid(), SIGTERM);
  });
  const auto [outcome, elapsed] = timed("H 30 W \"after\"");
  service.join();
  EXPECT_TRUE(outcome.halted) << "the termination reaches the caller of the run";
  EXPECT_EQ(outcome.written, "");
  EXPECT_LT(elapsed, 10000);
}

TEST_F(HangTest, FreezeHoldsTheWaitLongerAndResumeLetsItEnd) {
  rt_proc_start_listener();
  std::thread backup([] {
    platform_sleep_ms(50);
    rt_proc_signal(int32_t(getpid()), ctl_freeze);
    platform_sleep_ms(900);
    rt_proc_signal(int32_t(getpid()), ctl_resume);
  });
  const auto [outcome, elapsed] = timed("H .2 W \"after\"");
  backup.join();
  EXPECT_EQ(outcome.error, "");
  EXPECT_EQ(outcome.written, "\"after\"");
  EXPECT_GE(elapsed, 950) << "the freeze did not hold the process";
}

TEST_F(HangTest, ParentAndChildAreProcessIds) {
  EXPECT_EQ(written("W $ZPARENT,\"/\",$ZCHILD"), "\"0\",\"/\",\"0\"") << "a session has neither";
  rt_job_set_parent(4242);
  rt_job_set_child(int32_t(0x7FFFFFFE));
  EXPECT_EQ(written("W $ZPARENT,\"/\",$ZCHILD+1"), "\"4242\",\"/\",\"2147483647\"");
}

}  // namespace
}  // namespace kovra
