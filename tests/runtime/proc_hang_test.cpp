// HANG as M code runs it: how long it waits, what ends it early (Ctrl-C, a termination)
// and what holds it longer (a freeze); and $ZPARENT and $ZCHILD.
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <thread>

#include "engine/runtime/process/rt_job.h"
#include "engine/runtime/process/rt_proc.h"
#include "engine/storage/shared/db_wait_checks.h"
#include "engine/storage/shared/db_name_context.h"
#include "engine/storage/shared/db_process_context.h"
#include "platform/clock.h"
#include "tests/runtime/interpreter_fixture.h"
#include "tests/support/process_state.h"
#include "tests/support/waits.h"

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

// A wait sleeps at least its time (a loaded machine only makes it longer); zero or less,
// or what counts as zero, does not sleep at all.
TEST_F(HangTest, WaitsTheGivenSecondsAndNothingForZeroOrLess) {
  const struct {
    const char* line;
    int64_t at_least_ms;
  } cases[] = {
      {"H 0", 0},          {"H -1", 0},        {"HANG -99999999999999", 0}, {"H \"abc\"", 0},
      {"H .0001", 0},      {"H .5", 500},      {"HANG 1/4", 250},           {"H .1,.1", 200},
      {"S X=.3 H @\"X\"", 300},
  };
  for (const auto& c : cases) {
    std::pair<test::Outcome, int64_t> result;
    const bool slept = test::blocks_during([&] { result = timed(c.line); });
    const auto& [outcome, elapsed] = result;
    EXPECT_EQ(outcome.error, "") << c.line;
    EXPECT_GE(elapsed, c.at_least_ms) << c.line;
    EXPECT_EQ(slept, c.at_least_ms > 0) << c.line;
  }
}

// The signal comes once the process sleeps in a HANG far longer than the hang bound: a
// run that ends within that bound was ended by the signal.
constexpr char kLongHang[] = "H 200 W \"after\"";

void signal_during_the_hang(int signal) {
  const pid_t runner = getpid();
  EXPECT_TRUE(test::eventually([&] { return test::pauses(runner); })) << "the HANG never slept";
  kill(runner, signal);
}

TEST_F(HangTest, CtrlCEndsTheWaitWithInterrupt) {
  rt_proc_install_signal_handlers();
  std::thread console(signal_during_the_hang, SIGINT);
  const auto [outcome, elapsed] = timed(kLongHang);
  console.join();
  EXPECT_EQ(outcome.error, "INTERRUPT");
  EXPECT_EQ(outcome.written, "") << "the line does not go on";
  EXPECT_LT(elapsed, test::kHangMs) << "the HANG ran to its end";
  EXPECT_FALSE(interrupt_flag()) << "the Ctrl-C is taken once";
  EXPECT_EQ(written("H .01 W 1"), "\"1\"");
}

TEST_F(HangTest, TerminationEndsTheWaitAndTheRun) {
  rt_proc_install_signal_handlers();
  std::thread service(signal_during_the_hang, SIGTERM);
  const auto [outcome, elapsed] = timed(kLongHang);
  service.join();
  EXPECT_TRUE(outcome.halted) << "the termination reaches the caller of the run";
  EXPECT_EQ(outcome.written, "");
  EXPECT_LT(elapsed, test::kHangMs) << "the HANG ran to its end";
}

// The freeze comes while the HANG sleeps; the resume only once the process is parked and
// the HANG's own time has passed: the run ends after the resume.
TEST_F(HangTest, FreezeHoldsTheWaitLongerAndResumeLetsItEnd) {
  rt_proc_start_listener();
  std::atomic<bool> resumed{false};
  std::thread backup([&] {
    const pid_t runner = getpid();
    EXPECT_TRUE(test::eventually([&] { return test::pauses(runner); })) << "the HANG never slept";
    const int64_t hang_ends_by = platform_monotonic_ms() + 1000;
    rt_proc_signal(int32_t(runner), ctl_freeze);
    EXPECT_TRUE(test::eventually([] {
      return std::atomic_ref(rt_name_utils_context().safe_point_word).load() == ps_frozen;
    })) << "the freeze did not park the process";
    platform_sleep_ms(std::max<int64_t>(0, hang_ends_by - platform_monotonic_ms()));
    resumed = true;
    rt_proc_signal(int32_t(runner), ctl_resume);
  });
  const auto [outcome, elapsed] = timed("H 1 W \"after\"");
  const bool ended_after_the_resume = resumed;
  backup.join();
  EXPECT_EQ(outcome.error, "");
  EXPECT_EQ(outcome.written, "\"after\"");
  EXPECT_TRUE(ended_after_the_resume) << "the freeze did not hold the process";
  EXPECT_GE(elapsed, 1000);
}

TEST_F(HangTest, ParentAndChildAreProcessIds) {
  EXPECT_EQ(written("W $ZPARENT,\"/\",$ZCHILD"), "\"0\",\"/\",\"0\"") << "a session has neither";
  rt_job_set_parent(4242);
  rt_job_set_child(int32_t(0x7FFFFFFE));
  EXPECT_EQ(written("W $ZPARENT,\"/\",$ZCHILD+1"), "\"4242\",\"/\",\"2147483647\"");
}

}  // namespace
}  // namespace kovra
