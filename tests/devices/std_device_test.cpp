// The standard-handle device as a principal, with standard input and output turned into
// pipes the test feeds and reads: text and binary MODE, TERM, the parameters of USE,
// WRITE in both modes, the read-ahead, and Ctrl-C served while a READ waits.
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <string>
#include <thread>

#include "engine/devices/rt_dev_std.h"
#include "engine/runtime/interp/rt_error_frames.h"
#include "engine/runtime/vars/kvr_local.h"
#include "engine/storage/shared/db_wait_checks.h"
#include "platform/std_handles.h"
#include "tests/runtime/variables_fixture.h"
#include "tests/support/process_state.h"
#include "tests/support/value_helpers.h"
#include "tests/support/waits.h"

namespace kovra {
namespace {

struct StdDeviceTest : test::VariablesTest {
  void SetUp() override {
    VariablesTest::SetUp();
    int in[2], out[2];
    ASSERT_EQ(pipe(in), 0);
    ASSERT_EQ(pipe(out), 0);
    saved_in = dup(STDIN_FILENO);
    saved_out = dup(STDOUT_FILENO);
    dup2(in[0], STDIN_FILENO);
    close(in[0]);
    input = in[1];
    output = out[0];
    output_end = out[1];
    fcntl(output, F_SETFL, O_NONBLOCK);
    ASSERT_NE(rt_dev_std_open_principal(), nullptr);
  }

  void TearDown() override {
    dup2(saved_in, STDIN_FILENO);
    for (const int fd : {saved_in, saved_out, input, output, output_end})
      if (fd >= 0) close(fd);
    VariablesTest::TearDown();
  }

  // Runs the line with standard output on the pipe; the test's own reports go to the
  // real one.
  test::Outcome run_on_pipe(const std::string& line) {
    std::fflush(stdout);
    dup2(output_end, STDOUT_FILENO);
    const test::Outcome outcome = run(line);
    dup2(saved_out, STDOUT_FILENO);
    return outcome;
  }

  void feed(const std::string& bytes) { ASSERT_EQ(write(input, bytes.data(), bytes.size()), ssize_t(bytes.size())); }
  void end_input() {
    close(input);
    input = -1;
  }

  // What the line wrote to standard output; it must run without an error.
  std::string written(const std::string& line) {
    const test::Outcome outcome = run_on_pipe(line);
    EXPECT_EQ(outcome.error, "") << line << ": " << ecode() << " " << place();
    std::string text;
    char buffer[4096];
    for (ssize_t n; (n = read(output, buffer, sizeof buffer)) > 0;) text.append(buffer, std::size_t(n));
    return text;
  }

  static void set_local(const char* name, const std::string& value) {
    kvr_local_set_by_name(test::make(name), test::make(value));
  }

  // Failures of lines run on the pipe.
  std::string failure_on_pipe(const std::string& line) {
    rt_error_clear();
    const test::Outcome outcome = run_on_pipe(line);
    return outcome.error.empty() ? "no error" : outcome.error + " " + rt_error_state().ecode_item + " " + place();
  }

