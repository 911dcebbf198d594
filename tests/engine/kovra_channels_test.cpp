// The shared-memory channel device run by the real program on a test instance: two
// engines meet on a name, the third is refused; the queues' capacity, WRITE #, the waits
// and their interruption; what a side's CLOSE or death leaves to the other and to the
// next opener.
#include <gtest/gtest.h>

#include <signal.h>

#include <atomic>
#include <filesystem>
#include <optional>
#include <string>

#include "engine/devices/rt_dev_mem_area.h"
#include "platform/shared_memory.h"
#include "tests/engine/line_cases.h"
#include "tests/support/process_state.h"
#include "tests/support/waits.h"

namespace kovra::test {
namespace {

// The trap writes $ECODE: the line's error, run on after `then` (M code).
// Every line runs with c the channel "|MEM|c".
std::string on_c(const std::string& line) { return "S c=\"|MEM|c\" " + line; }

// An engine running `line` (on c) that has written `shown` so far.
struct Side {
  Side(const std::string& line, const std::string& shown) : engine({"-x", on_c(line)}) {
    EXPECT_TRUE(engine.read_until(shown)) << engine.out;
  }
  // Lets the engine past a READ of its standard input and waits for `shown`.
  void go(const std::string& shown) {
    engine.write("\n");
    EXPECT_TRUE(engine.read_until(shown)) << engine.out;
  }
  // Waits until the engine sleeps in a wait that polls.
  void waiting() {
    EXPECT_TRUE(eventually([&] { return process_state(engine.pid()) == 'S'; }));
  }
  std::string finish() {
    engine.close_input();  // a READ of its standard input ends at once
    const EngineResult r = engine.finish();
    EXPECT_TRUE(r.exit.exited) << r.out;
    return r.out;
  }
  EngineProcess engine;
};

struct ChannelTest : EngineTest {
  void SetUp() override { start_instance("", "TrapOnEof=0\r\n"); }
  static std::string area_file() { return "/dev/shm/Kovra-" + test_installation().instance + "-MEM-c"; }
  static std::string area_name() { return area_file().substr(std::string("/dev/shm").size()); }

