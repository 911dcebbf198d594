// The server end of the client protocol on a real instance: kvrsvc runs the start-up
// script kovrasrv.x made by the build (its listener on a port of the test's choice), and
// clients talk to it through libkovrasc, each connection served by a job of its own.
#include <gtest/gtest.h>

#include <linux/tcp.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "client/kovrasc.h"
#include "tests/client/counted_strings.h"
#include "tests/client/kvrsrv_instance.h"

namespace kovra::test {
namespace {

using namespace std::string_literals;

// What the hooks of the one handle that has them received.
struct Hooked {
  std::string output;
  std::vector<std::string> chunks;
  std::string answer;  // the callback hook's answer
  std::vector<std::string> requests;
};
Hooked hooked;

void output_hook(KVRHANDLE, _KOVRASTR* piece) { hooked.output += text(*piece); }
void group_read_hook(KVRHANDLE, _KOVRASTR* chunk) { hooked.chunks.push_back(text(*chunk)); }
void callback_hook(KVRHANDLE, _KOVRASTR* request, _KOVRASTR* answer) {
  hooked.requests.push_back(text(*request));
  answer->length = uint16_t(hooked.answer.size());
  std::memcpy(answer->data, hooked.answer.data(), hooked.answer.size());
}

// One session through the library.
class Client {
 public:
  explicit Client(uint16_t port, const char* name_space = "USER")
      : handle_(KVRCreateConnect("127.0.0.1", int(port), name_space)) {}
  ~Client() { KVRDestroyConnect(handle_); }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  KVRHANDLE handle() const { return handle_; }
  int open() { return KVRConnectOpen(handle_); }
  // The value, or "(failed: <last error>)".
  std::string read(const std::string& expression) {
    auto value = counted("");
    if (KVRRead(handle_, counted(expression).get(), value.get()) != 1) return "(failed: " + error() + ")";
    return text(*value);
  }
  int write(const std::string& name, const std::string& value) {
    return KVRWrite(handle_, counted(name).get(), counted(value).get());
  }
  int kill(const std::string& reference) { return KVRKill(handle_, counted(reference).get()); }
  int execute(const std::string& commands) { return KVRExecute(handle_, counted(commands).get()); }
  int execute_output(const std::string& commands) { return KVRExecuteOutput(handle_, counted(commands).get()); }
  std::string error() const {
    auto last = counted("");
    KVRGetLastError(handle_, last.get());
    return text(*last);
  }

