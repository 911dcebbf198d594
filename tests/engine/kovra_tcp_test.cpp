// The TCP device run by the real program on a test instance over loopback: the engine
// listens, connects and reads or writes, the clients and servers are test threads.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/engine/line_cases.h"
#include "engine/storage/shared/db_proc_control.h"
#include "tests/engine/routine_fixture.h"
#include "tests/support/loopback.h"

namespace kovra::test {
namespace {

// The line with every "PORT" replaced by the port.
std::string at_port(std::string line, uint16_t port) {
  // The search restarts from the beginning each time, which ends because the digits put in can't
  // form "PORT" again. A line may name the port more than once, as in an OPEN and a CLOSE by full
  // device name.
  for (std::size_t at; (at = line.find("PORT")) != std::string::npos;) line.replace(at, 4, std::to_string(port));
  return line;
}

// What a served line gave: the engine's output and what its client received.
struct Served {
  std::string out;
  // Written by the client thread, so it may be read only after that thread is joined.
  std::string received;
};

// Runs the line (d is the listening device on PORT) while a client connects, sends the
// input and reads until the engine closes the connection.
Served serve(const std::string& line, const std::string& input) {
  const uint16_t port = free_port();
  Served served;
  // The client needs its own thread because the engine's line blocks in its ACCEPT until somebody
  // connects. It starts before the engine listens, hence the connect that waits for a listener.
  std::thread client([&] {
    const Peer peer = connect_when_listening(port);
    peer.send(input);
    served.received = peer.receive_all();
  });
  served.out = EngineTest::x_output(at_port("S d=\"|TCP|:PORT\" O d " + line, port));
  client.join();
  return served;
}

using TcpDeviceTest = EngineTest;

// $VIEW's device items on an accepted connection: the listening and the data socket of
// the current and of the named device, and the peer.
TEST_F(TcpDeviceTest, ViewSocketsAndPeer) {
  const Served served = serve(
      "U d:(/ACCEPT:/ATO=10) R x:5 S a=$V(\"DEV\",1),b=$V(\"DEV\",2) U 0 "
      "W a>2,b>2,a'=b,a=$V(\"DEV\",1,d),b=$V(\"DEV\",2,d),\"|\",$V(\"DEV\",4,d),\"|\",$V(\"DEV\",3,d)",
      "ab\r\n");
  EXPECT_EQ(served.out.substr(0, 16), "11111|127.0.0.1|");
  EXPECT_GT(served.out.size(), 16u) << "a host name for the peer";
}

TEST_F(TcpDeviceTest, OpenByAddressHostNameAndPort) {
  Listener server;
  std::thread accepting([&] {
    // Two accepts for the two lines below that open this port, one after the other.
    for (int i = 0; i < 2; ++i) server.accept().receive_all();
  });
  expect_outputs({
      {at_port("O \"|TCP|127.0.0.1:PORT\"::2 W $T C \"|TCP|127.0.0.1:PORT\"", server.port), "1"},
      {at_port("O \"|TCP|localhost:PORT\"::2 W $T", server.port), "1"},
  });
  accepting.join();
  // No one listens on this port, so the connection is refused. The last case opens it without a
  // timeout and finds that the failed OPEN left no entry in the device table.
  const uint16_t closed = free_port();
  expect_outputs({
      {at_port("O \"|TCP|:PORT\"::2 W $T", free_port()), "1"},
      {"O \"|TCP|300.1.1.1:80\"::2 W $T", "0"},
      {"O \"|TCP|host_name:80\"::2 W $T", "0"},
      {"O \"|TCP|:70000\"::2 W $T", "0"},
      {"O \"|TCP|:0\"::2 W $T", "0"},
      {"O \"|TCP|127.0.0.1\"::2 W $T", "0"},
      {at_port("O \"|TCP|127.0.0.1:PORT\"::2 W $T", closed), "0"},
      {at_port("O \"|TCP|127.0.0.1:PORT\" W $D(^$DEVICE(\"|TCP|127.0.0.1:PORT\"))", closed), "0"},
  });
}

TEST_F(TcpDeviceTest, ListenerIsOnLoopbackUnlessTheSettingNamesAnother) {
  for (const bool every_address : {false, true}) {
    if (every_address) {
      stop_instance();
      start_instance("[TCP]\r\nListenAddress=0.0.0.0\r\n");
    }
    const uint16_t port = free_port();
    // The READ at the end keeps the listener open while the test probes it; the newline written
    // later lets the engine finish.
    EngineProcess engine({"-x", at_port("S d=\"|TCP|:PORT\" O d U 0 W \"up\",! R x", port)});
    ASSERT_TRUE(engine.read_until("up\r\n")) << engine.out;
    EXPECT_TRUE(try_connect(port, "127.0.0.1").ok());
    EXPECT_EQ(try_connect(port, "127.0.0.2").ok(), every_address) << "another local address";
    engine.write("\n");
    EXPECT_TRUE(engine.finish().exit.success());
  }
}

TEST_F(TcpDeviceTest, AcceptedLineInTextMode) {
  EXPECT_EQ(serve("U d:(\"T\":/ACCEPT:/ATO=10) R x:5 S k=$KEY U 0 W x,\"|\",$L(k)", "ab\r\n").out, "ab|2");
}

TEST_F(TcpDeviceTest, Reads) {
  // $KEY is saved before U 0 changes the device, then shown as character codes: CR LF comes out as
  // "13,10,".
  const std::string show = " S k=$KEY,t=$T U 0 W x,\"|\" F i=1:1:$L(k) W $A(k,i),\",\"";
  // Two less obvious rows: in "abc\r\r\nrest" the second CR breaks the match begun by the first
  // and starts no new one, so everything lands in x and $KEY is empty. In the row with x#5, the
  // READ ends by its length and leaves $KEY as it was set, "q", code 113.
  const struct {
    std::string line;
    std::string input;
    std::string out;
  } cases[] = {
      {"U d:(\"T\":/ACCEPT:/ATO=10) R x:5" + show, "ab\n", "ab|10,"},
      {"U d:(\"T\":/ACCEPT:/ATO=10) R x:5" + show, "\nab", "|10,"},
      {"U d:(\"B\":$C(13,10):/ACCEPT:/ATO=10) R x:1" + show, "abc\r\r\nrest", "abc\r\r\nrest|"},
      {"U d:(\"B\":$C(13,10):/ACCEPT:/ATO=10) R x:5" + show, "abc\r\n", "abc|13,10,"},
      {"U d:(\"T\":/ACCEPT:/ATO=10) R y:5 S $KEY=\"q\" R x#5" + show, "!\nhello world", "hello|113,"},
      {"U d:(/ACCEPT:/ATO=10) R *c:1 U 0 W c,$T", "", "-10"},
      // What waits and no more: the rest comes with the next READ.
      {"U d:(/ACCEPT:/ATO=10) R *c:10 R x:0 S t=$T U 0 W c,\"|\",x,\"|\",t", "waiting", "119|aiting|0"},
  };
  for (const auto& c : cases) EXPECT_EQ(serve(c.line, c.input).out, c.out) << c.line;

  // Reads of one character and of a fixed length share the stream without loss: 104 is "h", then
  // "ell", then 111 for "o". After the last one $KEY holds the character itself.
  EXPECT_EQ(serve("U d:(/ACCEPT:/ATO=10) R *c:5 R x#3:5 R *b:5 S k=$KEY U 0 W c,\"|\",x,\"|\",b,\"|\",$A(k)", "hello").out,
            "104|ell|111|111");
}

TEST_F(TcpDeviceTest, Writes) {
  const Served served = serve("U d:(/ACCEPT:/ATO=10) W *256,*255,*-1,?3,#,\"x\",! U d:\"T\" W !", "");
  EXPECT_EQ(served.out, "");
  // The length is given because the text starts with a zero byte. *256 wraps to 0, *-1 and # send
  // nothing, ?3 gives three spaces, and ! is LF until mode "T" makes it CR LF: 2+3+1+1+2 = 9
  // bytes.
  EXPECT_EQ(served.received, std::string("\0\xff   x\n\r\n", 9));
}

TEST_F(TcpDeviceTest, AcceptTimesOutAndASecondAcceptDropsTheFirst) {
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(x_output(at_port("O \"|TCP|:PORT\" U \"|TCP|:PORT\":(/ACCEPT:/ATO=1) U 0 W $T", free_port())), "0");
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(900));

