// The telnet device as a principal on one end of a socket pair, the test playing the
// client on the other: the opening negotiation, telnet commands taken out of the input
// however the bytes arrive, line editing with the echo sent back, $X and $Y counted
// from what is sent, Ctrl-C, binary MODE, and the end of the session when the client
// goes away.
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "engine/devices/rt_dev_tnt.h"
#include "engine/devices/rt_dev_tnt_input.h"
#include "engine/core/rt_reftext.h"
#include "engine/runtime/vars/kvr_local.h"
#include "engine/storage/shared/db_wait_checks.h"
#include "platform/clock.h"
#include "tests/runtime/variables_fixture.h"
#include "tests/support/value_helpers.h"
#include "tests/support/process_state.h"
#include "tests/support/waits.h"

namespace kovra {
namespace {

// ---- the protocol filter alone ------------------------------------------------------

// The data bytes, line ends as text MODE gives them, and "!" for each IAC IP.
std::string filtered(const std::vector<std::string>& chunks, bool text_mode, TelnetInput& in) {
  std::string out;
  bool after_cr = false;
  for (const std::string& chunk : chunks)
    for (const char c : chunk) {
      const int data = rt_dev_tnt_input_byte(in, static_cast<unsigned char>(c));
      if (data == kTelnetInterrupt) out += '!';
      if (data >= 0 && !rt_dev_tnt_line_end_partner(after_cr, static_cast<unsigned char>(data), text_mode))
        out += char(data);
    }
  return out;
}

TEST(TelnetInput, CommandsAreTakenOutWhole) {
  const std::string naws("\xFF\xFA\x1F\x00\x50\x00\x18\xFF\xF0", 9);
  const struct {
    const char* what;
    std::string bytes;
    bool text;
    std::string data;
  } cases[] = {
      {"two-byte commands keep the byte after them", "a\xFF\xF1" "b\xFF\xF9" "c\xFF\xF6" "d", true, "abcd"},
      {"IAC IP is the client's Ctrl-C", "a\xFF\xF4" "b\xFF\xFF\xF4", false, "a!b\xFF\xF4"},
      {"option commands drop their option", "\xFF\xFB\x18x\xFF\xFD\x01y\xFF\xFC\x1Fz\xFF\xFE\x03w", true, "xyzw"},
      {"a window-size sub-negotiation", "a" + naws + "b", true, "ab"},
      {"IAC IAC inside a sub-negotiation is payload", std::string("\xFF\xFA\x18\xFF\xFFq\xFF\xF0r"), true, "r"},
      {"IAC IAC is the data byte 255", "a\xFF\xFF" "b", true, "a\xFF" "b"},
      {"CR LF and CR NUL give CR alone", std::string("a\r\nb\r\0c\rd", 9), true, "a\rb\rc\rd"},
      {"a CR LF around a command", "a\r\xFF\xF1\n\r\xFF\xFF\n", true, "a\r\r\xFF\n"},
      {"binary MODE keeps the line ends", std::string("a\r\nb\r\0", 6), false, std::string("a\r\nb\r\0", 6)},
      {"binary MODE still takes commands out", "a\xFF\xF1\xFF\xFF" + naws + "b", false, "a\xFF" "b"},
  };
  for (const auto& c : cases) {
    // Every way of cutting the bytes in two gives the same data: the state survives.
    for (std::size_t cut = 0; cut <= c.bytes.size(); ++cut) {
      TelnetInput in;
      EXPECT_EQ(filtered({c.bytes.substr(0, cut), c.bytes.substr(cut)}, c.text, in), c.data)
          << c.what << ", cut at " << cut;
      EXPECT_EQ(in.state, TelnetInput::data) << c.what;
    }
    TelnetInput one_by_one;
    std::vector<std::string> bytes;
    for (const char b : c.bytes) bytes.emplace_back(1, b);
    EXPECT_EQ(filtered(bytes, c.text, one_by_one), c.data) << c.what;
  }
}

// ---- the device over a socket pair ------------------------------------------------------

constexpr char kNegotiation[] = "\xFF\xFD\x21\xFF\xFB\x03\xFF\xFE\x01\xFF\xFB\x01";

struct TelnetDeviceTest : test::VariablesTest {
  void SetUp() override {
    VariablesTest::SetUp();
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    engine_end = pair[0];
    client = pair[1];
    TelnetSetup setup;
    setup.recall_count = 4;
    setup.recall_size = 16;
    setup.mnemonic_space = "ZTEL";
    dev = rt_dev_tnt_open_principal(engine_end, setup);
    ASSERT_NE(dev, nullptr);
  }
  void TearDown() override {
    if (client >= 0) close(client);
    rt_dev_close(rt_dev_principal(), nullptr, 0);
    VariablesTest::TearDown();
  }

