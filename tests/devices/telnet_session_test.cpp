// The real `kovra -tnt` on one end of a socket pair, the test as the telnet client on the
// other: Ctrl-C and IAC IP stop M code that never reads, type-ahead is kept for the
// reads that come, and CTRLC=0 lets a loop run on.
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "platform/clock.h"
#include "platform/process.h"
#include "tests/engine/engine_fixture.h"
#include "tests/support/waits.h"
#include "tests/support/process_state.h"

namespace kovra::test {
namespace {

const std::string kNegotiation("\xFF\xFD\x21\xFF\xFB\x03\xFF\xFE\x01\xFF\xFB\x01\x00\r\n", 15);

class TelnetSession {
 public:
  TelnetSession() {
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) throw std::runtime_error("socketpair");
    client_ = pair[0];
    SpawnRequest request;
    request.program = KOVRA_ENGINE_PATH;
    request.args = {"-tnt", "3"};
    request.pass_fds = {{pair[1], 3}};
    std::string error;
    pid_ = platform_spawn(request, error);
    ::close(pair[1]);
    if (pid_ < 0) throw std::runtime_error("kovra not started: " + error);
  }
  TelnetSession(const TelnetSession&) = delete;
  TelnetSession& operator=(const TelnetSession&) = delete;
  ~TelnetSession() {
    if (pid_ > 0) {
      platform_kill(pid_);
      platform_wait_child(pid_, -1);
    }
    ::close(client_);
  }

  void type(const std::string& bytes) const {
    EXPECT_EQ(send(client_, bytes.data(), bytes.size(), MSG_NOSIGNAL), ssize_t(bytes.size()));
  }

  // What the engine sent from the last such call on, up to and with `text`.
  std::string until(const std::string& text) {
    const int64_t deadline = platform_monotonic_ms() + kHangMs;
    while (out_.find(text, seen_) == std::string::npos) {
      const int64_t left = deadline - platform_monotonic_ms();
      pollfd p{client_, POLLIN, 0};
      if (left <= 0 || poll(&p, 1, int(left)) <= 0) break;
      char buffer[512];
      const ssize_t n = recv(client_, buffer, sizeof buffer, 0);
      if (n <= 0) break;
      out_.append(buffer, std::size_t(n));
    }
    const std::size_t end = out_.find(text, seen_);
    const std::size_t stop = end == std::string::npos ? out_.size() : end + text.size();
    std::string part = out_.substr(seen_, stop - seen_);
    seen_ = stop;
    return part;
  }

  // The line's loop runs (see runs_a_loop): `line` was typed and shown back.
  bool loop_runs(long ticks_before) const {
    return eventually([&] { return runs_a_loop(pid_, ticks_before); });
  }
  long cpu_ticks() const { return stat_cpu_ticks(process_stat(pid_)); }

  // Ends the connection; the engine's exit.
  ChildExit hang_up() {
    shutdown(client_, SHUT_RDWR);
    const ChildExit exit = platform_wait_child(pid_, kHangMs);
    if (exit.exited) pid_ = -1;
    return exit;
  }

 private:
  int client_ = -1;
  pid_t pid_ = -1;
  std::string out_;
  std::size_t seen_ = 0;
};

using TelnetSessionTest = EngineTest;

// Runs `line`, then sends `key` while the line's loop runs; what the session showed up
// to the next prompt.
std::string key_in_loop(TelnetSession& session, const std::string& line, const std::string& key) {
  session.type(line + "\r\n");
  session.until(line + "\r\n");
  EXPECT_TRUE(session.loop_runs(session.cpu_ticks())) << line;
  session.type(key);
  return session.until("USER>");
}

TEST_F(TelnetSessionTest, CtrlCFromTheClientStopsALoopThatNeverReads) {
  TelnetSession session;
  ASSERT_EQ(session.until("USER>"), kNegotiation + "USER>");
  const struct {
    const char* what;
    std::string key;
  } keys[] = {{"Ctrl-C", "\x03"}, {"IAC IP", "\xFF\xF4"}};
  for (const auto& k : keys) {
    const std::string shown = key_in_loop(session, "F  S x=1", k.key);
    EXPECT_NE(shown.find("<INTERRUPT>"), std::string::npos) << k.what << ": " << shown;
    session.type("W 6*7\r\n");
    EXPECT_EQ(session.until("USER>"), "W 6*7\r\n42\r\nUSER>") << "the session goes on after " << k.what;
  }
  EXPECT_TRUE(session.hang_up().success());
}

TEST_F(TelnetSessionTest, TypeAheadWaitsForTheReadsUnlessACtrlCDropsIt) {
  TelnetSession session;
  session.until("USER>");
  // Typed while a loop runs: kept for the prompt that follows it.
  session.type("F i=1:1:10 H .05\r\nW \"kept\"\r\n");
  EXPECT_NE(session.until("USER>").find("F i=1:1:10 H .05"), std::string::npos);
  EXPECT_EQ(session.until("USER>"), "W \"kept\"\r\nkept\r\nUSER>");
  // Typed before a Ctrl-C: it belongs to what the Ctrl-C stopped.
  session.type("F  S x=1\r\n");
  session.until("F  S x=1\r\n");
  const long ticks = session.cpu_ticks();
  session.type("W \"dropped\"\r\n");
  ASSERT_TRUE(session.loop_runs(ticks));
  session.type("\x03" "W \"after\"\r\n");
  const std::string shown = session.until("after\r\nUSER>");
  EXPECT_NE(shown.find("<INTERRUPT>"), std::string::npos) << shown;
  EXPECT_EQ(shown.find("dropped"), std::string::npos) << shown;
  EXPECT_TRUE(session.hang_up().success());
}

TEST_F(TelnetSessionTest, CtrlCSwitchedOffLetsTheLoopRunAndReachesReadAsData) {
  TelnetSession session;
  session.until("USER>");
  // IAC IP is dropped, the byte 3 waits as data for READ *.
  const std::string shown =
      key_in_loop(session, "U $I:(/CTRLC=0) X \"F i=1:1:20 H .05\" R *c:5 W \"|\",i,\"|\",c", "\xFF\xF4\x03");
  EXPECT_NE(shown.find("|20|3"), std::string::npos) << shown;
  EXPECT_EQ(shown.find("INTERRUPT"), std::string::npos) << shown;
  EXPECT_TRUE(session.hang_up().success());
}

TEST_F(TelnetSessionTest, ByteFfIsSentDoubled) {
  TelnetSession session;
  session.until("USER>");
  // The client sends the byte 255 in the line doubled too, and sees it echoed so.
  session.type("W *255,\"a\xFF\xFF\",\"|\",$X\r\n");
  EXPECT_EQ(session.until("USER>"), "W *255,\"a\xFF\xFF\",\"|\",$X\r\n\xFF\xFF" "a\xFF\xFF|4\r\nUSER>");
  EXPECT_TRUE(session.hang_up().success());
}

}  // namespace
}  // namespace kovra::test
