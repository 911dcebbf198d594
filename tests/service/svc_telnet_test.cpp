// The telnet listener in this test process, as the service runs it, against a running
// test instance: real TCP connections, and as the session program either the real
// engine or a small script that shows what it was given. Then the listener of a real
// kvrsvc.
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "engine/storage/shared/db_job.h"
#include "platform/clock.h"
#include "platform/tcp_socket.h"
#include "platform/unix_socket.h"
#include "service/svc_state.h"
#include "service/svc_telnet.h"
#include "tests/engine/engine_fixture.h"
#include "tests/service/svc_fixture.h"
#include "tests/support/waits.h"
#include "tests/support/socket_calls.h"

namespace kovra::test {
namespace {

// Writes its arguments, its pid and what its descriptor 3 is to descriptor 3.
constexpr char kSessionScript[] =
    "#!/bin/sh\n"
    "echo \"$1 $2 $$ $(readlink /proc/$$/fd/3 | cut -d: -f1)\" >&3\n";

// A port nobody listens on now.
uint16_t free_port() {
  int fd = -1;
  EXPECT_EQ(platform_tcp_listen("127.0.0.1", 0, 1, fd), TcpListenResult::ok);
  const uint16_t port = test::local_port(fd);
  platform_socket_close(fd);
  return port;
}

// Everything the peer sends until it closes; `closed` false when it did not close before the hang bound.
std::string read_to_end(int fd, bool& closed) {
  std::string text;
  const int64_t deadline = platform_monotonic_ms() + kHangMs;
  closed = false;
  for (;;) {
    const int64_t left = deadline - platform_monotonic_ms();
    if (left <= 0) return text;
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, int(left)) <= 0) continue;
    char buf[256];
    const ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) {
      closed = true;
      return text;
    }
    text.append(buf, size_t(n));
  }
}

// What the peer sends until `text` has come, from the start of the
// connection's text so far.
std::string read_until(int fd, const std::string& text) {
  std::string got;
  const int64_t deadline = platform_monotonic_ms() + kHangMs;
  while (got.find(text) == std::string::npos) {
    const int64_t left = deadline - platform_monotonic_ms();
    if (left <= 0) break;
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, int(left)) <= 0) continue;
    char buf[256];
    const ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    got.append(buf, size_t(n));
  }
  return got;
}

void send_text(int fd, const std::string& bytes) {
  ASSERT_EQ(send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL), ssize_t(bytes.size()));
}

// IAC DO NAWS, IAC WILL SGA, IAC DONT ECHO, IAC WILL ECHO, NUL CR LF.
const std::string kNegotiation("\xFF\xFD\x21\xFF\xFB\x03\xFF\xFE\x01\xFF\xFB\x01\x00\r\n", 15);

// True while some child of this process has ended and was not reaped.
bool unreaped_child() {
  siginfo_t info{};
  return waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid != 0;
}

// The login line the tests' sessions run unless a test gives its own (the last TNT wins).
constexpr char kLoginSection[] = "[Login]\r\nTNT=S login=1\r\n";

struct TelnetTest : EngineTest {
  void SetUp() override {
    EngineTest::SetUp();
    port = free_port();
    ini_without_login = read_file(test_installation().home + "kovra.ini");
    add_ini_lines(kLoginSection);
  }
  void TearDown() override {
    svc_telnet_stop();
    EngineTest::TearDown();
  }

  // Adds sections to kovra.ini: the listener reads Telnet and Login when it starts.
  static void add_ini_lines(const std::string& lines) {
    write_home_file("kovra.ini", read_file(test_installation().home + "kovra.ini") + lines);
  }
  static void install_session_program(const std::string& script) {
    write_home_file("kovra", script);
    std::filesystem::permissions(test_installation().home + "kovra", std::filesystem::perms::owner_all);
  }
  static void install_engine() {
    std::filesystem::remove(test_installation().home + "kovra");
    std::filesystem::create_symlink(KOVRA_ENGINE_PATH, test_installation().home + "kovra");
  }
  // Waits for this start's line: a start before it in the same process logged one too.
  void start_listening() {
    const size_t logged_before = log_text().size();
    svc_telnet_start(port);
    ASSERT_TRUE(eventually([&] {
      return log_text().find("Start telnet service: success.", logged_before) != std::string::npos;
    })) << log_text();
  }
  int connect() const {
    const int fd = test::tcp_connect("127.0.0.1", port);
    EXPECT_GE(fd, 0) << "nobody listens on " << port;
    return fd;
  }

  uint16_t port = 0;
  std::string ini_without_login;
};