  const uint16_t port = free_port();
  std::string first_got = "(none)";
  std::thread clients([&] {
    const Peer first = connect_when_listening(port);
    // Connecting both from one thread fixes the order in which they are accepted. The second waits
    // in the listener's queue until the engine's second ACCEPT.
    const Peer second = try_connect(port);
    first_got = first.receive_all();  // ends when the engine drops it
    second.send("two\n");
    second.receive_all();
  });
  EXPECT_EQ(x_output(at_port("S d=\"|TCP|:PORT\" O d U d:(\"T\":/ACCEPT:/ATO=10) W \"one\" "
                              "U d:(/ACCEPT:/ATO=10) R x:10 U 0 W x",
                              port)),
            "two");
  clients.join();
  EXPECT_EQ(first_got, "one");
}

TEST_F(TcpDeviceTest, PeerThatLeaves) {
  // An accepted connection that ends: what arrived, DEVICE noted, the next client served.
  for (const bool reset : {false, true}) {
    const uint16_t port = free_port();
    std::thread clients([&] {
      Peer first = connect_when_listening(port);
      first.send("ab");
      if (reset) {
        first.reset();
      } else {
        first.close();
      }
      const Peer second = try_connect(port);
      second.send("whole line\n");
      second.receive_all();
    });
    // The lost connection sets $ECODE but the line goes on, so the code is saved in e and cleared
    // before the next ACCEPT.
    const std::string out = x_output(at_port(
        "S d=\"|TCP|:PORT\" O d U d:(\"T\":/ACCEPT:/ATO=10) R x:10 S e=$EC,$EC=\"\" "
        "U d:(/ACCEPT:/ATO=10) R y:10 U 0 W x,\"|\",e,\"|\",y,\"|\",$ZEOF",
        port));
    clients.join();
    if (reset) {
      // A reset may discard bytes not yet read, so x and e are left open and only the text from
      // the second bar on is compared.
      EXPECT_EQ(out.substr(out.find("|", out.find("|") + 1)), "|whole line|0") << out;
    } else {
      EXPECT_EQ(out, "ab|,ZDEVICE,|whole line|0");
    }
  }

  // A connected device: the data first, then DEVICE.
  Listener server;
  std::thread serving([&] {
    Peer peer = server.accept();
    peer.send("ab\n");
  });
  // Here the second READ raises the error and the trap takes over, so "y" is never written. The
  // trap needs its U 0 because the TCP device is still current.
  EXPECT_EQ(x_output(behind_trap("U 0 W \"|\",$EC",
                                 at_port("S d=\"|TCP|127.0.0.1:PORT\" O d U d:\"T\" R x:10 U 0 W x U d R y:10 U 0 W \"y\"",
                                         server.port))),
            "ab|,ZDEVICE,");
  serving.join();
}

TEST_F(TcpDeviceTest, SocketParameterRefusesWhatIsNoFreeTcpSocket) {
  const std::string file = "|FILE|" + test_installation().home + "adopt.txt";
  // Every handle from 0 to 255 is offered, among them the standard streams and the open file f,
  // and the sum of $T must stay 0. Writing and reading back "kept" afterwards shows that the
  // refusals did not close the file.
  EXPECT_EQ(x_output("S f=\"" + file + "\",t=0 O f:\"NW\" F h=0:1:255 O \"|TCP|s\":(/SOCKET=h):0 S t=t+$T C \"|TCP|s\" "
                     "I h=255 U f W \"kept\" C f O f U f R x U 0 W t,\"|\",x"),
            "0|kept");
}


// Long waits on a peer that neither sends nor reads end on Ctrl-C and on a terminate.
TEST_F(TcpDeviceTest, WaitsEndOnInterruptAndTerminate) {
  // The second wait sends 330 × 32000 = 10,560,000 bytes, meant to fill the socket buffers so that
  // the WRITE blocks on a peer that doesn't read.
  for (const std::string& wait : {std::string("R x"), std::string("S s=$J(\"\",32000) F i=1:1:330 W s")}) {
    for (const bool interrupt : {true, false}) {
      const uint16_t port = free_port();
      EngineProcess engine({"-x", behind_trap("U 0 W $EC", at_port("S d=\"|TCP|:PORT\" O d U d:(/ACCEPT:/ATO=10) "
                                                                   "U 0 W \"in\",! U d " + wait,
                                                                   port))});
      // Held until the end of the pass: if the peer closed, the wait would end for that reason and
      // not by the signal.
      const Peer peer = connect_when_listening(port);
      ASSERT_TRUE(engine.read_until("in\r\n")) << engine.out;
      if (interrupt) {
        ASSERT_EQ(::kill(engine.pid(), SIGINT), 0);
        EXPECT_TRUE(engine.read_until(",ZINTERRUPT,")) << wait << ": " << engine.out;
      } else {
        // The terminate goes by process id through the engine's own control call, so the process
        // must first be known as a job.
        ASSERT_TRUE(eventually([&] { return rt_job_exists(engine.pid()) == 1; }));
        rt_proc_signal(engine.pid(), ctl_terminate);
      }
      EXPECT_TRUE(engine.finish().exit.exited) << wait;
    }
  }
}

// The serving routine of a JOB child on an accepted connection: its line back with its
// $JOB, its $STACK(0) and whether its own principal's socket could be adopted again.
const Lines kServer = {
    "T Q",
    "SRV U $P:\"T\" R x:30 S a=0 O \"|TCP|a\":(/SOCKET=3):0 S a=$T W x,\"|\",$J,\"|\",$ST(0),\"|\",a,! Q",
};

struct TcpJobTest : RoutineEngineTest {
  void SetUp() override {
    RoutineEngineTest::SetUp();
    const std::string engine = test_installation().home + "kovra";
    // create_symlink fails on an existing name, such as the link an earlier test made.
    std::filesystem::remove(engine);
    std::filesystem::create_symlink(KOVRA_ENGINE_PATH, engine);
    source("T", kServer);
    ASSERT_EQ(compile("T"), "0");
  }
};

// The TCP sockets the process holds (a listener, connections): not the unix sockets of
// its control events or of the engines its JOBs keep started ahead.
std::size_t open_sockets(pid_t pid) {
  // The tables under /proc/<pid>/net list the sockets of the whole network namespace, not of one
  // process. Their inodes are therefore collected first and then matched against the links in the
  // process's fd directory.
  std::set<std::string> tcp;
  for (const char* table : {"/net/tcp", "/net/tcp6"}) {
    std::istringstream lines(read_file("/proc/" + std::to_string(pid) + table));
    for (std::string line; std::getline(lines, line);) {
      std::istringstream fields(line);
      std::string field;
      // The empty body leaves the tenth column, the socket's inode, in field. The heading row
      // gives a word there, which matches no descriptor.
      for (int column = 0; column < 10 && fields >> field; ++column) {
      }
      tcp.insert("socket:[" + field + "]");
    }
  }
  std::size_t count = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) {
    // A descriptor may close between the listing and this call; with the error code the link is
    // then empty and isn't counted, where the other overload would throw.
    std::error_code error;
    if (tcp.contains(std::filesystem::read_symlink(entry.path(), error).string())) ++count;
  }
  return count;
}