  // What the probe does to the header of the channel's area; false when it cannot map it.
  template <typename Probe>
  static bool probe_header(Probe probe) {
    ShmRegion region;
    const bool mapped = platform_shm_open(area_name().c_str(), sizeof(MemHeader), ShmOpen::attach_only, region) &&
                        region.view != nullptr;
    if (mapped) probe(*static_cast<MemHeader*>(region.view));
    platform_shm_close(region);
    return mapped;
  }
};

TEST_F(ChannelTest, TwoEnginesMeetAndAThirdIsRefused) {
  for (int pair = 1; pair <= 2; ++pair) {
    Side a("O c:\"T\" U 0 W \"open\",! U c W \"hello\",! U 0 W \"sent\",! R x", "open\r\n");
    EXPECT_EQ(EngineTest::x_output(on_c("O c:\"T\" U c R x:5 S k=$KEY U 0 W x,\"/\",$L(k)")), "hello/2") << pair;
    EXPECT_TRUE(a.engine.read_until("sent\r\n")) << a.engine.out;
    Side b("O c:\"T\" U 0 W \"joined\",! R x", "joined\r\n");
    EXPECT_EQ(EngineTest::x_output(on_c("O c::1 W $T")), "0") << "a third opener";
    a.finish();
    b.finish();
    EXPECT_FALSE(std::filesystem::exists(area_file())) << "no side left: the area is gone, pair " << pair;
  }
}

TEST_F(ChannelTest, ReadsAndWrites) {
  // Binary READ x#5 returns once five bytes have come.
  {
    Side a("O c U 0 W \"open\",! U c W \"abcdefg\" U 0 W \"sent\",! R x", "open\r\n");
    EXPECT_EQ(EngineTest::x_output(on_c("O c U c R x#5,y#2 U 0 W x,\"/\",y")), "abcde/fg");
    a.finish();
  }
  // WRITE # discards what the other side has not read.
  {
    Side a("O c U 0 W \"open\",! R go U c W \"abc\",# W \"d\" U 0 W \"sent\",! R x", "open\r\n");
    Side b("O c U 0 W \"joined\",! R go U c R x#1 U 0 W x,! R y", "joined\r\n");
    a.go("sent\r\n");
    b.go("d\r\n");
    a.finish();
    b.finish();
  }
  // READ * with nothing sent: -1 at the timeout, $TEST 0 and $KEY empty.
  EXPECT_EQ(EngineTest::x_output(on_c("O c U c R *x:1 S t=$T,k=$KEY U 0 W x,\"/\",t,\"/\",$L(k)")), "-1/0/0");
}

// How many blocks of 512 bytes side A writes before its WRITE waits, shown once a
// Ctrl-C ends the wait: the capacity is A's BUF clamped to 512..1048576, whatever side
// B asks for; without side B nothing moves.
TEST_F(ChannelTest, CapacityIsSideAsAndWritesWait) {
  const struct {
    const char* a_buf;
    bool b_joins;
    int32_t capacity;
    const char* written;
  } cases[] = {
      {"100", false, 512, "0"},
      {"100", true, 512, "1"},
      {"2000000", true, 1048576, "2048"},
  };
  for (const auto& c : cases) {
    const std::string line = "O c:/BUF=" + std::string(c.a_buf) + " U 0 W \"open\",! U c F i=1:1 W $J(\"\",512)";
    Side a(ecode_after(line, "U 0 W i-1,\"/\""), "open\r\n");
    std::optional<Side> b;
    if (c.b_joins) {
      b.emplace("O c:/BUF=512 U 0 W \"joined\",! R x", "joined\r\n");
      // A has filled the queue.
      EXPECT_TRUE(eventually([&] {
        int32_t fill = 0;
        probe_header([&](MemHeader& h) { fill = h.fill_ab; });
        return fill == c.capacity;
      })) << c.a_buf;
    }
    a.waiting();
    ASSERT_EQ(::kill(a.engine.pid(), SIGINT), 0);
    EXPECT_TRUE(a.engine.read_until(",ZINTERRUPT,")) << a.engine.out;
    EXPECT_EQ(a.engine.out, "open\r\n" + std::string(c.written) + "/,ZINTERRUPT,") << c.a_buf;
    a.finish();
    if (b) b->finish();
  }
}

// A side B with the smallest BUF moves a megabyte from a side A with the largest.
TEST_F(ChannelTest, SmallSideBMovesAMegabyte) {
  Side a("O c:/BUF=1048576 U 0 W \"open\",! U c F i=1:1:32 W $J(\"\",32767) I i=32 U 0 W \"sent\",! R x",
         "open\r\n");
  EXPECT_EQ(EngineTest::x_output(on_c("O c:/BUF=512 U c S n=0 F  R x#32767:10 S n=n+$L(x) I n=1048544!'$T U 0 W n Q")),
            "1048544");
  a.finish();
}

TEST_F(ChannelTest, WhatASidesEndLeaves) {
  // After A's CLOSE, B's READ raises DEVICE.
  {
    Side a("O c U 0 W \"open\",! R go C c U 0 W \"closed\",! R x", "open\r\n");
    Side b(ecode_after("O c U 0 W \"joined\",! R go U c R x:1"), "joined\r\n");
    a.go("closed\r\n");
    b.go(",ZDEVICE,");
    a.finish();
    b.finish();
  }
  // After A is killed, B's READ raises DEVICE, and the next opener is side A of a fresh
  // channel while B still holds the old one.
  {
    Side a("O c U 0 W \"open\",! R x", "open\r\n");
    Side b(ecode_after("O c U 0 W \"joined\",! R go U c R x", "U 0 W $EC,\"|\",! R y"), "joined\r\n");
    ::kill(a.engine.pid(), SIGKILL);
    b.go(",ZDEVICE,|");
    Side fresh("O c:\"T\":1 U 0 W $T,! U c W \"fresh\",! U 0 W \"sent\",! R x", "1\r\n");
    EXPECT_EQ(EngineTest::x_output(on_c("O c:\"T\" U c R x:5 U 0 W x")), "fresh");
    EXPECT_EQ(fresh.finish(), "1\r\nsent\r\n");
    b.finish();
  }
  // A lock owner that is no longer alive loses the lock to the next taker.
  {
    Side a("O c U 0 W \"open\",! R go U c W \"x\" U 0 W \"sent\",! R y", "open\r\n");
    Side b("O c U 0 W \"joined\",! R go U c R x#1 U 0 W x,\"!\",! R y", "joined\r\n");
    // The probe takes the lock as a process that is gone.
    ASSERT_TRUE(probe_header([](MemHeader& h) {
      std::atomic_ref<int32_t>(h.owner).store(0x3FFFFFFF);
      h.depth = 1;
    }));
    a.go("sent\r\n");
    b.go("x!\r\n");
    a.finish();
    b.finish();
  }
}

}  // namespace
}  // namespace kovra::test
