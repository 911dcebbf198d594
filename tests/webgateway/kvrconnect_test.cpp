// TKvrConnect against the scripted fake server: properties and greetings, the frames it
// sends, the reply loop, the mended faults (closed sockets, messages that cannot fit,
// peers that leave mid-reply, quotes in names, odd event ids), sessions, server events
// and BLOBs; and the small unit functions.
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "platform/socket_calls.h"
#include "platform/tcp_socket.h"
#include "platform/unix_socket.h"
#include "tests/support/fake_server.h"
#include "tests/support/installed_source.h"
#include "webgateway/wa_kvrconnect.h"
#include "webgateway/wa_mlist.h"
#include "tests/support/socket_calls.h"

namespace kovra {
namespace {

using test::fake_accept;
using test::fake_close;
using test::fake_frame;
using test::fake_raw;
using test::fake_send;
using test::FakeServer;
using test::FakeStep;
using test::kServerOk;
using test::request_frame;
using test::server_message;

using namespace std::string_literals;

// One chunk of a reply: the header gives the payload's byte count and ends with a zero byte, then
// the payload follows without a terminator. For "ab" that is "<GO ON>:2", 0x00, "ab".
std::string go_on(const std::string& chunk) { return "<GO ON>:" + std::to_string(chunk.size()) + '\0' + chunk; }

// The script of a connection that greets with "<OK>:g1" and then answers each request
// frame with its reply.
std::vector<FakeStep> greeted(const std::vector<std::string>& replies = {}) {
  std::vector<FakeStep> script{fake_send(server_message("<OK>:g1"))};
  for (const std::string& reply : replies) {
    // The server waits for a whole request before it sends the reply, so replies are paired with
    // requests by position. A test needs one entry for each frame the component sends, callback
    // answers included.
    script.push_back(fake_frame());
    script.push_back(fake_send(reply));
  }
  return script;
}

// Must be called before activation, because an active connection refuses a new address or port.
void aim(TKvrConnect& connection, const FakeServer& server) {
  connection.SetServerAddress("127.0.0.1");
  connection.SetServerPort(server.port());
}

// The frames a server logged once the component has closed its end.
std::vector<std::string> frames_after_quit(TKvrConnect& connection, FakeServer& server) {
  connection.SetActive(false);
  // The log is complete only when the server's script has ended, and the script may still be
  // reading when SetActive returns.
  server.wait_ended();
  return server.frames();
}

// A component connected to a server that plays `script`; errors as events, collected.
struct Session {
  // The handlers are set before activation so that an error in the greeting is collected too. In
  // exception mode such an error leaves this constructor instead. The event captures this, so a
  // Session must stay where it was built.
  explicit Session(std::vector<FakeStep> script, TErrorHandler handler = TErrorHandler::htException)
      : server(std::move(script)) {
    aim(connection, server);
    connection.SetErrorHandler(handler);
    connection.OnConnectError = [this](TKvrConnect&, TConnectError code) { errors.push_back(code); };
    connection.SetActive(true);
  }
  // The server is declared before the connection, so it is already listening when the constructor
  // aims at its port, and it outlives the connection on destruction.
  FakeServer server;
  TKvrConnect connection;
  std::vector<TConnectError> errors;
};

TEST(KvrConnect, TimeOutCountsWrittenMinutesAndReadsMilliseconds) {
  const struct {
    int written;
    int read;
  } cases[] = {{5, 300000}, {500, 6000000}, {0, 10000}, {-3, 10000}, {1, 60000}};
  // Written values are minutes: 5 reads back as 5 * 60000 = 300000. 500 is held at 100 minutes,
  // which is 6000000, and zero or a negative value gives the 10000 ms that a new component starts
  // with.
  for (const auto& c : cases) {
    TKvrConnect connection;
    EXPECT_EQ(connection.TimeOut(), 10000);
    connection.SetTimeOut(c.written);
    EXPECT_EQ(connection.TimeOut(), c.read) << c.written;
  }
}

TEST(KvrConnect, HostWinsOverServerAddressWhenSet) {
  FakeServer first({fake_send(server_message("<OK>:one"))}, "127.0.0.1", 0);
  // The second server takes the port the system picked for the first, on another loopback address.
  // Only the address then decides which greeting arrives, "one" or "two".
  FakeServer second({fake_send(server_message("<OK>:two"))}, "127.0.0.2", first.port());
  ASSERT_EQ(second.port(), first.port());

  TKvrConnect by_address;
  by_address.SetServerAddress("127.0.0.2");
  by_address.SetServerPort(first.port());
  by_address.SetActive(true);
  EXPECT_TRUE(by_address.Active());
  EXPECT_EQ(by_address.GreetingId(), "two");

  TKvrConnect by_host;
  by_host.SetHost("127.0.0.1");
  by_host.SetServerAddress("127.0.0.2");
  by_host.SetServerPort(first.port());
  by_host.SetActive(true);
  EXPECT_EQ(by_host.GreetingId(), "one");
}

TEST(KvrConnect, ConnectionPropertiesAreRefusedWhileActiveButTheNamespaceIsNot) {
  Session raising(greeted());
  ASSERT_TRUE(raising.connection.Active());
  try {
    raising.connection.SetServerPort(1);
    ADD_FAILURE() << "no error";
  } catch (const EMConnectError& error) {
    EXPECT_EQ(error.code(), ceCannotChangeProperty);
    EXPECT_STREQ(error.what(), "Can't change property.");
  }
  EXPECT_THROW(raising.connection.SetHost("127.0.0.3"), EMConnectError);
  EXPECT_THROW(raising.connection.SetServerAddress("127.0.0.3"), EMConnectError);
  // The namespace may change on a live connection, unlike the port, the host and the server
  // address.
  raising.connection.SetNameSpace("USER");
  EXPECT_EQ(raising.connection.NameSpace(), "USER");

  Session evented(greeted(), TErrorHandler::htEvent);
  const int port = evented.connection.ServerPort();
  // In event mode the refused call returns normally, so the old port and the one collected code
  // are the only signs that nothing was changed.
  evented.connection.SetServerPort(port + 1);
  EXPECT_EQ(evented.connection.ServerPort(), port);
  EXPECT_EQ(evented.errors, std::vector<TConnectError>{ceCannotChangeProperty});
}

TEST(KvrConnect, GreetingsMakeTheComponentActiveOrReportTheirCode) {
  // Markers are matched by case, so "<no job>" is just an unknown format. Bytes before the marker
  // are tolerated, as in "xy<OK>:g1". "<OK>" needs its colon and id, while "<OK>:a:b", with one
  // part too many, leaves the component inactive without reporting an error.
  const struct {
    std::string greeting;
    bool active;
    std::optional<TConnectError> error;
    std::string m_error;
  } cases[] = {
      {"<OK>:g1", true, std::nullopt, ""},
      {"<NO JOB>", false, ceNoJob, "<NO JOB>"},
      {"<no job>", false, ceBadFormat, "Unknown format of received data."},
      {"<INVALID TYPE>", false, ceInvalidType, "<INVALID TYPE>"},
      {"<NO SESSION>", false, ceNoSession, "<NO SESSION>"},
      {"<CONNECT>", false, ceUnknown, "<CONNECT>"},
      {"<OK>", false, ceBadFormat, "Unknown format of received data."},
      {"<OK>:a:b", false, std::nullopt, ""},
      {"xy<OK>:g1", true, std::nullopt, ""},
  };
  for (const auto& c : cases) {
    Session session({fake_send(server_message(c.greeting))}, TErrorHandler::htEvent);
    EXPECT_EQ(session.connection.Active(), c.active) << c.greeting;
    // A case without an error expects an empty list, so an extra report fails the test just as a
    // missing one does.
    const std::vector<TConnectError> expected = c.error ? std::vector<TConnectError>{*c.error} : std::vector<TConnectError>{};
    EXPECT_EQ(session.errors, expected) << c.greeting;
    EXPECT_EQ(session.connection.MError(), c.m_error) << c.greeting;
    EXPECT_EQ(session.connection.GreetingId(), c.active ? "g1" : "") << c.greeting;
  }

  FakeServer server({fake_send(server_message("<NO JOB>"))});
  TKvrConnect raising;
  aim(raising, server);
  // Starts as true so that the check below passes only if OnEndConnect really ran and reported
  // false before the exception came out.
  bool ended_connected = true;
  raising.OnEndConnect = [&](TKvrConnect&, bool connected) { ended_connected = connected; };
  try {
    raising.SetActive(true);
    ADD_FAILURE() << "no error";
  } catch (const EMConnectError& error) {
    EXPECT_EQ(error.code(), ceNoJob);
    EXPECT_STREQ(error.what(), "Can't create new job.");
  }
  EXPECT_FALSE(ended_connected);
  EXPECT_FALSE(raising.Active());

  FakeServer silent({fake_send(server_message("<NO JOB>"))});
  TKvrConnect without_handler;
  aim(without_handler, silent);
  // With errors sent to an event that nobody handles, a failed activation is silent, and Active()
  // is the only way to notice it.
  without_handler.SetErrorHandler(TErrorHandler::htEvent);
  EXPECT_NO_THROW(without_handler.SetActive(true));
  EXPECT_FALSE(without_handler.Active());
}

TEST(KvrConnect, ARefusedConnectIsASocketErrorWithItsCodeAndText) {
  int listener = -1;
  // Listening on port 0 and closing again yields a port number on which nothing listens, so the
  // connect is refused at once instead of timing out.
  ASSERT_EQ(platform_tcp_listen("127.0.0.1", 0, 1, listener), TcpListenResult::ok);
  const uint16_t closed_port = test::local_port(listener);
  platform_socket_close(listener);

  TKvrConnect connection;
  connection.SetServerAddress("127.0.0.1");
  connection.SetServerPort(closed_port);
  std::vector<bool> ends;
  connection.OnEndConnect = [&](TKvrConnect&, bool connected) { ends.push_back(connected); };
  try {
    connection.SetActive(true);
    ADD_FAILURE() << "no error";
  } catch (const ESocketError& error) {
    // The code is 10061 and not Linux's own errno for a refused connection, so callers that
    // compare codes must use these numbers. The same holds for 11001 below.
    EXPECT_EQ(error.code(), 10061);
    EXPECT_EQ(std::string(error.what()),
              "Socket error. Code 10061: Connection refused. Can't establish connection with database.\r"
              "Check server is running. Connecting to 127.0.0.1 port " +
                  std::to_string(closed_port) + " failed: Connection refused.");
  }
  // OnEndConnect ran exactly once, with false, although the call ended in an exception.
  EXPECT_EQ(ends, std::vector<bool>{false});
  EXPECT_FALSE(connection.Active());

  // No name is looked up for real: every look-up fails.
  const test::InstalledSource<HostLookup> lookup(platform_host_lookup(),
                                                 {[](const std::string&, Ipv4Address&) { return false; }});
  TKvrConnect unknown_host;
  unknown_host.SetHost("no.such.host");
  unknown_host.SetServerPort(closed_port);
  try {
    unknown_host.SetActive(true);
    ADD_FAILURE() << "no error";
  } catch (const ESocketError& error) {
    EXPECT_EQ(error.code(), 11001);
    EXPECT_STREQ(error.what(), "Socket error. Code 11001: Host not found.");
  }
  EXPECT_FALSE(unknown_host.Active());
}

TEST(KvrConnect, RequestsSendTheirFrames) {
  // A callback takes two entries here: the message with "ping" is the reply to the read, and the
  // kServerOk after it answers the frame that carries the callback's result.
  Session session(greeted({kServerOk, kServerOk, kServerOk, kServerOk, server_message("<CALLBACK>:4") + "ping", kServerOk,
                           server_message("<CALLBACK>:4") + "ping", kServerOk}));
  TKvrConnect& connection = session.connection;
  connection.Read("1+2");
  connection.Write("A", "xyz");
  connection.Kill("^A(1)");
  connection.Execute("s x=1");
  // The result is filled in through the reference, and what it holds on return goes back to the
  // server in a 'c' frame, in the middle of the read.
  connection.OnCallback = [](TKvrConnect&, const std::string& command, std::string& result) {
    result = command == "ping" ? "pong" : "?";
  };
  connection.Read("cb");
  // Without a handler the callback is still answered, with an empty result. The server waits for
  // that frame before it finishes the reply, so leaving it out would stall the read.
  connection.OnCallback = nullptr;
  connection.Read("cb");
  EXPECT_EQ(frames_after_quit(connection, session.server),
            (std::vector<std::string>{"\x72\x00\x33\x00\x31\x2B\x32"s, "\x77\x00\x31\x00\x41\x33\x00\x78\x79\x7A"s,
                                      request_frame('k', "^A(1)"), request_frame('x', "s x=1"), request_frame('r', "cb"),
                                      "\x63\x00\x34\x00\x70\x6F\x6E\x67"s, request_frame('r', "cb"), "\x63\x00\x30\x00"s}));
}

TEST(KvrConnect, TheReplyLoopEndsAtOkPassesEarlierChunksAndCanBeStopped) {
  // Five replies serve six requests. The stopped read leaves its "<OK>" behind, and from then on
  // each request reads what was sent for the one before it.
  Session session(greeted({kServerOk, go_on("a") + go_on("b") + server_message("<OK>:"), go_on("a") + go_on("b") + kServerOk,
                           go_on("only") + kServerOk, server_message("<TERMINAL>") + server_message("") + go_on("v") + kServerOk}));
  TKvrConnect& connection = session.connection;
  std::vector<std::string> groups;
  connection.OnGroupRead = [&](TKvrConnect&, const std::string& value, bool&) { groups.push_back(value); };

  EXPECT_EQ(connection.Read("bare"), "");
  // The last chunk is the return value. A chunk is passed to the event only once another one
  // follows it, so "a" goes to the event and "b" does not.
  EXPECT_EQ(connection.Read("two"), "b");
  EXPECT_EQ(groups, std::vector<std::string>{"a"});

  groups.clear();
  connection.OnGroupRead = [&](TKvrConnect&, const std::string& value, bool& go_on) {
    groups.push_back(value);
    go_on = false;
  };
  // Clearing go_on at "a" ends the loop at once. The call then returns the message it had already
  // read behind it, header included, instead of a bare "b".
  EXPECT_EQ(connection.Read("stopped"), go_on("b"));
  EXPECT_EQ(groups, std::vector<std::string>{"a"});

  // The stopped reply's "<OK>" is still unread: the next request reads it first.
  groups.clear();
  connection.OnGroupRead = [&](TKvrConnect&, const std::string& value, bool&) { groups.push_back(value); };
  EXPECT_EQ(connection.Execute("once"), "");
  EXPECT_EQ(groups, std::vector<std::string>{});
  // Execute returns its chunk and passes it to the event as well, while the Read above kept the
  // last chunk for its return value alone.
  EXPECT_EQ(connection.Execute("once"), "only");
  EXPECT_EQ(groups, std::vector<std::string>{"only"});

  std::vector<std::string> output;
  connection.OnTerminalOutput = [&](TKvrConnect&, const std::string& value) { output.push_back(value); };
  // "<TERMINAL>" announces one message of output, here an empty one. It goes to OnTerminalOutput
  // and does not end the reply, so the read carries on to "v".
  EXPECT_EQ(connection.Read("terminal notice"), "v");
  EXPECT_EQ(output, std::vector<std::string>{""});
}

TEST(KvrConnect, ParamMethodsJoinTheQueryLinesAndSplitTheResultIntoLines) {
  Session session(greeted({go_on("1\r\n2") + kServerOk, kServerOk, kServerOk}));
  TKvrConnect& connection = session.connection;
  // Each query line is sent with a line end of its own, the last one included, so two lines become
  // "$G(^A)\r\nx\r\n".
  connection.Query() = {"$G(^A)", "x"};
  connection.ReadParam();
  EXPECT_EQ(connection.QueryResult(), (std::vector<std::string>{"1", "2"}));
  connection.ExecuteParam();
  // A reply without a chunk leaves no lines at all, and the "1" and "2" of the read before are
  // gone.
  EXPECT_EQ(connection.QueryResult(), std::vector<std::string>{});
  connection.Query() = {"^A"};
  connection.KillParam();
  EXPECT_EQ(frames_after_quit(connection, session.server),
            (std::vector<std::string>{request_frame('r', "$G(^A)\r\nx\r\n"), request_frame('x', "$G(^A)\r\nx\r\n"),
                                      request_frame('k', "^A\r\n")}));
}

TEST(KvrConnect, TerminalOutputGoesOutInPiecesOf2048ThenTheClosingMessageIsRead) {
  const std::string output(5000, 'o');
  // Terminal output has no byte count. It runs up to a zero byte, and the message behind that byte
  // is what ExecuteTerminal returns, with its terminator.
  Session session(greeted({output + '\0' + server_message("<OK>:")}));
  std::vector<size_t> pieces;
  session.connection.OnTerminalOutput = [&](TKvrConnect&, const std::string& value) { pieces.push_back(value.size()); };
  EXPECT_EQ(session.connection.ExecuteTerminal("w x"), server_message("<OK>:"));
  // 5000 bytes are two full pieces of 2048 and a rest of 904, so a handler must not take one call
  // for one line or one command's whole output.
  EXPECT_EQ(pieces, (std::vector<size_t>{2048, 2048, 904}));
  EXPECT_EQ(frames_after_quit(session.connection, session.server), std::vector<std::string>{request_frame('t', "w x")});
}

TEST(KvrConnect, APlainRequestOnAClosedSocketNeverReconnects) {
  Session session({fake_send(server_message("<OK>:g1")), fake_close()});
  // The server must have closed before the request is made, otherwise the read could still find an
  // open socket and fail in a different way.
  session.server.wait_ended();
  try {
    session.connection.Read("1");
    ADD_FAILURE() << "no error";
  } catch (const EMConnectError& error) {
    EXPECT_EQ(error.code(), ceSocketNotConnected);
    EXPECT_STREQ(error.what(), "Socket is not connected.");
  }
  EXPECT_FALSE(session.connection.Active());
  // No new connection is waiting at the server, which shows that the failed request did not try to
  // connect again.
  EXPECT_FALSE(session.server.connection_waiting());
}

// A header is framed on its own, so a payload may fill the whole buffer: the longest M
// string (32767 bytes) and a payload of exactly the buffer's size arrive whole, with the
// next message framed after them.
TEST(KvrConnect, PayloadsUpToTheBuffersSizeArriveWhole) {
  const std::string longest(32767, 'q');
  const std::string full(TKvrConnect::kBufferBytes, 'f');
  Session session(greeted({go_on(longest) + kServerOk, go_on("a") + go_on(full) + kServerOk}));
  std::vector<std::string> chunks;
  session.connection.OnGroupRead = [&](TKvrConnect&, const std::string& value, bool&) { chunks.push_back(value); };
  EXPECT_EQ(session.connection.Read("x"), longest);
  EXPECT_EQ(session.connection.Read("y"), full);
  // Only "a" reached the event. The two large payloads were the last chunks of their replies and
  // so came back as return values.
  EXPECT_EQ(chunks, std::vector<std::string>{"a"});
  EXPECT_TRUE(session.connection.Active());
}

TEST(KvrConnect, MessagesThatCannotFitAndPeersThatLeaveEndTheCall) {
  // A message that can never fit is a format error, and a peer that leaves halfway is a lost
  // socket. The buffer takes 32768 bytes, so a count of 32769 is refused from its header, and
  // 40000 bytes without a terminator fill the buffer before a header is found.
  const struct {
    const char* name;
    std::vector<FakeStep> after_greeting;
    TConnectError code;
  } cases[] = {
      {"40000 bytes without 0x00", {fake_frame(), fake_send(std::string(40000, 'x'))}, ceBadFormat},
      {"a count beyond the buffer", {fake_frame(), fake_send(server_message("<GO ON>:99999") + "abc")}, ceBadFormat},
      {"a count one beyond the buffer", {fake_frame(), fake_send(server_message("<GO ON>:32769") + "abc")}, ceBadFormat},
      {"closed mid-chunk", {fake_frame(), fake_send(server_message("<GO ON>:10") + "abc"), fake_close()}, ceSocketNotConnected},
      {"closed mid-header", {fake_frame(), fake_send("<GO O"), fake_close()}, ceSocketNotConnected},
  };
  for (const auto& c : cases) {
    std::vector<FakeStep> script = greeted();
    script.insert(script.end(), c.after_greeting.begin(), c.after_greeting.end());
    Session session(script);
    try {
      session.connection.Read("x");
      ADD_FAILURE() << c.name << ": no error";
    } catch (const EMConnectError& error) {
      EXPECT_EQ(error.code(), c.code) << c.name;
    }
    // The connection is given up in every one of these cases, because the position in the byte
    // stream is lost and a later reply could not be framed.
    EXPECT_FALSE(session.connection.Active()) << c.name;
  }

  // Output that arrived before the peer left is still delivered, although no zero byte closed it.
  // The call itself then reports the lost socket and returns an empty string.
  Session terminal({fake_send(server_message("<OK>:g1")), fake_frame(), fake_send("abc"), fake_close()}, TErrorHandler::htEvent);
  std::string output;
  terminal.connection.OnTerminalOutput = [&](TKvrConnect&, const std::string& value) { output += value; };
  EXPECT_EQ(terminal.connection.ExecuteTerminal("w x"), "");
  EXPECT_EQ(output, "abc");
  EXPECT_EQ(terminal.errors, std::vector<TConnectError>{ceSocketNotConnected});
  EXPECT_FALSE(terminal.connection.Active());
}

TEST(KvrConnect, TheServersErrorMarkerIsReportedWithItsText) {
  Session raising(greeted({server_message("<ERROR>:<DIVIDE>x+1^R")}));
  try {
    raising.connection.Read("1/0");
    ADD_FAILURE() << "no error";
  } catch (const EMConnectError& error) {
    EXPECT_EQ(error.code(), ceServerError);
    // Only the text after "<ERROR>:" becomes the message, and the server's own "<DIVIDE>" prefix
    // stays in it.
    EXPECT_STREQ(error.what(), "<DIVIDE>x+1^R");
  }
  Session evented(greeted({server_message("<ERROR>:<DIVIDE>x+1^R")}), TErrorHandler::htEvent);
  EXPECT_EQ(evented.connection.Read("1/0"), "") << "the empty result, never the message";
  EXPECT_EQ(evented.errors, std::vector<TConnectError>{ceServerError});
}

TEST(KvrConnect, EventAndBlobNamesAreQuotedInsideTheirLiterals) {
  Session session(greeted({kServerOk, kServerOk, kServerOk, go_on("12") + kServerOk, go_on("none") + kServerOk}));
  // A quote inside the name is doubled, so a"b is sent as "a""b" and cannot end the literal early.
  // The second argument becomes the 1 or 0 in the third position of the call.
  session.connection.SubscribeEvent("a\"b", true);
  session.connection.SubscribeEvent("plain", false);
  session.connection.UnsubscribeEvent("plain");
  EXPECT_EQ(session.connection.CreateBLOB("x\"y"), 12);
  // Text that is not a number reads as 0, so callers cannot tell such a reply from an id of 0.
  EXPECT_EQ(session.connection.CreateBLOB("z"), 0) << "a reply that is no number";
  EXPECT_EQ(frames_after_quit(session.connection, session.server),
            (std::vector<std::string>{request_frame('x', "d SubsMsgs(\"a\"\"b\",1,1,\"OnMsgCallBack\")"),
                                      request_frame('x', "d SubsMsgs(\"plain\",1,0,\"OnMsgCallBack\")"),
                                      request_frame('x', "d SubsMsgs(\"plain\",0,0,\"OnMsgCallBack\")"),
                                      request_frame('r', "$$CreateBLOB(\"x\"\"y\")"), request_frame('r', "$$CreateBLOB(\"z\")")}));
}

// Server events sent after the greeting, handled by one ProcessServerEvents; `answers`
// raw frames are then read.
struct EventsCase {
  const char* name;
  std::string events;
  std::vector<std::string> answers;
  std::vector<std::string> handled;
};

TEST(KvrConnect, ServerEventsBetweenRequestsAreHandledInOrderAndAnsweredForIdsFromOne) {
  // The event's name and parameters travel as one encoded list. Its size is taken from the encoded
  // bytes, because the count in the header covers those and not the two texts.
  const std::string event_list = TMList().lb({"ev", "p"});
  const EventsCase cases[] = {
      {"callback answered", server_message("<CALLBACK>3:4") + "ping", {server_message("<CALLBACK>3:4") + "pong"}, {"ping"}},
      {"two in one read", server_message("<CALLBACK>1:1") + "a" + server_message("<CALLBACK>2:1") + "b",
       {server_message("<CALLBACK>1:4") + "pong", server_message("<CALLBACK>2:4") + "pong"}, {"a", "b"}},
      {"id 0", server_message("<CALLBACK>0:1") + "a", {}, {"a"}},
      {"id not a number", server_message("<CALLBACK>x:1") + "a", {}, {"a"}},
      {"event", server_message("<ONMSGCALLBACK>5:" + std::to_string(event_list.size())) + event_list,
       {server_message("<CALLBACK>5:0")}, {"ev|p"}},
  };
  for (const EventsCase& c : cases) {
    std::vector<FakeStep> script{fake_send(server_message("<OK>:g1")), fake_send(c.events)};
    // Answers to server events are plain messages and not request frames, so the server reads each
    // one by its exact length.
    for (const std::string& answer : c.answers) script.push_back(fake_raw(answer.size()));
    Session session(script);
    // The loop below calls ProcessServerEvents until the expected number has been handled, since
    // two events may arrive in one read or in several.
    std::vector<std::string> handled;
    session.connection.OnCallback = [&](TKvrConnect&, const std::string& command, std::string& result) {
      handled.push_back(command);
      result = "pong";
    };
    session.connection.OnServerEvent = [&](TKvrConnect&, const std::string& name, const std::string& params) {
      handled.push_back(name + "|" + params);
    };
    while (handled.size() < c.handled.size()) ASSERT_GT(session.connection.ProcessServerEvents(100000), 0) << c.name;
    EXPECT_EQ(handled, c.handled) << c.name;
    // Ids 0 and "x" are handled but expect no answer. The "event" case is acknowledged under its
    // own id with a length of 0, and has no "pong".
    EXPECT_EQ(frames_after_quit(session.connection, session.server), c.answers) << c.name;
  }

  Session closing({fake_send(server_message("<OK>:g1")), fake_close()});
  closing.server.wait_ended();
  // When the peer has closed, the call returns 0 and the component becomes inactive, so the result
  // alone does not say whether the connection still stands.
  EXPECT_EQ(closing.connection.ProcessServerEvents(100000), 0);
  EXPECT_FALSE(closing.connection.Active());
}

TEST(KvrConnect, SessionCreationSendsTheAuthorization) {
  const std::string list = TMList().lb({"me", "secret", "app"});
  const std::string request = "MR:cr:USER:" + std::to_string(list.size()) + '\0' + list;
  // Here the client speaks first. The server has to read the whole request before it greets,
  // unlike the scripts above that open with the greeting.
  FakeServer server({fake_raw(request.size()), fake_send(server_message("<OK>:g1"))});
  TKvrConnect connection;
  aim(connection, server);
  connection.SetNameSpace("USER");
  connection.Authorization() = {true, "me", "secret", "app"};
  connection.SetActive(true);
  EXPECT_TRUE(connection.Active());
  EXPECT_EQ(frames_after_quit(connection, server), std::vector<std::string>{request});
}

// A redirection to a second server that takes the logon ("<OK>:s1") and the client's
// address, then plays `after`.
struct Redirected {
  // The first script goes to the server that the client is redirected to, the second to the server
  // it meets first. A throw during the logon leaves the constructor, so a finished object has been
  // through the whole redirection.
  explicit Redirected(std::vector<FakeStep> after, std::vector<FakeStep> first_after = {})
      : second(logon_script(std::move(after))), first(redirect_script(second.port(), std::move(first_after))) {
    aim(connection, first);
    connection.SetActive(true);
  }
  static std::vector<FakeStep> logon_script(std::vector<FakeStep> after) {
    // The order is fixed by the client: the logon with the id from the redirection, the answer
    // that names the session, then the client's address and its acknowledgement. Every frame list
    // taken from this server therefore starts with these two entries.
    std::vector<FakeStep> script{fake_raw(server_message("lg:g2").size()), fake_send(server_message("<OK>:s1")),
                                 fake_raw(client_ip_request().size()), fake_send(kServerOk)};
    script.insert(script.end(), after.begin(), after.end());
    return script;
  }
  static std::vector<FakeStep> redirect_script(uint16_t port, std::vector<FakeStep> after) {
    // Gives the port to go to and the id to log on with. The first server then plays only what the
    // test adds.
    std::vector<FakeStep> script{fake_send(server_message("<CONNECT>:" + std::to_string(port) + ":g2"))};
    script.insert(script.end(), after.begin(), after.end());
    return script;
  }
  static std::string client_ip_request() {
    const std::string list = TMList::MakeStringList("127.0.0.1");
    return "si:" + std::to_string(list.size()) + '\0' + list;
  }
  // The second server must stay declared before the first, because members are built in
  // declaration order and the first server's script contains the second one's port.
  FakeServer second;
  FakeServer first;
  TKvrConnect connection;
};

TEST(KvrConnect, ARedirectionLogsOnAtTheGivenPortAndSendsTheClientsAddress) {
  Redirected redirected({});
  EXPECT_TRUE(redirected.connection.Active());
  EXPECT_TRUE(redirected.connection.ActiveSession());
  // The session id keeps the zero byte that ended the server's message, so it is three bytes long.
  // The reopen and cancel requests below therefore end in two zero bytes.
  EXPECT_EQ(redirected.connection.SessionId(), "s1\0"s);
  EXPECT_EQ(frames_after_quit(redirected.connection, redirected.second),
            (std::vector<std::string>{server_message("lg:g2"), Redirected::client_ip_request()}));
}

TEST(KvrConnect, SessionsAreStoredAndReopened) {
  Session plain(greeted({kServerOk}));
  // Without a session there is nothing to store. The call returns false and sends nothing, as the
  // single logged frame shows.
  EXPECT_FALSE(plain.connection.SessionStore());
  EXPECT_TRUE(plain.connection.Active());
  plain.connection.Read("1");
  EXPECT_EQ(frames_after_quit(plain.connection, plain.server), std::vector<std::string>{request_frame('r', "1")});

  // "MR:op:", then the id with its own zero byte, then the zero byte that ends the message.
  const std::string reopen = "MR:op:s1\0\0"s;
  // Storing sends "st" and drops the connection. The server must then accept a second one, where
  // the client sends the reopen request first and is greeted afterwards.
  Redirected redirected({fake_raw(2), fake_accept(), fake_raw(reopen.size()), fake_send(server_message("<OK>:g3"))});
  TKvrConnect& connection = redirected.connection;
  connection.SetStoreSession(true);
  EXPECT_TRUE(connection.SessionStore());
  EXPECT_FALSE(connection.Active());
  EXPECT_TRUE(connection.SessionOpen());
  EXPECT_TRUE(connection.Active());
  EXPECT_EQ(connection.GreetingId(), "g3");
  const std::vector<std::string> frames = frames_after_quit(connection, redirected.second);
  // The two logon frames are skipped, which leaves the store request and the reopen request.
  EXPECT_EQ(std::vector<std::string>(frames.begin() + 2, frames.end()), (std::vector<std::string>{"st", reopen}));
}

TEST(KvrConnect, GroupReadsAndTheirCancelOnASecondConnection) {
  const std::string list = TMList::MakeStringList("^G");
  const std::string request = "fl:" + std::to_string(list.size()) + '\0' + list;
  const std::string cancel = "MR:bfl:s1\0\0"s;
  Redirected redirected({fake_raw(request.size()), fake_send(go_on("a") + go_on("b") + kServerOk), fake_frame(), fake_send(kServerOk)},
                        {fake_accept(), fake_raw(cancel.size())});
  TKvrConnect& connection = redirected.connection;
  std::vector<std::string> groups;
  connection.OnGroupRead = [&](TKvrConnect&, const std::string& value, bool&) { groups.push_back(value); };
  EXPECT_EQ(connection.GroupRead("^G"), "b");
  EXPECT_EQ(groups, std::vector<std::string>{"a"});

  connection.CancelGroupRead();
  // Waits until the cancel has been read completely, so the frames compared below are final.
  redirected.first.wait_ended();
  // A cancel that cannot connect raises, and the session goes on.
  {
    int listener = -1;
    ASSERT_EQ(platform_tcp_listen("127.0.0.1", 0, 1, listener), TcpListenResult::ok);
    const uint16_t port = test::local_port(listener);
    platform_socket_close(listener);
    TKvrConnect refused;
    refused.SetServerAddress("127.0.0.1");
    refused.SetServerPort(port);
    EXPECT_THROW(refused.CancelGroupRead(), ESocketError);
  }
  EXPECT_EQ(redirected.first.frames(), std::vector<std::string>{cancel});
  EXPECT_TRUE(connection.Active());
  // The session's own connection is untouched by the cancel and by the refused attempt of the
  // other component, so an ordinary request still gets through.
  connection.Read("after");
  const std::vector<std::string> frames = frames_after_quit(connection, redirected.second);
  EXPECT_EQ(std::vector<std::string>(frames.begin() + 2, frames.end()),
            (std::vector<std::string>{request, request_frame('r', "after")}));
}

// The frames of a BLOB call on a logged-on session whose lock result reads `lock`.
std::vector<std::string> blob_frames(const std::string& lock, size_t requests,
                                     const std::function<int(TKvrConnect&)>& call, int expected) {
  // Each request gets exactly one reply, so `requests` must equal the number the call sends. The
  // third one (i == 2) reads the lock result in these calls, so only that reply carries a value.
  std::vector<FakeStep> script;
  for (size_t i = 0; i < requests; ++i) {
    script.push_back(fake_frame());
    script.push_back(fake_send(i == 2 ? go_on(lock) + kServerOk : kServerOk));
  }
  Redirected redirected(script);
  EXPECT_EQ(call(redirected.connection), expected);
  std::vector<std::string> frames = frames_after_quit(redirected.connection, redirected.second);
  // Drops the two frames of the logon, so the result holds only what the BLOB call itself sent.
  return std::vector<std::string>(frames.begin() + 2, frames.end());
}

TEST(KvrConnect, BlobsAreWrittenInBlocksUnderALock) {
  const std::string lock_result = "LockResult(\"s1\")";
  // The frame that Write produces: the letter, the counted name and the counted value. The name
  // LockResult("s1") has 16 characters, and the value is the single character 0.
  const std::string write_zero = "w\0"s + std::to_string(lock_result.size()) + '\0' + lock_result + "1\0"s + "0";
  // The result variable starts at 0 and is set to -1 only when the lock is not obtained within 10
  // seconds, so reading it back tells the client which of the two happened.
  const std::string lock = request_frame('x', "l +^BLOB(7):10 e  s " + lock_result + "=-1");
  const std::string unlock = request_frame('x', "l -^BLOB(7)");
  // A stream of 4096 bytes divides evenly into two blocks and must not add an empty third one. One
  // byte more needs a block of a single byte.
  const struct {
    size_t size;
    std::vector<size_t> blocks;
  } cases[] = {{4096, {2048, 2048}}, {4097, {2048, 2048, 1}}};
  for (const auto& c : cases) {
    std::string stream(c.size, 'q');
    stream[0] = '"';
    std::vector<std::string> expected{write_zero, lock, request_frame('r', lock_result), request_frame('x', "d ClearBLOB(7,0)")};
    for (size_t i = 0; i < c.blocks.size(); ++i) {
      std::string block(c.blocks[i], 'q');
      // Blocks are cut before quotes are doubled, so the first one carries 2048 bytes of the
      // stream in 2049 characters.
      if (i == 0) block = "\"\"" + block.substr(1);
      expected.push_back(request_frame('x', "d AddBLOBBlock(7,\"" + block + "\")"));
    }
    // The result variable is killed before the lock is released, in this order after the last
    // block.
    expected.push_back(request_frame('k', lock_result));
    expected.push_back(unlock);
    EXPECT_EQ(blob_frames("0", expected.size(), [&](TKvrConnect& connection) { return connection.WriteBLOB(7, stream); }, 7),
              expected)
        << c.size;
  }

  // With -1 as the lock result nothing is cleared or written and the call returns -1. The closing
  // kill and unlock are sent all the same, which makes five requests.
  EXPECT_EQ(blob_frames("-1", 5, [](TKvrConnect& connection) {
              std::string stream = "abc";
              return connection.WriteBLOB(7, stream);
            }, -1),
            (std::vector<std::string>{write_zero, lock, request_frame('r', lock_result), request_frame('k', lock_result), unlock}));

  // DeleteBLOB subscripts the result variable with the whole session id.
  const std::string whole = "LockResult(\"s1\0\")"s;
  // The order is the same as for a write, with one delete in place of the clear and the blocks, so
  // six requests. The initial 0 is set by an executed command here, not by a Write frame.
  EXPECT_EQ(blob_frames("0", 6, [](TKvrConnect& connection) { return connection.DeleteBLOB(7); }, 7),
            (std::vector<std::string>{request_frame('x', "s " + whole + "=0"), request_frame('x', "l +^BLOB(7):10 e  s " + whole + "=-1"),
                                      request_frame('r', whole), request_frame('x', "d DeleteBLOB(7)"), request_frame('k', whole), unlock}));
}

TEST(KvrConnect, BlobsAreReadBlockByBlock) {
  const std::string lock_result = "LockResult(\"s1\")";
  std::vector<FakeStep> script;
  // The first three replies serve the lock, with "0" for success. "x~2" is the BLOB's own node,
  // whose number after the tilde says that two blocks follow, and the last two replies serve the
  // clean-up.
  for (const std::string& reply : {kServerOk, kServerOk, go_on("0") + kServerOk, go_on("x~2") + kServerOk, go_on("ab") + kServerOk, go_on("c") + kServerOk, kServerOk, kServerOk}) {
    script.push_back(fake_frame());
    script.push_back(fake_send(reply));
  }
  Redirected redirected(script);
  std::string stream = "old";
  // The handler receives the joined bytes by reference and may change them, so its "!" ends up in
  // the caller's stream.
  redirected.connection.OnBlobRead = [](TKvrConnect&, std::string& bytes) { bytes += "!"; };
  EXPECT_EQ(redirected.connection.ReadBLOB(3, stream), 3);
  // The earlier content "old" is replaced and not extended.
  EXPECT_EQ(stream, "abc!");
  const std::vector<std::string> frames = frames_after_quit(redirected.connection, redirected.second);
  // Skips two logon frames and three lock frames at the front, and the two clean-up frames at the
  // end.
  EXPECT_EQ(std::vector<std::string>(frames.begin() + 5, frames.end() - 2),
            (std::vector<std::string>{request_frame('r', "^BLOB(3)"), request_frame('r', "^BLOB(3,1)"), request_frame('r', "^BLOB(3,2)")}));
}

TEST(KvrConnect, UnitFunctions) {
  // A star also matches nothing at all, a question mark stands for exactly one character, and the
  // mask has to cover the whole text: "*b" fails on "abc", and "abc" fails on "abcd".
  const struct {
    const char* text;
    const char* mask;
    bool case_sensitive;
    bool matches;
  } matches[] = {
      {"abc", "a*", true, true},    {"abc", "a?c", true, true}, {"abc", "A*", true, false}, {"abc", "A*", false, true},
      {"abc", "*c", true, true},    {"abc", "*b", true, false}, {"", "*", true, true},     {"ab", "a?c", true, false},
      {"abc", "abc", true, true},   {"abcd", "abc", true, false},
  };
  for (const auto& m : matches) {
    EXPECT_EQ(MatchString(m.text, m.mask, m.case_sensitive), m.matches) << m.text << " " << m.mask;
  }
  EXPECT_EQ(StrToCharStr(""), "\"\"");
  // Characters are written by their code as unsigned bytes, so 0xFF becomes 255 and not -1. The
  // empty string has no codes to list and becomes an empty literal instead.
  EXPECT_EQ(StrToCharStr("A\x01\xFF"), "$C(65,1,255)");
  const uint32_t before = uint32_t(platform_monotonic_ms());
  const uint32_t ticks = GetTickCount();
  const uint32_t after = uint32_t(platform_monotonic_ms());
  // Unsigned differences stay right even if the 32-bit count wraps between the readings. A tick
  // count older than `before` would wrap to a huge difference and fail.
  EXPECT_LE(ticks - before, after - before) << "the system's milliseconds, read between the two";
}

}  // namespace
}  // namespace kovra