TEST_F(TcpJobTest, AcceptedConnectionsServedByJobChildren) {
  constexpr int kClients = 20;
  const uint16_t port = free_port();
  // The READ holds the parent until the newline. Each turn then accepts one client and hands the
  // connection to a child; an ACCEPT that times out ends the loop.
  EngineProcess parent({"-x", at_port("S d=\"|TCP|:PORT\" O d U 0 W \"up\",! R z "
                                      "F i=1:1:" + std::to_string(kClients) +
                                          " U d:(/ACCEPT:/ATO=30) Q:'$T  J SRV^T:(:d)",
                                      port)});
  ASSERT_TRUE(parent.read_until("up\r\n")) << parent.out;
  parent.write("\n");
  // Sized before the threads start, so that each writes its own element and no lock is needed.
  std::vector<std::string> answers(kClients);
  std::vector<std::thread> clients;
  for (int i = 0; i < kClients; ++i)
    clients.emplace_back([&, i] {
      const Peer peer = connect_when_listening(port);
      peer.send("client " + std::to_string(i) + "\n");
      answers[std::size_t(i)] = peer.receive_all();
    });
  for (std::thread& client : clients) client.join();
  const EngineResult r = parent.finish();
  EXPECT_TRUE(r.exit.success()) << r.out;
  std::vector<std::string> jobs;
  for (int i = 0; i < kClients; ++i) {
    const std::string& answer = answers[std::size_t(i)];
    const std::string expected_start = "client " + std::to_string(i) + "|";
    EXPECT_EQ(answer.substr(0, expected_start.size()), expected_start) << answer;
    // The min keeps substr within range when an answer is shorter than expected, so the test
    // reports it and doesn't throw.
    const std::string rest = answer.substr(std::min(answer.size(), expected_start.size()));
    jobs.push_back(rest.substr(0, rest.find('|')));
    EXPECT_EQ(rest.substr(rest.find('|')), "|XECUTE,JOBTCP|0\r\n") << answer;
  }
  // unique drops only neighbouring duplicates, hence the sort. Getting the end back means no $JOB
  // came twice.
  std::sort(jobs.begin(), jobs.end());
  EXPECT_EQ(std::unique(jobs.begin(), jobs.end()), jobs.end()) << "each client its own child";
}

