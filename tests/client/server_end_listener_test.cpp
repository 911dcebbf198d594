// The listener of the client protocol's server end: its port is ListenPort of section
// TCP, a port another instance holds leaves this one's server end down with the reason
// logged and told by "kvrsvc /status", and only the instance's owner or a user listed in
// AllowedUsers is served on loopback.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "client/kovrasc.h"
#include "tests/client/counted_strings.h"
#include "tests/client/kvrsrv_instance.h"
#include "tests/support/scoped_environment.h"

namespace kovra::test {
namespace {

namespace fs = std::filesystem;

// The value of `expression` read by a new client on `port`, or "(failed)".
std::string read_on(uint16_t port, const std::string& expression) {
  const KVRHANDLE h = KVRCreateConnect("127.0.0.1", int(port), "USER");
  auto value = counted("");
  std::string got = "(failed)";
  if (KVRConnectOpen(h) == 1 && KVRRead(h, counted(expression).get(), value.get()) == 1) got = text(*value);
  KVRDestroyConnect(h);
  return got;
}

using ServerEndListenerTest = KvrsrvInstanceTest;

// A second installation beside the test's own, whose instance runs the same start-up
// script with ListenPort of its own choice; stopped and cleared by the test.
struct SecondInstance {
  std::string home = svc_home() + "second/";
  std::string instance = svc_instance() + "b";
  std::string run = svc_home() + "run2";

  SecondInstance() {
    fs::create_directories(home);
    fs::create_directories(run);
    fs::permissions(run, fs::perms::owner_all);
    svc_install_programs(home);
    replace_file(home + "kovrasrv.x", read_file(KOVRA_SERVER_SCRIPT_PATH));
  }
  ~SecondInstance() {
    kvrsvc("/stop");
    eventually([&] {
      const std::vector<pid_t> left = installation_processes(home);
      for (const pid_t pid : left) kill(pid, SIGKILL);
      return left.empty();
    });
  }
  void configure(uint16_t port) const {
    svc_write_config_in(home, instance, "AutoStartScript=kovrasrv.x\r\n", tcp_section(port));
  }
  SvcRun kvrsvc(const std::string& word) const {
    const ScopedEnvironment environment({{"KOVRA_HOME", home}, {"KOVRA_RUN_DIR", run}});
    const ProbeResult r = run_program(home + "kvrsvc", {word});
    return SvcRun{r.exit, r.out + r.err};
  }
  std::string log() const { return read_file(home + "kovra.log"); }
};

TEST_F(ServerEndListenerTest, AnInstanceWhosePortIsTakenSaysItsServerEndIsDown) {
  serve();
  ASSERT_EQ(engine_output("S ^WHICH=\"A data\""), "");
  SecondInstance b;
  b.configure(port);
  const SvcRun started = b.kvrsvc("/start");
  ASSERT_TRUE(started.exit.success()) << started.out << b.log();

  const std::string refused = "TCP listener on port " + std::to_string(port) +
                              " of address 127.0.0.1 could not be opened: Address already in use.";
  EXPECT_TRUE(eventually([&] { return b.log().find(refused) != std::string::npos; })) << b.log();
  SvcRun status;
  EXPECT_TRUE(eventually([&] {
    status = b.kvrsvc("/status");
    return status.out.find("kovrasrv.x ended in an error") != std::string::npos;
  })) << status.out;
  EXPECT_NE(status.out.find("the server end of the client protocol, is not running"), std::string::npos)
      << status.out;
  EXPECT_NE(b.log().find("kovrasrv.x ended in an error"), std::string::npos) << b.log();

  // On a port of its own the second instance serves its own data there.
  ASSERT_TRUE(b.kvrsvc("/stop").exit.success());
  const uint16_t own_port = free_port();
  b.configure(own_port);
  ASSERT_TRUE(b.kvrsvc("/start").exit.success()) << b.log();
  ASSERT_TRUE(eventually([&] { return try_connect(own_port).ok(); })) << b.log();
  {
    const ScopedEnvironment environment({{"KOVRA_HOME", b.home}, {"KOVRA_RUN_DIR", b.run}});
    const ProbeResult r = run_program(b.home + "kovra", {"-x", "S ^WHICH=\"B data\""});
    ASSERT_TRUE(r.exit.success()) << r.out << r.err;
  }
  EXPECT_EQ(read_on(own_port, "^WHICH"), "B data");
  EXPECT_EQ(read_on(port, "^WHICH"), "A data");
  EXPECT_EQ(b.kvrsvc("/status").out.find("ended in an error"), std::string::npos);
}

// What a client whose socket belongs to `uid` receives from the server end before it
// closes: its greeting, or nothing when the connection is refused. The client is a
// child that takes that uid before it makes its socket.
std::string greeting_as(uid_t uid, uint16_t port) {
  int ends[2];
  if (pipe(ends) != 0) return "(no pipe)";
  const pid_t child = fork();
  if (child == 0) {
    close(ends[0]);
    char got[6];
    ssize_t n = 0;
    if (setgid(uid) == 0 && setuid(uid) == 0) {
      const int fd = socket(AF_INET, SOCK_STREAM, 0);
      const sockaddr_in where = loopback(port);
      if (connect(fd, reinterpret_cast<const sockaddr*>(&where), sizeof where) == 0)
        for (ssize_t r; n < ssize_t(sizeof got) && (r = recv(fd, got + n, sizeof got - size_t(n), 0)) > 0;) n += r;
      if (n > 0 && write(ends[1], got, size_t(n)) != n) _exit(2);
    }
    _exit(0);
  }
  close(ends[1]);
  std::string got;
  char buffer[64];
  for (ssize_t n; (n = read(ends[0], buffer, sizeof buffer)) > 0;) got.append(buffer, size_t(n));
  close(ends[0]);
  int status = 0;
  waitpid(child, &status, 0);
  return got;
}

constexpr uid_t kNobody = 65534;

struct PeerCase {
  const char* name;
  const char* allowed_users;  // the line of section TCP
  bool served;
};

void PrintTo(const PeerCase& c, std::ostream* os) { *os << c.name; }

class ServerEndPeerTest : public KvrsrvInstanceTest, public testing::WithParamInterface<PeerCase> {};

TEST_P(ServerEndPeerTest, ServesTheOwnerAndTheListedUsersOnly) {
  if (geteuid() != 0) GTEST_SKIP() << "a client of another uid needs root to start it";
  serve("", GetParam().allowed_users);
  EXPECT_EQ(greeting_as(0, port), std::string("<OK>:\0", 6)) << "the owner is served";
  const std::string got = greeting_as(kNobody, port);
  const std::string line = "Client protocol: connection from 127.0.0.1 refused: its socket belongs to uid 65534";
  if (GetParam().served) {
    EXPECT_EQ(got, std::string("<OK>:\0", 6));
    EXPECT_EQ(log_text().find(line), std::string::npos) << log_text();
  } else {
    EXPECT_EQ(got, "") << "closed before any greeting";
    EXPECT_TRUE(eventually([&] { return log_text().find(line) != std::string::npos; })) << log_text();
  }
}

INSTANTIATE_TEST_SUITE_P(AllowedUsers, ServerEndPeerTest,
                         testing::Values(PeerCase{"NoneListed", "", false},
                                         PeerCase{"OtherListed", "AllowedUsers=root, 12345\r\n", false},
                                         PeerCase{"ListedByName", "AllowedUsers=root,nobody\r\n", true},
                                         PeerCase{"ListedByUid", "AllowedUsers= 65534 \r\n", true}),
                         [](const testing::TestParamInfo<PeerCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace kovra::test
