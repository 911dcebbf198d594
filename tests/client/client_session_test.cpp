// The client library against the scripted server, byte for byte: the frames it sends,
// the greetings it accepts, the replies it frames, how it ends a call on a dead or
// overlong connection without hanging, and its function interface at the boundary.
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "client/kovrasc.h"
#include "tests/client/counted_strings.h"
#include "platform/tcp_socket.h"
#include "platform/unix_socket.h"
#include "tests/support/fake_server.h"
#include "tests/support/waits.h"
#include "tests/support/socket_calls.h"

namespace kovra::test {
namespace {

using namespace std::string_literals;

const std::string kOk = "<OK>:\0"s;
const std::string kNotConnected = "Socket is not connected.";

std::string last_error(KVRHANDLE handle) {
  auto out = counted("");
  KVRGetLastError(handle, out.get());
  return text(*out);
}

// What the hooks saw; the hooks are plain C functions without a context.
struct HookLog {
  std::vector<std::string> output, group_read, requests;
  std::optional<std::string> answer;  // what the callback hook answers
  uint16_t answer_length = 0;         // a length field to leave instead, when not 0
};
HookLog hook_log;

void record_output(KVRHANDLE, _KOVRASTR* text_in) { hook_log.output.push_back(text(*text_in)); }
void record_group_read(KVRHANDLE, _KOVRASTR* chunk) { hook_log.group_read.push_back(text(*chunk)); }
void answer_callback(KVRHANDLE, _KOVRASTR* request, _KOVRASTR* answer) {
  hook_log.requests.push_back(text(*request));
  const std::string& value = *hook_log.answer;
  std::memcpy(answer->data, value.data(), value.size());
  answer->length = hook_log.answer_length != 0 ? hook_log.answer_length : uint16_t(value.size());
}

// The greeting and the answer to the namespace switch, then `then`.
std::vector<FakeStep> opened(std::vector<FakeStep> then) {
  std::vector<FakeStep> script{fake_send(kOk), fake_frame(), fake_send(kOk)};
  script.insert(script.end(), then.begin(), then.end());
  return script;
}

// A handle on a scripted server, with the hooks installed.
struct Session {
  FakeServer server;
  KVRHANDLE handle;
  explicit Session(std::vector<FakeStep> script, const char* name_space = "USER", int receive_buffer = 0)
      : server(std::move(script), receive_buffer), handle(KVRCreateConnect("127.0.0.1", server.port(), name_space)) {
    hook_log = HookLog{};
    KVRSetOutput(handle, record_output);
    KVRSetGroupRead(handle, record_group_read);
  }
  ~Session() { KVRDestroyConnect(handle); }
};

// Runs a call that must end; the bound only guards against a hang (the server's end,
// which the destructor makes, then frees the call).
int bounded(const std::function<int()>& call) {
  auto result = std::async(std::launch::async, call);
  EXPECT_EQ(result.wait_for(std::chrono::milliseconds(kHangMs)), std::future_status::ready) << "the call hangs";
  return result.get();
}

int read(KVRHANDLE handle, const std::string& expression, std::string& value) {
  auto out = counted(value);
  const int result = KVRRead(handle, counted(expression).get(), out.get());
  value = text(*out);
  return result;
}

TEST(ClientSession, FramesSent) {
  const std::string pong = "<CALLBACK>:4\0ping"s;
  const struct {
    const char* name;
    const char* name_space;
    std::vector<FakeStep> then;
    std::optional<std::string> answer;
    std::function<int(KVRHANDLE)> call;
    std::vector<std::string> frames;
  } cases[] = {
      {"write xyz", "USER", {fake_frame(), fake_send(kOk)}, {},
       [](KVRHANDLE h) { return KVRWrite(h, counted("A").get(), counted("xyz").get()); },
       {"x\0" "9\0" "zn \"USER\""s, "w\0" "1\0" "A3\0" "xyz"s}},
      {"write empty", "USER", {fake_frame(), fake_send(kOk)}, {},
       [](KVRHANDLE h) { return KVRWrite(h, counted("A").get(), counted("").get()); },
       {"x\0" "9\0" "zn \"USER\""s, "w\0" "1\0" "A0\0"s}},
      {"read", "USER", {fake_frame(), fake_send(kOk)}, {},
       [](KVRHANDLE h) {
         std::string value;
         return read(h, "1+2", value);
       },
       {"x\0" "9\0" "zn \"USER\""s, "r\0" "3\0" "1+2"s}},
      {"kill and execute", "A\"B", {fake_frame(), fake_send(kOk), fake_frame(), fake_send(kOk)}, {},
       [](KVRHANDLE h) { return KVRKill(h, counted("^X").get()) + KVRExecute(h, counted("S a=1").get()) - 1; },
       {"x\0" "9\0" "zn \"A\"\"B\""s, "k\0" "2\0" "^X"s, "x\0" "5\0" "S a=1"s}},
      {"callback answered", "USER", {fake_frame(), fake_send(pong), fake_frame(), fake_send(kOk)}, "pong",
       [](KVRHANDLE h) { return KVRExecute(h, counted("D c").get()); },
       {"x\0" "9\0" "zn \"USER\""s, "x\0" "3\0" "D c"s, "c\0" "4\0" "pong"s}},
      {"callback without a hook", "USER", {fake_frame(), fake_send(pong), fake_frame(), fake_send(kOk)}, {},
       [](KVRHANDLE h) { return KVRExecute(h, counted("D c").get()); },
       {"x\0" "9\0" "zn \"USER\""s, "x\0" "3\0" "D c"s, "c\0" "0\0"s}},
  };
  for (const auto& c : cases) {
    Session session(opened(c.then), c.name_space);
    if (c.answer) {
      hook_log.answer = c.answer;
      KVRSetCallback(session.handle, answer_callback);
    }
    ASSERT_EQ(KVRConnectOpen(session.handle), 1) << c.name;
    EXPECT_EQ(c.call(session.handle), 1) << c.name;
    EXPECT_EQ(session.server.frames(), c.frames) << c.name;
    if (c.answer) {
      EXPECT_EQ(hook_log.requests, std::vector<std::string>{"ping"}) << c.name;
    }
  }
}

TEST(ClientSession, Greetings) {
  const struct {
    std::string greeting;
    int result;
    std::string error;
  } cases[] = {
      {"<OK>\0"s, 1, kNotConnected},
      {"<OK>:\0"s, 1, kNotConnected},
      {"xx<OK>:\0"s, 1, kNotConnected},
      {"<ok>:\0"s, 1, kNotConnected},
      {"<OK>:12\0"s, 0, kNotConnected},
      {"<NO JOB>\0"s, 0, "Can't create new job."},
      {"<no job>\0"s, 0, "Can't create new job."},
      {"<NO SESSION>\0"s, 0, "Can't create session."},
      {"<INVALID TYPE>\0"s, 0, "Invalid command type."},
      {"<CONNECT>\0"s, 0, "Unknown error."},
      {"<HELLO>\0"s, 0, "Not compatible server data format."},
  };
  for (const auto& c : cases) {
    Session session({fake_send(c.greeting), fake_frame(), fake_send(kOk)});
    EXPECT_EQ(KVRConnectOpen(session.handle), c.result) << c.greeting;
    EXPECT_EQ(last_error(session.handle), c.error) << c.greeting;
    if (c.result == 0) {
      session.server.wait_ended();  // the socket is closed before the open returns
      EXPECT_TRUE(session.server.frames().empty()) << c.greeting;
    } else {
      EXPECT_EQ(session.server.frames().size(), 1u) << c.greeting << ": the namespace switch";
    }
  }

  // A refused connect; the port's listener is gone.
  int listener = -1;
  ASSERT_EQ(platform_tcp_listen("127.0.0.1", 0, 1, listener), TcpListenResult::ok);
  const uint16_t port = test::local_port(listener);
  platform_socket_close(listener);
  // The text names the address, the port and the system's reason after the code's text.
  const struct {
    const char* host;
    std::string error;
  } refused[] = {
      {"127.0.0.1", kNotConnected + " Connecting to 127.0.0.1 port " + std::to_string(port) +
                        " failed: Connection refused."},
      {"localhost", kNotConnected + " Connecting to 127.0.0.1 port " + std::to_string(port) +
                        " failed: Connection refused."},
  };
  for (const auto& c : refused) {
    KVRHANDLE handle = KVRCreateConnect(c.host, port, "USER");
    EXPECT_EQ(KVRConnectOpen(handle), 0) << c.host;
    EXPECT_EQ(last_error(handle), c.error);
    KVRDestroyConnect(handle);
  }
}

TEST(ClientSession, Replies) {
  const std::string abc = "<GO ON>:3\0abc"s;
  const struct {
    const char* name;
    std::vector<FakeStep> reply;
    bool execute;
    int result;
    std::string value;
    std::vector<std::string> group_read, output;
    std::string error;
  } cases[] = {
      {"one chunk", {fake_send(abc + kOk)}, false, 1, "abc", {}, {}, ""},
      {"one chunk executed", {fake_send(abc + kOk)}, true, 1, "", {"abc"}, {}, ""},
      {"two chunks", {fake_send("<GO ON>:1\0a<GO ON>:1\0b"s + kOk)}, false, 1, "b", {"a"}, {}, ""},
      {"an empty first chunk", {fake_send("<GO ON>:0\0<GO ON>:1\0b"s + kOk)}, false, 1, "b", {}, {}, ""},
      {"a lone 0x00", {fake_send("<GO ON>:1\0z\0"s + kOk)}, false, 1, "z", {}, {}, ""},
      {"no chunk", {fake_send(kOk)}, false, 1, "", {}, {}, ""},
      {"terminal notice", {fake_send("<TERMINAL>:\0"s + kOk)}, false, 1, "", {}, {""}, ""},
      {"another marker", {fake_send("<WHAT>:\0"s)}, false, 1, "<WHAT>:\0"s, {}, {}, ""},
      {"a bare marker", {fake_send("<OK>\0"s)}, false, 1, "<OK>\0"s, {}, {}, ""},
      {"server error", {fake_send("<ERROR>:<DIVIDE>x\0"s)}, false, 0, "untouched", {}, {}, "<DIVIDE>x"},
      {"server error executed", {fake_send("<ERROR>:<DIVIDE>x\0"s)}, true, 0, "", {}, {}, "<DIVIDE>x"},
      // Framing: a header and a payload over three segments, and two messages in one.
      {"segments", {fake_send("<GO O"), fake_pause(20), fake_send("N>:5\0he"s), fake_pause(20), fake_send("llo"),
                    fake_pause(20), fake_send(kOk)}, false, 1, "hello", {}, {}, ""},
  };
  for (const auto& c : cases) {
    std::vector<FakeStep> then{fake_frame()};
    then.insert(then.end(), c.reply.begin(), c.reply.end());
    Session session(opened(then));
    ASSERT_EQ(KVRConnectOpen(session.handle), 1) << c.name;
    std::string value = "untouched";
    const int result = c.execute ? KVRExecute(session.handle, counted("D x").get()) : read(session.handle, "x", value);
    EXPECT_EQ(result, c.result) << c.name;
    if (!c.execute) {
      EXPECT_EQ(value, c.value) << c.name;
    }
    EXPECT_EQ(hook_log.group_read, c.group_read) << c.name;
    EXPECT_EQ(hook_log.output, c.output) << c.name;
    if (!c.error.empty()) {
      EXPECT_EQ(last_error(session.handle), c.error) << c.name;
    }
  }
}

TEST(ClientSession, TwoMessagesInOneSegmentNeedNoFurtherReceive) {
  // Both replies come in one segment and the server sends nothing more: a receive after
  // the first reply would wait for ever.
  Session session(opened({fake_frame(), fake_send("<GO ON>:1\0a"s + kOk + "<GO ON>:1\0b"s + kOk), fake_frame()}));
  ASSERT_EQ(KVRConnectOpen(session.handle), 1);
  std::string first, second;
  EXPECT_EQ(bounded([&] { return read(session.handle, "1", first) + read(session.handle, "2", second); }), 2);
  EXPECT_EQ(first + second, "ab");
}

TEST(ClientSession, TerminalOutputInPieces) {
  const std::string stream(5000, 'o');
  Session session(opened({fake_frame(), fake_send(stream.substr(0, 3000)), fake_pause(20),
                          fake_send(stream.substr(3000) + "\0"s + kOk)}));
  ASSERT_EQ(KVRConnectOpen(session.handle), 1);
  EXPECT_EQ(KVRExecuteOutput(session.handle, counted("W x").get()), 1);
  std::vector<size_t> sizes;
  std::string all;
  for (const std::string& piece : hook_log.output) {
    sizes.push_back(piece.size());
    all += piece;
  }
  EXPECT_EQ(sizes, (std::vector<size_t>{2048, 2048, 904}));
  EXPECT_EQ(all, stream);
  EXPECT_EQ(session.server.frames().back(), "t\0" "3\0" "W x"s);
}

TEST(ClientSession, DeadOrOverlongConnectionsEndTheCall) {
  const struct {
    const char* name;
    std::vector<FakeStep> reply;
    bool terminal;
  } cases[] = {
      {"closed in a payload", {fake_send("<GO ON>:10\0abc"s), fake_close()}, false},
      {"closed in a header", {fake_send("<GO O"), fake_close()}, false},
      {"closed in a terminal stream", {fake_send("abc"), fake_close()}, true},
      {"a 40000-byte header", {fake_send(std::string(40000, 'h'))}, false},
      {"a payload beyond the buffer", {fake_send("<GO ON>:40000\0"s + std::string(40000, 'p') + kOk)}, false},
      {"a count beyond the buffer, then nothing", {fake_send("<GO ON>:40000\0"s)}, false},
  };
  for (const auto& c : cases) {
    std::vector<FakeStep> then{fake_frame()};
    then.insert(then.end(), c.reply.begin(), c.reply.end());
    Session session(opened(then));
    ASSERT_EQ(KVRConnectOpen(session.handle), 1) << c.name;
    std::string value = "untouched";
    const int result = bounded([&] {
      return c.terminal ? KVRExecuteOutput(session.handle, counted("W x").get()) : read(session.handle, "x", value);
    });
    EXPECT_EQ(result, 0) << c.name;
    EXPECT_EQ(value, "untouched") << c.name;
    EXPECT_EQ(last_error(session.handle), kNotConnected) << c.name;
    // The session is closed: nothing is read out of step later.
    EXPECT_EQ(read(session.handle, "y", value), 0) << c.name;
    EXPECT_EQ(last_error(session.handle), "Connect does not exist.") << c.name;
  }
}

// SIGPIPE as the process starts with it: it would end the test process.
class DefaultSigpipe {
 public:
  DefaultSigpipe() {
    struct sigaction action {};
    action.sa_handler = SIG_DFL;
    sigaction(SIGPIPE, &action, &old_);
  }
  ~DefaultSigpipe() { sigaction(SIGPIPE, &old_, nullptr); }