TEST_F(TcpJobTest, ParentKeepsNoConnectionAndUnreadBytesReachTheChild) {
  const uint16_t port = free_port();
  // The first R z gives time to count the sockets before the ACCEPT, the last one keeps the parent
  // alive for the second count. Between them the parent takes "ab" of "abcd", and the child must
  // still get "cd", even if the parent had already received it.
  EngineProcess parent({"-x", at_port("S d=\"|TCP|:PORT\" O d U 0 W \"up\",! R z U d:(/ACCEPT:/ATO=30) R x#2:10 "
                                      "J SRV^T:(:d) U 0 W x,\"|\",$ZCHILD>0,! R z",
                                      port)});
  ASSERT_TRUE(parent.read_until("up\r\n")) << parent.out;
  const std::size_t sockets_before = open_sockets(parent.pid());
  parent.write("\n");
  const Peer peer = connect_when_listening(port);
  peer.send("abcd\n");
  const std::string answer = peer.receive_all();
  ASSERT_TRUE(parent.read_until("ab|1\r\n")) << parent.out;
  EXPECT_EQ(answer.substr(0, 3), "cd|") << answer;
  EXPECT_EQ(open_sockets(parent.pid()), sockets_before) << "only the listener, as before the ACCEPT";
  parent.write("\n");
  EXPECT_TRUE(parent.finish().exit.success());
}

// A device that only listens has no connection to hand over and gives ZCOMMAND; a device of
// another type, or a TCP name that was not opened, gives ZFUNCTION.
TEST_F(TcpJobTest, JobWithoutConnectionOrTcpDevice) {
  expect_outputs({
      {behind_trap("W $EC", at_port("S d=\"|TCP|:PORT\" O d J SRV^T:(:d)", free_port())), ",ZCOMMAND,"},
      {behind_trap("W $EC", "J SRV^T:(:\"|NULL|\")"), ",ZFUNCTION,"},
      {behind_trap("W $EC", "J SRV^T:(:\"|TCP|:1\")"), ",ZFUNCTION,"},
  });
}

}  // namespace
}  // namespace kovra::test
