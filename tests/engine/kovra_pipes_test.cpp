// The pipe device run by the real program on a test instance: the command's output read
// line by line or to a terminator, its input written, the waits of a READ with a
// timeout and of a WRITE to a command that does not read, and the command's end.
#include <gtest/gtest.h>

#include <signal.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "engine/runtime/process/rt_proc.h"
#include "engine/storage/shared/db_event.h"
#include "platform/clock.h"
#include "tests/engine/line_cases.h"
#include "tests/support/process_state.h"
#include "tests/support/waits.h"

namespace kovra::test {
namespace {

namespace fs = std::filesystem;

// The trap writes $ECODE: the line's error, run on after `then` (M code).
// The process group of a process, -1 once it is gone.
pid_t group_of(const std::string& stat) {
  const size_t name_end = stat.rfind(')');
  if (name_end == std::string::npos) return -1;
  std::istringstream fields(stat.substr(name_end + 2));
  std::string state;
  pid_t parent = 0, group = -1;
  fields >> state >> parent >> group;
  return group;
}

// The processes of the group that have not ended (zombies count as ended).
std::vector<pid_t> live_members(pid_t group) {
  std::vector<pid_t> members;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const pid_t pid = std::stoi(name);
    const std::string stat = process_stat(pid);
    const char state = stat_state(stat);
    if (group_of(stat) == group && state != 'Z' && state != '?') members.push_back(pid);
  }
  return members;
}

struct PipeDeviceTest : EngineTest {
  void SetUp() override { start_instance("", "TrapOnEof=0\r\n"); }
};

TEST_F(PipeDeviceTest, ReadsTheCommandsOutput) {
  expect_outputs({
      {"S p=\"|PIPE|echo hi\" O p:\"R\" U p R x,y S e=$ZEOF U 0 W x,\"/\",$L(y),\"/\",e", "hi/0/1"},
      {"S p=\"|PIPE|echo hi\" O p:\"R\" U p R x S k=$KEY U 0 W x,\"/\",$A(k),\"/\",$L(k)", "hi/10/1"},
      {"S p=\"|PIPE|printf 'a\\nb'\" O p:\"R\" U p R x S e1=$ZEOF R y S e2=$ZEOF R z S e3=$ZEOF "
       "U 0 W x,e1,\"/\",y,e2,\"/\",z,e3",
       "a0/b0/1"},
      // Binary mode with the terminator LF: a line a READ, without its LF.
      {"S p=\"|PIPE|printf 'a\\nbc\\n'\" O p:(\"RB\":$C(10)) U p R x,y S k=$KEY U 0 W x,\"/\",y,\"/\",$A(k),$L(k)",
       "a/bc/101"},
      // READ x#n stops at the count; READ * takes one byte.
      {"S p=\"|PIPE|printf abcdef\" O p:\"R\" U p R x#2,*y,z U 0 W x,\"/\",y,\"/\",z", "ab/99/def"},
      // Input written, then read back through the command; the READ ends the input.
      {"S p=\"|PIPE|tr a-z A-Z\" O p:\"RW\" U p W \"abc\",!,\"de\",! R x,y U 0 W x,\"/\",y", "ABC/DE"},
      {"S p=\"|PIPE|pwd\" O p:(\"R\"::\"/tmp\") U p R x U 0 W x", "/tmp"},
      {"S p=\"|PIPE|pwd\" O p:(\"R\"::\"/no/such/folder\"):1 W $T", "0"},
      {"S p=\"|PIPE|\"_$C(0)_\"ls\" O p:\"R\":1 W $T", "0"},
      // The command gets its two pipe ends and /dev/null, nothing of the engine's: ls
      // sees only 0, 1, 2 and the descriptor it reads the folder with.
      {"S p=\"|PIPE|ls /proc/self/fd\",o=\"\" O p:\"R\" U p F  R x S:'$ZEOF o=o_x_\",\" I $ZEOF U 0 W o Q", "0,1,2,3,"},
  });
}

TEST_F(PipeDeviceTest, WhatTheModeDoesNotAllowRaises) {
  expect_outputs({
      {ecode_after("S p=\"|PIPE|echo hi\" O p:\"R\" U p R x,y,z"), ",ZREAD,"},
      {ecode_after("S p=\"|PIPE|echo hi\" O p U p R x"), ",ZREAD,"},
      {ecode_after("S p=\"|PIPE|cat\" O p U p W 1"), ",ZWRITE,"},
      {ecode_after("S p=\"|PIPE|echo hi\" O p:\"R\" U p W 1"), ",ZWRITE,"},
      {ecode_after("S p=\"|PIPE|cat\" O p:\"RW\" U p W \"a\",! R x W \"b\""), ",ZWRITE,"},
      {ecode_after("S p=\"|PIPE|true\" O p:\"W\" U p F i=1:1:100000 W \"xxxxxxxxxx\""), ",ZWRITE,"},
  });
}

TEST_F(PipeDeviceTest, EndOfInputRaisesWithTrapOnEof) {
  stop_instance();
  start_instance("", "TrapOnEof=1\r\n");
  EXPECT_EQ(x_output(ecode_after("S p=\"|PIPE|echo hi\" O p:\"R\" U p R x,y", "S e=$ZEOF")), ",ZENDOFFILE,");
  EXPECT_EQ(x_output(ecode_after("S p=\"|PIPE|true\" O p:\"R\" U p R *x")), ",ZENDOFFILE,");
}

TEST_F(PipeDeviceTest, TimedReadAndTheCommandsEnd) {
  // The READ waits out its timeout.
  const int64_t start = platform_monotonic_ms();
  EXPECT_EQ(x_output("S p=\"|PIPE|sleep 10\" O p:\"R\" U p R x:2 S t=$T C p:/TERMINATE U 0 W $L(x),\"/\",t"), "0/0");
  EXPECT_GE(platform_monotonic_ms() - start, 1900);

  // TERMINATE ends the command's whole group; without it the command runs on.
  const std::string line = "S p=\"|PIPE|sleep 30 & echo $$; wait\" O p:\"R\" U p R g C p";
  const pid_t ended_group = std::stoi(x_output(line + ":/TERMINATE U 0 W g"));
  EXPECT_TRUE(eventually([&] { return live_members(ended_group).empty(); }));
  const pid_t running_group = std::stoi(x_output(line + " U 0 W g"));
  EXPECT_EQ(live_members(running_group).size(), 2u) << "sh and sleep run on";
  ::kill(-running_group, SIGKILL);

  // A command left running is reaped once it has ended: no zombie remains.
  EXPECT_EQ(x_output("S p=\"|PIPE|echo $$; exec sleep 1\" O p:\"R\" U p R g C p "
                     "F i=1:1:600 H:i>1 .1 S q=\"|PIPE|cat /proc/\"_g_\"/stat || echo gone\" O q:\"R\" U q R s C q "
                     "I s=\"gone\" U 0 W s Q"),
            "gone");
}

// A WRITE to a command that does not read waits, and a Ctrl-C or a terminate request
// ends the wait.
TEST_F(PipeDeviceTest, BlockedWriteEndsOnInterruptAndTerminate) {
  const std::string line =
      ecode_after("S p=\"|PIPE|sleep 30\" O p:\"W\" U 0 W \"writing\",! U p F i=1:1:32 W $J(\"\",32767)",
                  "C p:/TERMINATE");
  for (const bool interrupt : {true, false}) {
    EngineProcess blocked({"-x", line});
    ASSERT_TRUE(blocked.read_until("writing\r\n")) << blocked.out;
    std::vector<pid_t> children;
    ASSERT_TRUE(eventually([&] {
      children = children_of(blocked.pid());
      return children.size() == 1 && stat_state(process_stat(blocked.pid())) == 'S';
    }));
    if (interrupt) {
      ASSERT_EQ(::kill(blocked.pid(), SIGINT), 0);
      ASSERT_TRUE(blocked.read_until(",ZINTERRUPT,")) << blocked.out;
    } else {
      ASSERT_TRUE(eventually([&] { return rt_job_exists(blocked.pid()) == 1; }));
      rt_proc_signal(blocked.pid(), ctl_terminate);
    }
    const EngineResult r = blocked.finish();
    EXPECT_TRUE(r.exit.exited) << "the wait ended: " << r.out;
    ::kill(-children[0], SIGKILL);
  }
}

}  // namespace
}  // namespace kovra::test