TEST_F(TelnetTest, EachConnectionGetsAnEngineOfItsOwnWithTheSocketAsDescriptor3) {
  install_session_program(kSessionScript);
  start_listening();
  // Two clients at the same time, then one more after they are served.
  std::vector<int> clients = {connect(), connect()};
  std::vector<std::string> greetings;
  for (const int fd : clients) {
    bool closed = false;
    greetings.push_back(read_to_end(fd, closed));
    EXPECT_TRUE(closed) << "the service kept its copy of the connection";
    platform_socket_close(fd);
  }
  for (const std::string& greeting : greetings) EXPECT_TRUE(greeting.starts_with("-tnt 3 ")) << greeting;
  for (const std::string& greeting : greetings) EXPECT_TRUE(greeting.ends_with(" socket\n")) << greeting;
  EXPECT_NE(greetings[0], greetings[1]) << "one engine process per connection";

  const int third = connect();
  bool closed = false;
  EXPECT_TRUE(read_to_end(third, closed).starts_with("-tnt 3 "));
  EXPECT_TRUE(closed);
  platform_socket_close(third);
  EXPECT_TRUE(eventually([] { return !unreaped_child(); })) << "ended sessions are reaped";

  svc_telnet_stop();
  EXPECT_LT(test::tcp_connect("127.0.0.1", port), 0) << "the listening socket is closed at the stop";
}

// The real engine on the connection: the negotiation and the prompt, lines run, telnet
// commands kept out of READ, Ctrl-C; the client's close ends the engine, which gives
// its job entry back.
TEST_F(TelnetTest, RealEngineServesTheSessionUntilTheClientCloses) {
  install_engine();
  start_listening();
  const int fd = connect();
  const std::string greeting = read_until(fd, "USER>");
  EXPECT_EQ(greeting, kNegotiation + "USER>");
  EXPECT_EQ(rt_job_count(), 1) << "the session holds a job entry";

  send_text(fd, "W 1+1\r\n");
  EXPECT_EQ(read_until(fd, "USER>"), "W 1+1\r\n2\r\nUSER>");
  // A NOP and a window size of 9 bytes amid the text a READ in the line takes.
  send_text(fd, "R x W \"[\",x,\"]\"\r\n" + std::string("a\xFF\xF1" "b\xFF\xFA\x1F\x00\x50\x00\x18\xFF\xF0" "c\r\n", 16));
  EXPECT_NE(read_until(fd, "USER>").find("abc[abc]"), std::string::npos);
  send_text(fd, "R x\r\nab\x03");
  const std::string interrupted = read_until(fd, "USER>");
  EXPECT_NE(interrupted.find("INTERRUPT"), std::string::npos) << interrupted;
  send_text(fd, "W $X,\",\",$Y\r\n");
  EXPECT_NE(read_until(fd, "USER>").find("\r\n0,"), std::string::npos);

  platform_socket_close(fd);
  EXPECT_TRUE(eventually([] { return rt_job_count() == 0; })) << "the engine did not end";
  EXPECT_TRUE(eventually([] { return !unreaped_child(); }));
  EXPECT_EQ(log_text().find("start mode -tnt"), std::string::npos) << log_text();
}

TEST_F(TelnetTest, LoginLineThatFailsEndsTheSession) {
  install_engine();
  add_ini_lines("[Login]\r\nTNT=W \"in\",1/0\r\n");
  start_listening();
  const int fd = connect();
  bool closed = false;
  const std::string text = read_to_end(fd, closed);
  platform_socket_close(fd);
  EXPECT_TRUE(closed) << text;
  EXPECT_TRUE(text.starts_with(kNegotiation + "in")) << text;
  EXPECT_EQ(text.find("USER>"), std::string::npos) << "no prompt after the failed login line";
  EXPECT_TRUE(eventually([] { return rt_job_count() == 0; }));
}

// With every job entry taken the client is told why it is turned away.
TEST_F(TelnetTest, FullJobTableIsShownToTheClientBeforeTheClose) {
  stop_instance();
  start_instance("ProcessLimit=10\r\n");
  add_ini_lines(kLoginSection);
  std::vector<int32_t> taken;
  for (int32_t fake = 4000000; rt_job_register(fake) != 0; ++fake) taken.push_back(fake);
  ASSERT_EQ(taken.size(), 10u);
  install_engine();
  start_listening();
  // Read before the connection exists: the service's 4 s cannot begin earlier.
  const int64_t connecting = platform_monotonic_ms();
  const int fd = connect();
  bool closed = false;
  EXPECT_EQ(read_to_end(fd, closed), kNegotiation + "\r\nKovra process limit exceeded.\r\n");
  EXPECT_TRUE(closed);
  EXPECT_GE(platform_monotonic_ms() - connecting, 3900) << "the text stays 4 s before the close";
  platform_socket_close(fd);
  for (const int32_t fake : taken) rt_job_unregister(fake);
  EXPECT_EQ(rt_job_count(), 0);
  EXPECT_TRUE(eventually([] { return !unreaped_child(); }));
}