 private:
  KVRHANDLE handle_;
};

bool has_switch(pid_t pid, const std::string& name) {
  return read_file("/proc/" + std::to_string(pid) + "/cmdline").find(name + '\0') != std::string::npos;
}

// A spare engine still waiting for its connection: its descriptor 3 is the unix socket
// the connection comes on.
bool waiting_spare(pid_t pid) {
  if (!has_switch(pid, "-jobspare")) return false;
  std::error_code error;
  const std::string link = std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/fd/3", error).string();
  if (error || !link.starts_with("socket:[")) return false;
  const std::string inode = link.substr(8, link.size() - 9);
  std::istringstream table(read_file("/proc/net/unix"));
  for (std::string line; std::getline(table, line);) {
    std::istringstream fields(line);
    std::string field;
    for (int column = 0; column < 7 && fields >> field; ++column) {
    }
    if (field == inode) return true;
  }
  return false;
}

std::vector<pid_t> waiting_spares() {
  std::vector<pid_t> spares;
  for (const pid_t pid : svc_instance_processes())
    if (waiting_spare(pid)) spares.push_back(pid);
  return spares;
}

// The engines serving a client: JOB children started on a connection, and spare ones
// handed a connection.
std::size_t serving_jobs() {
  std::size_t count = 0;
  for (const pid_t pid : svc_instance_processes())
    if (has_switch(pid, "-jobsocket") || (has_switch(pid, "-jobspare") && !waiting_spare(pid))) ++count;
  return count;
}

// The data segments that reached this end of a connection so far.
uint32_t data_segments_in(int fd) {
  tcp_info info{};
  socklen_t length = sizeof info;
  if (getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &length) != 0) return 0;
  return info.tcpi_data_segs_in;
}

struct ServerEndTest : KvrsrvInstanceTest {
  // Room for the twenty clients of a test.
  void SetUp() override { serve("ProcessLimit=64\r\n"); }
};

TEST_F(ServerEndTest, ReadsWritesAndKills) {
  Client c(port);
  ASSERT_EQ(c.open(), 1) << c.error();
  EXPECT_EQ(c.read("1+2"), "3");
  EXPECT_EQ(c.write("A", "xyz"), 1);
  EXPECT_EQ(c.read("A"), "xyz");
  EXPECT_EQ(c.kill("A"), 1);
  EXPECT_EQ(c.read("$D(A)"), "0");
  EXPECT_EQ(c.read("$ZNSPACE"), "USER");
  EXPECT_EQ(c.read("\"\""), "");

  const std::string longest(32767, 'q'), binary("a\0b\0\0c"s);
  for (const std::string& value : {longest, binary}) {
    EXPECT_EQ(c.write("V", value), 1) << c.error();
    EXPECT_EQ(c.read("V"), value);
  }
  EXPECT_EQ(c.read("$L(V)"), "6");

  Client other(port);
  ASSERT_EQ(other.open(), 1) << other.error();
  EXPECT_EQ(c.write("^T", "1"), 1);
  EXPECT_EQ(other.read("^T"), "1");
  EXPECT_EQ(other.read("$D(A)+$D(V)"), "0") << "each connection has locals of its own";
}

TEST_F(ServerEndTest, OutputCallbacksAndChunksReachTheHooks) {
  Client c(port);
  ASSERT_EQ(c.open(), 1) << c.error();
  hooked = Hooked{};
  ASSERT_EQ(KVRSetOutput(c.handle(), output_hook), 1);
  ASSERT_EQ(KVRSetGroupRead(c.handle(), group_read_hook), 1);

  EXPECT_EQ(c.execute("W \"hidden\""), 1) << c.error();
  EXPECT_EQ(hooked.output, "");
  EXPECT_EQ(c.execute_output("W \"hi\",!"), 1) << c.error();
  EXPECT_EQ(hooked.output, "hi\n");
  EXPECT_EQ(c.read("$IO"), "|NULL|") << "the null device current again after an execution, not its device";

  hooked.chunks.clear();
  EXPECT_EQ(c.execute("D CHUNK^%KVRSRV(\"a\"),CHUNK^%KVRSRV(\"b\")"), 1) << c.error();
  EXPECT_EQ(hooked.chunks, (std::vector<std::string>{"a", "b"}));

  hooked.answer = "pong";
  EXPECT_EQ(c.execute("S ^cb=$$CALLBACK^%KVRSRV(\"ping\")"), 1) << c.error();
  EXPECT_EQ(c.read("^cb"), "") << "no callback hook yet";
  ASSERT_EQ(KVRSetCallback(c.handle(), callback_hook), 1);
  EXPECT_EQ(c.execute("S ^cb=$$CALLBACK^%KVRSRV(\"ping\")"), 1) << c.error();
  EXPECT_EQ(hooked.requests, std::vector<std::string>{"ping"});
  EXPECT_EQ(c.read("^cb"), "pong");

  // A terminal request's raw stream carries no messages: both entries refuse.
  for (const std::string& line : {"D CHUNK^%KVRSRV(\"a\")"s, "S x=$$CALLBACK^%KVRSRV(\"ping\")"s}) {
    hooked.output.clear();
    EXPECT_EQ(c.execute_output("W \"before\" " + line), 0) << line;
    EXPECT_EQ(hooked.output, "before") << line;
    EXPECT_NE(c.error().find("INTERMINAL^%KVRSRV"), std::string::npos) << c.error();
    EXPECT_EQ(c.read("1"), "1") << line;
  }
}

// What the code of a request writes never reaches the protocol stream, also when an
// earlier request left the principal device current ("U $P", as every capture of the web
// gateway's templates ends).
TEST_F(ServerEndTest, OutputOfRequestsStaysOffTheStream) {
  Client c(port);
  ASSERT_EQ(c.open(), 1) << c.error();
  ASSERT_EQ(c.execute("S ^ROUTINE(\"KVRW\",1)=\"F() W \"\"<p>leak\"\",! Q 7\""), 1) << c.error();
  ASSERT_EQ(c.read("$V(\"ROU\",\"c\",\"KVRW\")"), "0");
  hooked = Hooked{};
  ASSERT_EQ(KVRSetOutput(c.handle(), output_hook), 1);
  for (const std::string& before : {"U $P"s, "W 1"s}) {
    SCOPED_TRACE(before);
    EXPECT_EQ(c.execute(before), 1) << c.error();
    EXPECT_EQ(c.read("$$F^KVRW_\"!\""), "7!");
    EXPECT_EQ(c.execute("U $P"), 1) << c.error();
    EXPECT_EQ(c.write("X($$F^KVRW)", "v"), 1) << c.error();
    EXPECT_EQ(c.execute("U $P"), 1) << c.error();
    EXPECT_EQ(c.read("X(7)"), "v");
    EXPECT_EQ(c.execute("U $P"), 1) << c.error();
    EXPECT_EQ(c.kill("X($$F^KVRW)"), 1) << c.error();
    EXPECT_EQ(c.read("$D(X)"), "0");
  }
  EXPECT_EQ(hooked.output, "");
}

TEST_F(ServerEndTest, ErrorsAreRepliedAndTheConnectionGoesOn) {
  Client c(port);
  ASSERT_EQ(c.open(), 1) << c.error();
  const struct {
    std::string request;
    std::string error;
  } cases[] = {
      {"1/0", "<DIVIDE>"},
      {"$$NOSUCH^NOROUTINE", "<NOROUTINE>"},
      {"UNDEF", "<UNDEFINED>"},
      {std::string(32768, '1'), "<MAXSTRING>"},  // read whole, so the next request is in step
  };
  for (const auto& k : cases) {
    auto value = counted("untouched");
    EXPECT_EQ(KVRRead(c.handle(), counted(k.request).get(), value.get()), 0) << k.error;
    const std::string error = c.error();
    EXPECT_NE(error.find(k.error), std::string::npos) << error;
    EXPECT_EQ(c.read("$ZERROR"), error) << "$ZERROR stays for the client to read";
    EXPECT_EQ(c.read("$ECODE"), "");
    EXPECT_EQ(c.read("1"), "1");
  }
  EXPECT_EQ(c.write("^X(\"\")", "1"), 0);
  EXPECT_NE(c.error().find("<SUBSCRIPT>"), std::string::npos) << c.error();
  EXPECT_EQ(c.execute("S x=1 D NOLABEL"), 0);
  EXPECT_NE(c.error().find("<NOLINE>"), std::string::npos) << c.error();

  // An error under a terminal request comes after the raw stream ends.
  hooked = Hooked{};
  ASSERT_EQ(KVRSetOutput(c.handle(), output_hook), 1);
  EXPECT_EQ(c.execute_output("W \"part\" W 1/0"), 0);
  EXPECT_EQ(hooked.output, "part");
  EXPECT_NE(c.error().find("<DIVIDE>"), std::string::npos) << c.error();

  // The client's KILL and NEW leave the serving loop whole.
  EXPECT_EQ(c.execute("K  N"), 1) << c.error();
  EXPECT_EQ(c.read("1"), "1");
  EXPECT_EQ(c.execute("K  S A=5"), 1) << c.error();
  EXPECT_EQ(c.read("A"), "5");

  Client elsewhere(port, "NOSUCH");
  EXPECT_EQ(elsewhere.open(), 0);
  EXPECT_NE(elsewhere.error().find("<NAMESPACE>"), std::string::npos) << elsewhere.error();
}

// A 0x00 that the code of a terminal request writes would end its raw stream early: the
// closing message would then be read as the next request's answer. It is dropped, also
// when written after "U $P" or followed by an error, and every later answer is its own.
TEST_F(ServerEndTest, NulInTerminalOutputKeepsTheSessionInStep) {
  Client c(port);
  ASSERT_EQ(c.open(), 1) << c.error();
  hooked = Hooked{};
  ASSERT_EQ(KVRSetOutput(c.handle(), output_hook), 1);
  const struct {
    std::string commands;
    int result;
    std::string output;
  } cases[] = {
      {"W \"abc\",$C(0),\"def\"", 1, "abcdef"},
      {"W \"abc\",*0,*256,\"def\"", 1, "abcdef"},
      {"U $P W $C(0,0),\"abc\",$C(0) U $P W \"def\",$C(0)", 1, "abcdef"},
      {"W \"abc\",$C(0) W 1/0", 0, "abc"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.commands);
    hooked.output.clear();
    EXPECT_EQ(c.execute_output(k.commands), k.result) << c.error();
    EXPECT_EQ(hooked.output, k.output);
    EXPECT_EQ(c.read("1*100"), "100");
    EXPECT_EQ(c.read("2*100"), "200");
    EXPECT_EQ(c.read("3*100"), "300");
  }
  EXPECT_EQ(c.write("V", "a\0b"s), 1) << c.error();
  EXPECT_EQ(c.read("V"), "a\0b"s) << "the answers of other requests keep their 0x00 bytes";
}

// A frame out of step closes the connection; the job ends.
TEST_F(ServerEndTest, UnknownRequestEndsTheJob) {
  for (const std::string& frame : {"q\0" "1\0" "x"s, "r\0" "1a\0" "x"s, "c\0" "0\0"s}) {
    Peer peer = try_connect(port);
    ASSERT_EQ(peer.receive(6), "<OK>:\0"s);
    peer.send(frame);
    EXPECT_EQ(peer.receive_all(), "");
  }
  EXPECT_TRUE(eventually([] { return serving_jobs() == 0; })) << svc_describe(svc_instance_processes());
}

TEST_F(ServerEndTest, TwentyClientsEachReadWhatTheyWrote) {
  constexpr int kClients = 20, kPairs = 1000;
  std::vector<std::string> failures(kClients);
  std::vector<std::thread> threads;
  for (int i = 0; i < kClients; ++i)
    threads.emplace_back([&, i] {
      Client c(port);
      if (c.open() != 1) {
        failures[std::size_t(i)] = "open: " + c.error();
        return;
      }
      const std::string node = "^P(" + std::to_string(i) + ")";
      for (int k = 0; k < kPairs && failures[std::size_t(i)].empty(); ++k) {
        const std::string value = std::to_string(i) + "-" + std::to_string(k);
        if (c.write("L", value) != 1 || c.read("L") != value || c.write(node, value) != 1 || c.read(node) != value)
          failures[std::size_t(i)] = "pair " + std::to_string(k) + ": " + c.error();
      }
    });
  for (std::thread& t : threads) t.join();
  for (int i = 0; i < kClients; ++i) EXPECT_EQ(failures[std::size_t(i)], "") << "client " << i;
}

TEST_F(ServerEndTest, KilledClientLeavesNoServingJob) {
  ASSERT_TRUE(eventually([] { return serving_jobs() == 0; }));
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  const pid_t client = fork();
  ASSERT_GE(client, 0);
  if (client == 0) {
    Client c(port);
    const char opened = c.open() == 1 && c.read("1") == "1" ? '1' : '0';
    if (write(ready[1], &opened, 1) != 1) _exit(1);
    for (;;) pause();
  }
  close(ready[1]);
  char opened = 0;
  EXPECT_EQ(read(ready[0], &opened, 1), 1);
  close(ready[0]);
  EXPECT_EQ(opened, '1');
  EXPECT_EQ(serving_jobs(), 1u);
  kill(client, SIGKILL);
  waitpid(client, nullptr, 0);
  EXPECT_TRUE(eventually([] { return serving_jobs() == 0; })) << svc_describe(svc_instance_processes());
}

// A client that goes away while its request runs on (a loop that never ends): the serving
// job ends all the same, at its next safe point, as any job ends: its transaction undone,
// its lock given up, and a line in the log. A client that closes between its requests
// ends its job with no line.
TEST_F(ServerEndTest, ClientGoneMidRequestEndsItsJob) {
  Client watcher(port);
  ASSERT_EQ(watcher.open(), 1) << watcher.error();
  // 1 while another process holds ^HUP.
  const auto lock_held = [&] {
    return watcher.execute("L +^HUP:0 S r='$T L:'r -^HUP") == 1 && watcher.read("r") == "1";
  };
  const std::string request = "S ^HUPJ=$J TS  S ^HUP=1 L +^HUP F  S x=1";
  enum class Gone { closed, reset, killed };
  for (const Gone gone : {Gone::closed, Gone::reset, Gone::killed}) {
    SCOPED_TRACE(int(gone));
    Peer peer;
    pid_t client = -1;
    if (gone == Gone::killed) {
      client = fork();
      ASSERT_GE(client, 0);
      if (client == 0) {
        Client c(port);
        if (c.open() == 1) c.execute(request);
        _exit(0);
      }
    } else {
      peer = try_connect(port);
      ASSERT_EQ(peer.receive(6), "<OK>:\0"s);
      peer.send("x\0"s + std::to_string(request.size()) + '\0' + request);
    }
    ASSERT_TRUE(eventually([&] { return watcher.read("$D(^HUPJ)") == "1" && lock_held(); })) << log_text();
    const std::string job = watcher.read("^HUPJ");
    switch (gone) {
      case Gone::closed: peer.close(); break;
      case Gone::reset: peer.reset(); break;
      case Gone::killed:
        kill(client, SIGKILL);
        waitpid(client, nullptr, 0);
        break;
    }
    ASSERT_TRUE(eventually([&] { return watcher.read("$D(^$JOB(" + job + "))") == "0"; }))
        << svc_describe(svc_instance_processes());
    EXPECT_NE(log_text().find("Job " + job + " ended: its client closed the connection."), std::string::npos)
        << log_text();
    EXPECT_FALSE(lock_held()) << "the lock is free";
    EXPECT_EQ(watcher.read("$D(^HUP)"), "0") << "the transaction is undone";
    EXPECT_EQ(watcher.kill("^HUPJ"), 1);
  }

  std::string idle;
  {
    Client c(port);
    ASSERT_EQ(c.open(), 1) << c.error();
    idle = c.read("$J");
    EXPECT_EQ(KVRConnectClose(c.handle()), 1);
  }
  EXPECT_TRUE(eventually([&] { return watcher.read("$D(^$JOB(" + idle + "))") == "0"; }));
  EXPECT_EQ(log_text().find("Job " + idle + " ended"), std::string::npos) << log_text();
}

// Each answer is one write: a read's value and its "<OK>:" come in one TCP segment, so a
// round trip costs one segment each way.
TEST_F(ServerEndTest, EachAnswerComesInOneSegment) {
  Peer raw = try_connect(port);
  ASSERT_TRUE(raw.ok());
  ASSERT_EQ(raw.receive(6), "<OK>:\0"s);
  constexpr uint32_t kReads = 100;
  const std::string answer = "<GO ON>:1\0" "1<OK>:\0"s;
  const uint32_t before = data_segments_in(raw.fd());
  for (uint32_t i = 0; i < kReads; ++i) {
    raw.send("r\0" "1\0" "1"s);
    ASSERT_EQ(raw.receive(answer.size()), answer) << "read " << i;
  }
  EXPECT_EQ(data_segments_in(raw.fd()) - before, kReads);
  raw.send("w\0" "1\0" "A1\0" "x"s);
  EXPECT_EQ(raw.receive(6), "<OK>:\0"s);
  raw.send("x\0" "3\0" "S $"s);
  EXPECT_EQ(raw.receive(8), "<ERROR>:");
  while (raw.receive(1) != "\0"s) {
  }
  EXPECT_EQ(data_segments_in(raw.fd()) - before, kReads + 2);
}

// Engines wait started for the next clients: a client is served by one that was ready
// before it connected, and finds nothing the clients before it left (locals, namespace,
// an open transaction).
TEST_F(ServerEndTest, ReadyJobsServeClientsInTurnWithNothingLeftOver) {
  for (int i = 0; i < 4; ++i) {
    std::vector<pid_t> ready;
    if (i > 0) {
      ASSERT_TRUE(eventually([&] { return (ready = waiting_spares()).size() >= 2; }))
          << svc_describe(svc_instance_processes());
    }
    Client c(port);
    ASSERT_EQ(c.open(), 1) << c.error();
    const pid_t served = pid_t(std::stol(c.read("$J")));
    if (i > 0) {
      EXPECT_NE(std::find(ready.begin(), ready.end(), served), ready.end()) << "client " << i;
    }
    EXPECT_EQ(c.read("$D(LEFT)_$ZNSPACE_$TLEVEL_$IO"), "0USER0|NULL|") << "client " << i;
    EXPECT_TRUE(eventually([&] { return c.read("$D(^KVRLEFT)") == "0"; })) << "client " << i;
    EXPECT_EQ(c.execute("S LEFT=1 TS  S ^KVRLEFT=1 ZN \"%SYS\""), 1) << c.error();
  }
}

// The system call a process waits in: its number and arguments as /proc shows them.
std::vector<std::string> waiting_in(pid_t pid) {
  std::istringstream line(read_file("/proc/" + std::to_string(pid) + "/syscall"));
  std::vector<std::string> fields;
  for (std::string field; line >> field;) fields.push_back(field);
  return fields;
}

// An idle listener blocks in poll on its socket and the process's wake-up (two
// descriptors, a slice of a second that only a missed wake-up lets run out), rather
// than waking every few milliseconds to look again.
TEST_F(ServerEndTest, IdleListenerBlocksOnItsSocket) {
  {
    Client c(port);
    ASSERT_EQ(c.open(), 1) << c.error();
  }
  std::vector<pid_t> spares;
  ASSERT_TRUE(eventually([&] { return !(spares = waiting_spares()).empty(); }));
  const std::string cmdline = read_file("/proc/" + std::to_string(spares.front()) + "/cmdline");
  const std::size_t parent = cmdline.find("-parent"s + '\0');
  ASSERT_NE(parent, std::string::npos);
  const pid_t listener = pid_t(std::stol(cmdline.substr(parent + 8)));
  constexpr int kPollCall = 7;  // x86_64
  EXPECT_TRUE(eventually([&] {
    const std::vector<std::string> call = waiting_in(listener);
    return call.size() > 3 && call[0] == std::to_string(kPollCall) && call[2] == "0x2" && call[3] == "0x3e8";
  })) << "the listener waits in " << read_file("/proc/" + std::to_string(listener) + "/syscall");
  Client after(port);
  ASSERT_EQ(after.open(), 1) << after.error();
  EXPECT_EQ(after.read("1+1"), "2");
}

TEST_F(ServerEndTest, StopEndsTheListenerAndEveryServingJob) {
  std::vector<std::unique_ptr<Client>> clients;
  for (int i = 0; i < 3; ++i) {
    clients.push_back(std::make_unique<Client>(port));
    ASSERT_EQ(clients.back()->open(), 1) << clients.back()->error();
  }
  EXPECT_TRUE(eventually([] { return serving_jobs() == 3; }));
  EXPECT_TRUE(eventually([] { return !waiting_spares().empty(); })) << "engines ready for the next clients";
  stop();  // which finds no process of the instance left
  EXPECT_FALSE(try_connect(port).ok());
}

struct ServerEndLimitTest : ServerEndTest {
  void SetUp() override { serve("ProcessLimit=10\r\n"); }
};

TEST_F(ServerEndLimitTest, ConnectionBeyondTheProcessLimitIsRefused) {
  std::vector<std::unique_ptr<Client>> clients;
  bool refused = false;
  while (!refused && clients.size() <= 10) {
    clients.push_back(std::make_unique<Client>(port));
    refused = clients.back()->open() == 0;
  }
  ASSERT_TRUE(refused) << "every client got a job";
  Client& last = *clients.back();
  EXPECT_EQ(last.error(), "Can't create new job.");
  EXPECT_EQ(clients.front()->read("1"), "1") << "the ones before are served";
  clients.front() = nullptr;
  EXPECT_TRUE(eventually([&] { return last.open() == 1; })) << last.error();
  EXPECT_EQ(last.read("2"), "2");
}

}  // namespace
}  // namespace kovra::test