  int saved_in = -1, saved_out = -1, input = -1, output = -1, output_end = -1;
};

TEST_F(StdDeviceTest, TextLinesEndAtLfDroppingOneCrJustBeforeIt) {
  feed("abc\r\nde\nx\ry\r\r\nfg");
  end_input();
  EXPECT_EQ(written("F I=1:1:5 R L(I) S K(I)=$KEY"), "");
  EXPECT_EQ(written("F I=1:1:5 W L(I),\"|\",K(I),\"|\""), "abc|\r\n|de|\n|x\ry\r|\r\n|fg||||")
      << "the last line ends at the end of input with $KEY empty, and so does every read after it";
}

TEST_F(StdDeviceTest, ReadCharGivesByteCodesAndTheEmptyStringAtTheEnd) {
  feed("Z\n");
  end_input();
  EXPECT_EQ(written("R *A S K=$KEY R *B O \"|^z\"::0 R *C:9 W A,\"|\",K,\"|\",B,\"|\",C,\"|\",$KEY,\"|\",$ZB,\"|\",$T"),
            "90|Z|10||||1");
}

TEST_F(StdDeviceTest, MaxLengthEndsAReadAndLeavesTheKeyAsItWas) {
  feed("abcdef\n");
  end_input();
  EXPECT_EQ(written("S $KEY=\"k\" O \"|^z\"::0 R X#3:5 S K1=$KEY,T=$T R Y W X,\"|\",K1,\"|\",T,\"|\",Y,\"|\",$KEY"),
            "abc|k|1|def|\n");
}

TEST_F(StdDeviceTest, BinaryModeReadsToTheTermStringAndDropsIt) {
  feed("one\r\ntwo\rX\r\nend");
  end_input();
  set_local("T", "\r\n");
  EXPECT_EQ(written("U $P:(\"B\":T) F I=1:1:3 R L(I) S K(I)=$KEY"), "");
  EXPECT_EQ(written("F I=1:1:3 W L(I),\"|\",K(I),\"|\""), "one|\r\n|two\rX|\r\n|end||");
}

// aab against aaab: the third a breaks the match and is not tried as a new start.
TEST_F(StdDeviceTest, AMismatchStartsTheTermOverWithoutTestingThatByteAgain) {
  feed("aaabaab");
  end_input();
  EXPECT_EQ(written("U $P:(/MODE=\"b\":/TERM=\"aab\") R X W X,\"|\",$KEY"), "aaab|aab");
}

TEST_F(StdDeviceTest, BinaryModeWithoutTermReadsToTheLengthOrTheEnd) {
  feed("ab\ncd\r\nef");
  end_input();
  EXPECT_EQ(written("U $P:\"B\" R X#4 S K=$KEY R Y W X,\"|\",K,\"|\",Y,\"|\",$KEY"), "ab\nc||d\r\nef|");
}

TEST_F(StdDeviceTest, UseRefusesBadModesAndTermInTextMode) {
  const struct {
    const char* line;
    const char* raised;
  } cases[] = {
      {"U $P:\"BB\"", "DEVPARAM ,ZDEVPARAM, rt_dev_std*133"},
      {"U $P:(/MODE=\"\")", "DEVPARAM ,ZDEVPARAM, rt_dev_std*133"},
      {"U $P:\"X\"", "DEVPARAM ,ZDEVPARAM, rt_dev_std*144"},
      {"U $P:(/MODE=1)", "DEVPARAM ,ZDEVPARAM, rt_dev_std*144"},
      {"U $P:(/TERM=\"x\")", "DEVPARAM ,ZDEVPARAM, rt_dev_std*159"},
      {"U $P:(\"t\":\"x\")", "DEVPARAM ,ZDEVPARAM, rt_dev_std*159"},
  };
  for (const auto& c : cases) EXPECT_EQ(failure_on_pipe(c.line), c.raised) << c.line;
  EXPECT_EQ(written("U $P:\"B\" U $P:(:\"zz\") U $P:(/MODE=\"T\") W 1"), "1") << "TERM is taken in binary mode";
}

TEST_F(StdDeviceTest, NewLineFollowsTheModeAndTabWritesBlanksWherever) {
  EXPECT_EQ(written("W \"a\",?5,\"b\",$X,$Y,$ZA,! U $P:\"B\" W \"c\",!,*65,*-1,*321,# U $P:\"T\" W \"d\",!"),
            "a     b000\r\nc\nAAd\r\n");
}

TEST_F(StdDeviceTest, LongInputCrossesTheReadAheadWithoutLosingBytes) {
  const std::string a(5000, 'x'), b(9000, 'y');
  feed(a + "\n" + b + "\r\nlast");
  end_input();
  EXPECT_EQ(written("R A,B,C W A,\"|\",B,\"|\",C"), a + "|" + b + "|last");
}

TEST_F(StdDeviceTest, CtrlCIsServedBeforeEveryByteAndLosesNoInput) {
  feed("abc\n");
  interrupt_flag() = true;
  EXPECT_EQ(failure_on_pipe("R X"), "INTERRUPT ,ZINTERRUPT, rt_dev_con*199");
  EXPECT_EQ(written("R Y W Y"), "abc");
}

TEST_F(StdDeviceTest, AReadWaitingForInputServesCtrlCAndThenTakesLateInput) {
  // Ctrl-C and the input come once the READ waits (this thread asleep in its wait).
  const pid_t reader = gettid();
  const auto waiting = [reader] { return test::thread_state(reader) == 'S'; };
  std::atomic<bool> waited{false};
  std::thread ctrl_c([&] {
    waited = test::eventually(waiting);
    interrupt_flag() = true;
  });
  EXPECT_EQ(failure_on_pipe("R X"), "INTERRUPT ,ZINTERRUPT, rt_dev_con*199");
  ctrl_c.join();
  EXPECT_TRUE(waited) << "Ctrl-C came while the READ waited";
  waited = false;
  std::thread late([&] {
    waited = test::eventually(waiting);
    feed("late\n");
  });
  EXPECT_EQ(written("R Y W Y"), "late");
  late.join();
  EXPECT_TRUE(waited) << "the input came while the READ waited";
}

TEST_F(StdDeviceTest, WritingToAClosedOutputDropsTheBytes) {
  close(output);
  output = -1;
  const test::Outcome outcome = run_on_pipe("W \"x\",!,*65,?3 U \"REC\" W \"ran on\"");
  EXPECT_EQ(outcome.error, "");
  EXPECT_EQ(device.output, "ran on") << "no SIGPIPE, no error: the line ran to its end";
}

// A closed standard output at the start is held by /dev/null, so a file opened later
// cannot take its place and pass for it.
TEST_F(StdDeviceTest, NoDeviceWhenStandardOutputIsOrWasClosed) {
  rt_dev_free(rt_dev_principal());
  std::fflush(stdout);
  close(STDOUT_FILENO);
  EXPECT_EQ(rt_dev_std_open_principal(), nullptr);
  platform_std_reserve();
  const int later = open("/dev/null", O_WRONLY);
  const bool stdout_open = fcntl(STDOUT_FILENO, F_GETFD) != -1;
  DeviceRecord* dev = rt_dev_std_open_principal();
  dup2(saved_out, STDOUT_FILENO);
  close(later);
  EXPECT_TRUE(stdout_open) << "held";
  EXPECT_NE(later, STDOUT_FILENO);
  EXPECT_EQ(dev, nullptr);
}

}  // namespace
}  // namespace kovra