TEST_F(TelnetTest, EngineThatCannotBeStartedCostsOnlyItsConnection) {
  start_listening();  // no session program in the installation
  const int first = connect();
  bool closed = false;
  EXPECT_EQ(read_to_end(first, closed), "");
  EXPECT_TRUE(closed) << "the connection of a session that could not start stays open";
  platform_socket_close(first);
  // The connection is closed before the line reaches the log.
  const std::string failed = "Failed to create telnet process in internal TCP/IP server on port " + std::to_string(port);
  EXPECT_TRUE(eventually([&] { return log_text().find(failed) != std::string::npos; })) << log_text();

  install_session_program(kSessionScript);
  const int second = connect();
  EXPECT_TRUE(read_to_end(second, closed).starts_with("-tnt 3 ")) << "the listener ended";
  platform_socket_close(second);
}

TEST_F(TelnetTest, ListenFailuresAreLoggedAndEndTheListener) {
  int taken = -1;
  ASSERT_EQ(platform_tcp_listen("127.0.0.1", 0, 1, taken), TcpListenResult::ok);
  const uint16_t busy = test::local_port(taken);
  struct Case {
    const char* what;
    std::string address_line;
    uint16_t port;
    std::string first_line;
  };
  const Case cases[] = {
      {"port in use", "", busy, ", address 127.0.0.1: Address already in use"},
      {"address by name", "Address=localhost\r\n", port, "Address localhost of section Telnet is not a numeric IP address."},
      {"address of no local interface", "Address=192.0.2.1\r\n", port,
       ", address 192.0.2.1: Cannot assign requested address"},
  };
  const std::string ini = read_file(test_installation().home + "kovra.ini");
  for (const Case& c : cases) {
    write_home_file("kovra.ini", ini + "[Telnet]\r\n" + c.address_line);
    const size_t before = log_text().size();
    svc_telnet_start(c.port);
    ASSERT_TRUE(eventually([&] { return log_text().find("Failed to start telnet server.", before) != std::string::npos; }))
        << c.what << "\n" << log_text().substr(before);
    const std::string logged = log_text().substr(before);
    EXPECT_NE(logged.find(c.first_line), std::string::npos) << c.what;
    const std::string bind_line = "Failed to bind socket in internal TCP/IP server on port " + std::to_string(c.port);
    EXPECT_LT(logged.find(bind_line), logged.find("Failed to start telnet server.")) << c.what << "\n" << logged;
    EXPECT_EQ(logged.find("Start telnet service: success."), std::string::npos) << c.what;
    svc_telnet_stop();
  }
  platform_socket_close(taken);
}

// Without a login line every client would get an M session as the instance's owner:
// the listener does not start, on any address, and the log says why.
TEST_F(TelnetTest, ListenerDoesNotStartWithoutALoginLine) {
  constexpr char kWhy[] = "Telnet listener not started: section Login of kovra.ini has no TNT line";
  install_session_program(kSessionScript);
  struct Case {
    std::string login_lines;
    bool listens;
  };
  const Case cases[] = {
      {"", false},
      {"[Login]\r\nTNT=\r\nCON=D ^CON\r\n", false},
      {"[Login]\r\nTNT=   \r\n", false},
      {"[Login]\r\nTNT=D ^LOGIN\r\n", true},
  };
  for (const Case& c : cases) {
    write_home_file("kovra.ini", ini_without_login + "[Telnet]\r\nAddress=0.0.0.0\r\n" + c.login_lines);
    const size_t before = log_text().size();
    svc_telnet_start(port);
    if (c.listens) {
      const auto listening = [&] {
        return log_text().find("Start telnet service: success.", before) != std::string::npos;
      };
      EXPECT_TRUE(eventually(listening)) << c.login_lines;
    }
    const std::string logged = log_text().substr(before);
    EXPECT_EQ(logged.find(kWhy) != std::string::npos, !c.listens) << c.login_lines << "\n" << logged;
    const int fd = test::tcp_connect("127.0.0.1", port);
    EXPECT_EQ(fd >= 0, c.listens) << c.login_lines;
    platform_socket_close(fd);
    svc_telnet_stop();
  }
}