  void type(const std::string& bytes) const {
    ASSERT_EQ(send(client, bytes.data(), bytes.size(), MSG_NOSIGNAL), ssize_t(bytes.size()));
  }
  // Everything the device has sent so far.
  std::string received() const {
    std::string text;
    char buffer[4096];
    for (ssize_t n; (n = recv(client, buffer, sizeof buffer, MSG_DONTWAIT)) > 0;) text.append(buffer, std::size_t(n));
    return text;
  }
  // What the line sent; it must run without an error.
  std::string sent(const std::string& line) {
    received();
    const test::Outcome outcome = run(line);
    EXPECT_EQ(outcome.error, "") << line << ": " << ecode() << " " << place();
    return received();
  }
  static std::string local(const char* name) {
    const StringStackMark mark;
    return std::string(rt_var_string_view(rt_var_string_of(kvr_local_get(*rt_var_ref(rt_linear_parse_ref(rt_var_push_cstr(name)))))));
  }

  DeviceRecord* dev = nullptr;
  int engine_end = -1;
  int client = -1;
};

TEST_F(TelnetDeviceTest, OpensWithTheNegotiationAndCountsItsNewLine) {
  EXPECT_EQ(received(), std::string(kNegotiation) + std::string("\0\r\n", 3));
  EXPECT_EQ(sent("W $X,\",\",$Y"), "0,1");
  EXPECT_EQ(sent("W $P=$I,\" \",$I"), "1 |TNT|" + std::to_string(engine_end));
  EXPECT_EQ(rt_counted_name(dev->mnemonic_space), "ZTEL");
}

TEST_F(TelnetDeviceTest, OutputIsCountedIntoXAndY) {
  const struct {
    const char* line;
    std::string bytes;  // what goes to the client
    const char* xy;     // $X,$Y after it
  } cases[] = {
      {"W \"ab\",!", "ab\r\n", "0,2"},
      {"W \"abc\",?10", "abc       ", "10,1"},
      {"W \"abc\",?2", "abc", "3,1"},
      {"W *27,\"[10C\",\"x\"", "\x1b[10Cx", "1,1"},
      {"W \"a\",*8,*8,*8", "a\b\b\b", "0,1"},
      {"W \"abc\",*9,\"d\"", "abc\td", "9,1"},
      {"W *-1", "", "0,1"},
      {"W *321", "A", "1,1"},
      {"W *255,\"a\xFF\"", "\xFF\xFF" "a\xFF\xFF", "3,1"},  // telnet's data byte 255 goes doubled
      {"W \"ab\",#", "ab\x1b[H\x1b[J", "0,0"},
  };
  for (const auto& c : cases) {
    EXPECT_TRUE(sent("S $Y=1,$X=0").ends_with("\x1b[2;1H")) << "SET $X and $Y move the client's cursor";
    EXPECT_EQ(sent(c.line), c.bytes) << c.line;
    EXPECT_EQ(sent("S %=$X_\",\"_$Y"), "");
    EXPECT_EQ(local("%"), c.xy) << c.line;
  }
  EXPECT_EQ(failure("W *-2"), "COMMAND ,ZCOMMAND, rt_dev_tnt*2116");
}

TEST_F(TelnetDeviceTest, ExplicitCursorMovesSendThePosition) {
  received();
  dev->ops.set_x(dev, 4);
  dev->ops.set_y(dev, 2);
  EXPECT_EQ(received(), "\x1b[2;5H\x1b[3;5H");
  EXPECT_EQ(dev->ops.get_x(dev), 4);
  EXPECT_EQ(dev->ops.get_y(dev), 2);
  EXPECT_EQ(test::raised([&] { dev->ops.set_y(dev, -1); }), "ILLEGAL VALUE ,M43, rt_dev_tnt*2252");
}

TEST_F(TelnetDeviceTest, ReadTakesCommandsOutAndEndsOnceOnCrLf) {
  // A window size of 9 bytes and a NOP around the letters, more than one 8-byte fill.
  type(std::string("a\xFF\xF1" "b\xFF\xFA\x1F\x00\x50\x00\x18\xFF\xF0" "c\r\nd\r\n", 19));
  EXPECT_EQ(sent("R X S K=$KEY R Y"), "abcd") << "the echo";
  EXPECT_EQ(local("X"), "abc");
  EXPECT_EQ(local("K"), "\r");
  EXPECT_EQ(local("Y"), "d") << "the LF of the first CR LF did not end the second READ";
}

TEST_F(TelnetDeviceTest, LinesAreEditedAndRecalled) {
  const struct {
    std::string keys;
    const char* text;
  } cases[] = {
      {"abd\bc\r", "abc"},
      {"ac\x1b[Db\r", "abc"},
      {"xbc\x1b[1~\x7f" "a\r", "abc"},
      {"\x1b[A\r", "abc"},
      {"zz\r\x1b[A\x1b[A\r", "abc"},
  };
  for (const auto& c : cases) {
    type(c.keys);
    sent(c.keys.find("zz") == 0 ? "R X R X" : "R X");
    EXPECT_EQ(local("X"), c.text) << c.keys;
  }
}

TEST_F(TelnetDeviceTest, TimeoutsLengthAndTheKeyOfReadChar) {
  EXPECT_EQ(sent("R X:0 S T=$T,K=$KEY"), "");
  EXPECT_EQ(local("X") + "|" + local("T") + "|" + local("K"), "|0|");
  type("abcdef");
  EXPECT_EQ(sent("R X#3:5 S T=$T,K=$KEY R Y#3"), "abcdef");
  EXPECT_EQ(local("X") + "|" + local("T") + "|" + local("K") + "|" + local("Y"), "abc|1||def");
  type("\x1b[Bq");
  EXPECT_EQ(sent("R *A S K1=$KEY R *B S K2=$KEY R *C:0 S T=$T,K3=$KEY"), "q") << "only q is echoed";
  EXPECT_EQ(local("A") + "|" + local("K1") + "|" + local("B") + "|" + local("K2"), "27|\x1b[B|113|q");
  EXPECT_EQ(local("C") + "|" + local("T") + "|" + local("K3"), "-1|0|");
}

TEST_F(TelnetDeviceTest, CtrlCInterruptsTheRead) {
  type("ab\x03" "cd\r");
  EXPECT_EQ(failure("R X"), "INTERRUPT ,ZINTERRUPT, rt_dev_con*199");
  EXPECT_EQ(sent("S K=$KEY"), "");
  EXPECT_EQ(local("K"), "\x03");
  EXPECT_EQ(sent("R Y"), "cd") << "the bytes after Ctrl-C are left for the next READ";
  EXPECT_EQ(local("Y"), "cd");
  sent("U $I:(/CTRLC=0)");
  type("\x03");
  EXPECT_EQ(sent("R *A:5"), "\x03");
  EXPECT_EQ(local("A"), "3");
}

// A routine that never reads and never ends: the client's Ctrl-C stops it all the same
// (a loop still running at the hang bound is stopped by the flag, and fails the case).
// What the client typed before it belongs to what it stopped; what came after waits for
// the next READ.
TEST_F(TelnetDeviceTest, CtrlCFromTheClientInterruptsCodeThatDoesNotRead) {
  const struct {
    const char* what;
    const char* use;
    std::string bytes;
  } cases[] = {
      {"Ctrl-C", "U $I:(/MODE=\"T\")", "ab\x03" "cd\r"},
      {"IAC IP", "U $I:(/MODE=\"T\")", "ab\xFF\xF4" "cd\r"},
      {"IAC IP in binary MODE", "U $I:(/MODE=\"B\":/TERM=\"\r\")", "ab\xFF\xF4" "cd\r"},
  };
  for (const auto& c : cases) {
    sent(c.use);
    // The bytes come once the loop runs on this thread.
    const pid_t runner = gettid();
    const long ticks = test::stat_cpu_ticks(test::thread_stat(runner));
    std::atomic<bool> stopped{false}, rescued{false};
    std::thread client([&] {
      test::eventually([&] { return test::stat_cpu_ticks(test::thread_stat(runner)) >= ticks + test::kLoopTicks; });
      type(c.bytes);
      if (test::eventually([&] { return stopped.load(); })) return;
      rescued = true;
      interrupt_flag() = true;
    });
    EXPECT_EQ(failure("F  S x=$G(x)+1"), "INTERRUPT ,ZINTERRUPT, rt_dev_con*199") << c.what;
    stopped = true;
    client.join();
    EXPECT_FALSE(rescued.load()) << "the client's Ctrl-C did not stop the loop: " << c.what;
    EXPECT_EQ(failure("R Y:5"), "no error") << c.what;
    EXPECT_EQ(local("Y"), "cd") << c.what;
  }
}

TEST_F(TelnetDeviceTest, CtrlCIsDataOrDroppedWhereTheSwitchesSaySo) {
  const struct {
    const char* use;
    std::string bytes;
    std::string read;  // by R Y, which a Ctrl-C taken as one would interrupt
  } cases[] = {
      {"U $I:(/CTRLC=0)", "ab\x03" "cd\r", "ab\x03" "cd"},
      {"U $I:(/CTRLC=0)", "ab\xFF\xF4" "cd\r", "abcd"},
      {"U $I:(/CTRLC=1:/MODE=\"B\":/TERM=\"\r\")", "ab\x03" "cd\r", "ab\x03" "cd"},
  };
  for (const auto& c : cases) {
    sent(c.use);
    type(c.bytes);
    EXPECT_EQ(failure("R Y:5"), "no error") << c.use;
    EXPECT_EQ(local("Y"), c.read) << c.use;
  }
}

TEST_F(TelnetDeviceTest, BinaryModeEndsOnlyOnTermLengthOrTimeout) {
  sent("U $I:(/MODE=\"B\":/TERM=\"END\")");
  type(std::string("a\r\nb\x03\0cENDrest", 14));
  EXPECT_EQ(sent("R X S K=$KEY R Y#2:1"), "") << "nothing echoed";
  EXPECT_EQ(local("X"), std::string("a\r\nb\x03\0c", 7));
  EXPECT_EQ(local("K"), "END");
  EXPECT_EQ(local("Y"), "re");
}

TEST_F(TelnetDeviceTest, ClientThatClosesEndsTheProcessAndTheSocketIsClosedOnce) {
  close(client);
  client = -1;
  EXPECT_TRUE(run("R X").halted) << "the terminate path";
  EXPECT_TRUE(run("R Y").halted) << "a read on a dead connection ends it again, never waits";
  EXPECT_EQ(run("W \"x\"").error, "") << "writes to a dead connection go nowhere";

  dev->ops.close(dev, nullptr, 0);
  EXPECT_EQ(fcntl(engine_end, F_GETFD), -1) << "the close slot closed the socket";
  const int reused = dup(STDERR_FILENO);  // takes the freed number back
  ASSERT_EQ(reused, engine_end);
  rt_dev_close(dev, nullptr, 0);  // as the exit path does
  EXPECT_NE(fcntl(reused, F_GETFD), -1) << "the socket was closed twice";
  close(reused);
}

TEST_F(TelnetDeviceTest, SendToAClosedClientEndsTheProcess) {
  close(client);
  client = -1;
  EXPECT_TRUE(run("W \"x\"").halted);
  EXPECT_EQ(run("W \"y\"").error, "");
}

}  // namespace
}  // namespace kovra