 private:
  struct sigaction old_ {};
};

TEST(ClientSession, SendsToAClosedPeerFailWithoutSigpipe) {
  DefaultSigpipe sigpipe;
  // Many callbacks in one segment, then the server is gone: the answers after the first
  // go to a reset connection.
  std::string callbacks;
  for (int i = 0; i < 50; ++i) callbacks += "<CALLBACK>:0\0"s;
  Session session(opened({fake_frame(), fake_send(callbacks), fake_close()}));
  ASSERT_EQ(KVRConnectOpen(session.handle), 1);
  EXPECT_EQ(bounded([&] { return KVRExecute(session.handle, counted("D c").get()); }), 0);
  EXPECT_EQ(last_error(session.handle), kNotConnected);
}

std::atomic<int> interruptions{0};
void count_interruption(int) { interruptions.fetch_add(1); }

// Frames reach the server whole while a signal without SA_RESTART keeps interrupting the
// client's sends and the server reads slowly through a small receive buffer. A frame
// larger than the socket's send buffer (megabytes on loopback: the namespace switch's)
// is sent in several parts, each send cut short by a signal.
TEST(ClientSession, WholeFramesThroughSignalsAndASlowReader) {
  struct sigaction action {}, old{};
  action.sa_handler = count_interruption;
  sigaction(SIGUSR1, &action, &old);

  const std::string value(32768, 'v'), long_space(8 << 20, 'N');
  const struct {
    const char* name;
    const std::string& name_space;
    std::vector<std::string> frames;
  } cases[] = {
      {"a 32768-byte write", "USER", {"x\0" "9\0" "zn \"USER\""s, "w\0" "1\0" "A32768\0"s + value}},
      {"an 8 MB namespace", long_space, {"x\0" "8388613\0" "zn \""s + long_space + "\"", "w\0" "1\0" "A1\0v"s}},
  };
  for (const auto& c : cases) {
    interruptions = 0;
    Session session({fake_send(kOk), fake_frame(), fake_send(kOk), fake_frame(1024, 1), fake_send(kOk)},
                    c.name_space.c_str(), 4096);
    std::atomic<bool> done{false};
    const pthread_t client = pthread_self();
    std::thread signaller([&] {
      while (!done) {
        pthread_kill(client, SIGUSR1);
        std::this_thread::yield();
      }
    });
    const int opened_result = KVRConnectOpen(session.handle);
    const int write_result =
        KVRWrite(session.handle, counted("A").get(), counted(c.frames[1].size() > 100 ? value : "v").get());
    done = true;
    signaller.join();
    EXPECT_EQ(opened_result + write_result, 2) << c.name << ": " << last_error(session.handle);
    EXPECT_TRUE(session.server.frames() == c.frames) << c.name;
    EXPECT_GT(interruptions.load(), 0) << c.name;
  }
  sigaction(SIGUSR1, &old, nullptr);
}

TEST(ClientSession, FunctionInterfaceBoundary) {
  auto in = counted("x");
  auto out = counted("untouched");
  const std::function<int()> null_handle_calls[] = {
      [] { return KVRConnectOpen(nullptr); },
      [] { return KVRConnectClose(nullptr); },
      [&] { return KVRGetLastError(nullptr, out.get()); },
      [&] { return KVRRead(nullptr, in.get(), out.get()); },
      [&] { return KVRWrite(nullptr, in.get(), in.get()); },
      [&] { return KVRExecute(nullptr, in.get()); },
      [&] { return KVRExecuteOutput(nullptr, in.get()); },
      [&] { return KVRKill(nullptr, in.get()); },
      [] { return KVRSetOutput(nullptr, record_output); },
      [] { return KVRSetGroupRead(nullptr, record_group_read); },
      [] { return KVRSetCallback(nullptr, answer_callback); },
  };
  for (const auto& call : null_handle_calls) EXPECT_EQ(call(), 0);
  EXPECT_EQ(text(*out), "") << "a null handle's last error is empty";
  KVRDestroyConnect(nullptr);

  {
    // Before the open; then null texts: the open fails as for an unknown host.
    KVRHANDLE handle = KVRCreateConnect(nullptr, 5000, nullptr);
    ASSERT_NE(handle, nullptr);
    std::string value = "untouched";
    EXPECT_EQ(read(handle, "1", value), 0);
    EXPECT_EQ(last_error(handle), "Connect does not exist.");
    EXPECT_EQ(value, "untouched");
    EXPECT_EQ(KVRConnectOpen(handle), 0);
    EXPECT_EQ(last_error(handle), kNotConnected + " Host \"\" is not known.");
    KVRDestroyConnect(handle);
  }

  // Arguments whose length field is beyond their room send nothing; the next call's
  // frame follows the namespace switch directly.
  auto too_long = counted("");
  too_long->length = 32769;
  const std::function<int(KVRHANDLE)> refused[] = {
      [&](KVRHANDLE h) { return KVRRead(h, too_long.get(), out.get()); },
      [&](KVRHANDLE h) { return KVRWrite(h, in.get(), too_long.get()); },
      [&](KVRHANDLE h) { return KVRWrite(h, too_long.get(), in.get()); },
      [&](KVRHANDLE h) { return KVRExecute(h, too_long.get()); },
      [&](KVRHANDLE h) { return KVRExecuteOutput(h, too_long.get()); },
      [&](KVRHANDLE h) { return KVRKill(h, too_long.get()); },
  };
  for (const auto& call : refused) {
    Session session(opened({fake_frame(), fake_send(kOk)}));
    ASSERT_EQ(KVRConnectOpen(session.handle), 1);
    EXPECT_EQ(call(session.handle), 0);
    EXPECT_EQ(last_error(session.handle), "Argument is too long.");
    EXPECT_EQ(KVRKill(session.handle, in.get()), 1);
    EXPECT_EQ(session.server.frames().back(), "k\0" "1\0" "x"s);
    EXPECT_EQ(session.server.frames().size(), 2u);
  }

  {
    // A callback answer whose length field is too long goes back empty.
    Session session(opened({fake_frame(), fake_send("<CALLBACK>:1\0q"s), fake_frame(), fake_send(kOk)}));
    hook_log.answer = "";
    hook_log.answer_length = 40000;
    KVRSetCallback(session.handle, answer_callback);
    ASSERT_EQ(KVRConnectOpen(session.handle), 1);
    EXPECT_EQ(KVRExecute(session.handle, counted("D c").get()), 1);
    EXPECT_EQ(session.server.frames().back(), "c\0" "0\0"s);
  }

  {
    // The server refuses the namespace: the open fails with the server's text.
    Session session({fake_send(kOk), fake_frame(), fake_send("<ERROR>:<NAMESPACE>no\0"s)}, "NONE");
    EXPECT_EQ(KVRConnectOpen(session.handle), 0);
    EXPECT_EQ(last_error(session.handle), "<NAMESPACE>no");
  }

  {
    // A namespace of any length goes out whole.
    const std::string name_space(100000, 'N');
    Session session({fake_send(kOk), fake_frame(), fake_send(kOk)}, name_space.c_str());
    EXPECT_EQ(KVRConnectOpen(session.handle), 1);
    ASSERT_EQ(session.server.frames().size(), 1u);
    EXPECT_EQ(session.server.frames()[0], "x\0" "100005\0" "zn \""s + name_space + "\"");
    EXPECT_EQ(KVRConnectClose(session.handle), 1);
    session.server.wait_ended();
    EXPECT_EQ(KVRConnectClose(session.handle), 1) << "closing a closed session changes nothing";
  }
}

}  // namespace
}  // namespace kovra::test