TEST_F(TelnetTest, ServiceStopEndsTheListener) {
  install_session_program(kSessionScript);
  start_listening();
  svc_stop_signal().raise();
  EXPECT_TRUE(eventually([&] {
    const int fd = test::tcp_connect("127.0.0.1", port);
    platform_socket_close(fd);
    return fd < 0;
  }));
  svc_telnet_stop();
}

TEST_F(TelnetTest, ListensOnTheConfiguredAddressOnly) {
  install_session_program(kSessionScript);
  add_ini_lines("[Telnet]\r\nAddress=127.0.0.2\r\n");
  start_listening();
  EXPECT_LT(test::tcp_connect("127.0.0.1", port), 0) << "listening on more than the configured address";
  const int fd = test::tcp_connect("127.0.0.2", port);
  ASSERT_GE(fd, 0);
  bool closed = false;
  EXPECT_TRUE(read_to_end(fd, closed).starts_with("-tnt 3 "));
  platform_socket_close(fd);
}


using TelnetServiceTest = SvcTest;

TEST_F(TelnetServiceTest, ConnectionToARunningInstanceGetsASessionThatEndsAtHalt) {
  const uint16_t port = free_port();
  svc_write_config("", "[Telnet]\r\nStart=1\r\nPort=" + std::to_string(port) + "\r\n[Login]\r\nTNT=W 1\r\n");
  start();
  ASSERT_TRUE(eventually([] { return log_text().find("Start telnet service: success.") != std::string::npos; }))
      << log_text();
  for (int session = 0; session < 2; ++session) {
    const int fd = test::tcp_connect("127.0.0.1", port);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(read_until(fd, "USER>"), kNegotiation + "1USER>") << "session " << session;
    send_text(fd, "W 1+1,\" \",$X\r\n");
    EXPECT_EQ(read_until(fd, "USER>"), "W 1+1,\" \",$X\r\n2 2\r\nUSER>") << "session " << session;
    send_text(fd, "H\r\n");
    bool closed = false;
    read_to_end(fd, closed);
    platform_socket_close(fd);
    EXPECT_TRUE(closed) << "session " << session << " did not end at HALT";
  }
  EXPECT_EQ(log_text().find("start mode -tnt"), std::string::npos) << log_text();
  EXPECT_EQ(log_text().find("no TNT line"), std::string::npos);
  stop();
}

TEST_F(TelnetServiceTest, PortInUseIsLoggedAndTheInstanceRunsWithoutTelnet) {
  int taken = -1;
  ASSERT_EQ(platform_tcp_listen("127.0.0.1", 0, 1, taken), TcpListenResult::ok);
  const std::string port = std::to_string(test::local_port(taken));
  svc_write_config("", "[Telnet]\r\nStart=1\r\nPort=" + port + "\r\n[Login]\r\nTNT=W 1\r\n");
  start();
  ASSERT_TRUE(eventually([] { return log_text().find("Failed to start telnet server.") != std::string::npos; }))
      << log_text();
  const std::string log = log_text();
  EXPECT_NE(log.find("Failed to bind socket in internal TCP/IP server on port " + port +
                     ", address 127.0.0.1: Address already in use\r\n"),
            std::string::npos)
      << log;
  EXPECT_EQ(svc_status().state, ServiceState::running);
  stop();
  platform_socket_close(taken);
}

// The shipped settings with telnet turned on to every interface but no login line: no
// client gets a session, and the instance runs on.
TEST_F(TelnetServiceTest, WithoutALoginLineNothingListens) {
  const uint16_t port = free_port();
  svc_write_config("", "[Telnet]\r\nStart=1\r\nAddress=0.0.0.0\r\nPort=" + std::to_string(port) + "\r\n");
  start();
  EXPECT_TRUE(eventually([] { return log_text().find("has been started.") != std::string::npos; }));
  const std::string log = log_text();
  EXPECT_NE(log.find("Telnet listener not started: section Login of kovra.ini has no TNT line"), std::string::npos)
      << log;
  EXPECT_EQ(log.find("Start telnet service: success."), std::string::npos) << log;
  const int fd = test::tcp_connect("127.0.0.1", port);
  EXPECT_LT(fd, 0) << "a client was let in without a login";
  platform_socket_close(fd);
  EXPECT_EQ(engine_output("W 1+1"), "2") << "the instance runs on";
  stop();
}

}  // namespace
}  // namespace kovra::test
