// The serial port device run by the real program on a test instance, on a
// pseudo-terminal pair the test makes: its slave is port 1 (key COM1 of section Serial)
// and the test drives the master side.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <string>

#include "engine/runtime/process/rt_proc.h"
#include "platform/clock.h"
#include "platform/serial_port.h"
#include "tests/engine/line_cases.h"

namespace kovra::test {
namespace {

struct SerialTest : EngineTest {
  void SetUp() override {
    master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(master, 0);
    ASSERT_EQ(::grantpt(master), 0);
    ASSERT_EQ(::unlockpt(master), 0);
    const std::string slave_path = ::ptsname(master);
    // Held by the test, so that the port's settings outlive the engine that made them.
    slave = ::open(slave_path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(slave, 0);
    start_instance("", "[Serial]\r\nCOM1=" + slave_path + "\r\n");
  }
  void TearDown() override {
    stop_instance();
    close_master();
    if (slave >= 0) ::close(slave);
  }
  void close_master() {
    if (master >= 0) ::close(master);
    master = -1;
  }
  void to_port(const std::string& bytes) {
    ASSERT_EQ(::write(master, bytes.data(), bytes.size()), ssize_t(bytes.size()));
    // Bytes written to the master reach the port's input queue a moment later.
    ASSERT_TRUE(eventually([&] {
      int waiting = 0;
      return ::ioctl(slave, FIONREAD, &waiting) == 0 && waiting >= int(bytes.size());
    }));
  }
  // What the port sent, read from the master until nothing more comes for a while.
  std::string from_port() {
    std::string got;
    pollfd p{master, POLLIN, 0};
    char bytes[256];
    while (::poll(&p, 1, 200) == 1 && (p.revents & POLLIN) != 0) {
      const ssize_t n = ::read(master, bytes, sizeof bytes);
      if (n <= 0) break;
      got.append(bytes, std::size_t(n));
    }
    return got;
  }
  // Runs `line`, which writes "|" on standard output once the port waits for input and
  // reads `go` from standard input first when it holds R go; the master then sends
  // `bytes`, and the engine is told to go on.
  EngineResult run_feeding(const std::string& line, const std::string& bytes) {
    EngineProcess engine({"-x", line});
    EXPECT_TRUE(engine.read_until("|")) << engine.out;
    to_port(bytes);
    engine.write("go\n");
    engine.close_input();
    return engine.finish();
  }

  int master = -1;
  int slave = -1;
};

constexpr char kOpenT[] = "S p=\"|COM|1\" O p:\"T\" U 0 W \"|\" R go U p ";
constexpr char kOpenB[] = "S p=\"|COM|1\" O p U 0 W \"|\" R go U p ";

TEST_F(SerialTest, NamesOpenOnlyAMappedPortNumber) {
  expect_outputs({
      {"O \"|COM|1\"::1 W $T,$D(^$DEVICE(\"|COM|1\")) C \"|COM|1\" W $D(^$DEVICE(\"|COM|1\"))", "110"},
      {"F n=\"|COM|01\",\"|COM|0\",\"|COM|12345\",\"|COM|1a\",\"|COM|\" O n::1 W $T", "00000"},
  });
  if (::access("/dev/ttyS1", F_OK) != 0) expect_outputs({{"O \"|COM|2\"::1 W $T", "0"}});

  EngineProcess holder({"-x", "O \"|COM|1\" W \"held\" R go"});
  ASSERT_TRUE(holder.read_until("held")) << holder.out;
  expect_outputs({{"O \"|COM|1\"::1 W $T", "0"}});
  holder.write("go\n");
  holder.close_input();
  EXPECT_TRUE(holder.finish().exit.success());
}

TEST_F(SerialTest, KeywordsAreCheckedAtOpenAndUse) {
  struct Case {
    std::string keyword;
    bool accepted;
  };
  const Case cases[] = {
      {"BAUD=9600", true},       {"BAUD=250000", true},     {"BAUD=100", false},     {"BAUD=300000", false},
      {"STOPBITS=1.5", true},    {"STOPBITS=3", false},     {"BUFSIZE=32768", true}, {"BUFSIZE=32769", false},
      {"PARITY=5", false},       {"XONCHAR=\"\"", false},
  };
  const std::string refused = ",ZDEVPARAM,";
  for (const Case& c : cases) {
    const std::string opened = "O \"|COM|1\":(/" + c.keyword + ") W \"ok\"";
    const std::string retried = "W $D(^$DEVICE(\"|COM|1\")) O \"|COM|1\"::1 W $T";
    EXPECT_EQ(x_output(ecode_then(opened, retried)), c.accepted ? "ok" : refused + "01") << c.keyword;
    const std::string used = "O \"|COM|1\" U \"|COM|1\":(/" + c.keyword + ") U 0 W \"ok\"";
    EXPECT_EQ(x_output(ecode_then(used)), c.accepted ? "ok" : refused) << c.keyword;
  }
  // The settings as the port reads them back.
  EXPECT_EQ(x_output("O \"|COM|1\":(/BAUD=9600) W \"ok\""), "ok");
  EXPECT_EQ(platform_serial_speed(slave), 9600);
  EXPECT_EQ(x_output("O \"|COM|1\":(/BAUD=250000:/STOPBITS=1.5) W \"ok\""), "ok");
  EXPECT_EQ(platform_serial_speed(slave), 250000);
  termios t{};
  ASSERT_EQ(::tcgetattr(slave, &t), 0);
  EXPECT_NE(t.c_cflag & CSTOPB, 0u);
}

TEST_F(SerialTest, Reads) {
  const std::string dollar_key = "S k=$KEY U 0 W x,\"/\",$L(k),\"/\",$A(k),\"/\",$A(k,2)";
  EXPECT_EQ(run_feeding(kOpenT + std::string("R x ") + dollar_key, "ab\r\n").out, "|ab/2/13/10");
  EXPECT_EQ(run_feeding(kOpenT + std::string("R x ") + dollar_key, "\n").out, "|/1/10/-1");
  EXPECT_EQ(run_feeding(kOpenB + std::string("R x#3 R *y U 0 W x,y"), "abcd").out, "|abc100");
  // A lone CR is a byte like any other: the port's line discipline does not touch it.
  EXPECT_EQ(run_feeding(kOpenT + std::string("R x U 0 W $A(x,2),\"/\",$L(x)"), "a\rb\n").out, "|13/3");
  EXPECT_EQ(run_feeding(kOpenB + std::string("R *x U 0 W x"), "\r").out, "|13");

  const int64_t start = platform_monotonic_ms();
  EXPECT_EQ(x_output("O \"|COM|1\" U \"|COM|1\" R x:1 S t=$T U 0 W \"[\",x,\"]\",t"), "[]0");
  EXPECT_GE(platform_monotonic_ms() - start, 900);
}

TEST_F(SerialTest, WritesWithoutEcho) {
  EXPECT_EQ(x_output("O \"|COM|1\" U \"|COM|1\" W \"x\",! U 0 W \"ok\""), "ok");
  EXPECT_EQ(from_port(), "x\n");
  EXPECT_EQ(run_feeding("S p=\"|COM|1\" O p:\"T\" U p W \"x\",!,?3 U 0 W \"|\" R go U p R *c U 0 W c", "q").out,
            "|113");
  EXPECT_EQ(from_port(), "x\r\n   ") << "no echo of the q the port received";
}

TEST_F(SerialTest, WriteFormfeedDiscardsInputAndZbIsZero) {
  EXPECT_EQ(run_feeding(kOpenB + std::string("W # R x:0 S a=$ZA,b=$ZB U 0 W \"[\",x,\"]\",a,b"), "abc").out,
            "|[]00");
  EXPECT_EQ(from_port(), "");
}

TEST_F(SerialTest, ClosedOtherSideEndsAWaitingReadWithReadError) {
  EngineProcess engine({"-x", ecode_then("O \"|COM|1\" U 0 W \"|\" U \"|COM|1\" R x")});
  ASSERT_TRUE(engine.read_until("|")) << engine.out;
  close_master();
  const EngineResult r = engine.finish();
  EXPECT_TRUE(r.exit.success());
  EXPECT_EQ(r.out, "|,ZREAD,");
}

TEST_F(SerialTest, InterruptAndTerminateEndAWaitingRead) {
  {
    EngineProcess engine({"-x", ecode_then("O \"|COM|1\" U 0 W \"|\" U \"|COM|1\" R x")});
    ASSERT_TRUE(engine.read_until("|")) << engine.out;
    ::kill(engine.pid(), SIGINT);
    const EngineResult r = engine.finish();
    EXPECT_EQ(r.out, "|,ZINTERRUPT,");
  }
  EngineProcess engine({"-x", "O \"|COM|1\" U 0 W \"|\" U \"|COM|1\" R x U 0 W \"read\""});
  ASSERT_TRUE(engine.read_until("|")) << engine.out;
  rt_proc_signal(engine.pid(), ctl_terminate);
  const EngineResult r = engine.finish();
  EXPECT_TRUE(r.exit.success()) << r.exit.code;
  EXPECT_EQ(r.out, "|");
}

// $VIEW's serial items on the current port: a waited event, an escape function, and the
// modem status, which a pseudo-terminal does not have.
TEST_F(SerialTest, ViewEventsEscapesAndModemStatus) {
  write_home_file("f.txt", "");
  // A character received (event 1) ends the wait; READ still gets it.
  const EngineResult r = run_feeding(
      "O \"|COM|1\" U 0 W \"|\" R go U \"|COM|1\" S e=$V(\"DEV\",5,1,60) R y#1:5 U 0 W e,y", "x");
  EXPECT_TRUE(r.exit.success());
  EXPECT_EQ(r.out, "|1x");
  const std::string port = "O \"|COM|1\" U \"|COM|1\" ";
  const std::string file = "\"|FILE|" + test_installation().home + "f.txt\"";
  expect_outputs({
      {port + "S e=$V(\"DEV\",5,0) U 0 W e", "0"},
      {port + "S e=$V(\"DEV\",6,7) U 0 W \"[\",e,\"]\"", "[]"},
      {ecode_after(port + "S e=$V(\"DEV\",6,99)"), ",ZFUNCTION,"},
      {ecode_after(port + "S e=$V(\"DEV\",7)"), ",ZDEVICE,"},
      {ecode_after("O " + file + " U " + file + " S e=$V(\"DEV\",7)"), ",ZFUNCTION,"},
  });
}

}  // namespace
}  // namespace kovra::test
