// The gateway's socket classes against peers of the test on 127.0.0.1: look-ups (no DNS
// query: names other than localhost go to a replaced look-up), connects, line and text
// receives, block modes with notification, a closed peer, a datagram both ways, a
// thread-pooled server and a raw socket (root only).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/socket_calls.h"
#include "platform/tcp_socket.h"
#include "tests/support/installed_source.h"
#include "webgateway/wa_ip_socket.h"
#include "webgateway/wa_tcp_server.h"
#include "tests/support/socket_calls.h"

namespace kovra {
namespace {

// A listener of the test on 127.0.0.1 and the one connection it accepts.
class Peer {
 public:
  // Port 0 lets the system pick a free port, which is then read back for the clients. Failure is
  // thrown because the ASSERT macros cannot be used in a constructor.
  Peer() {
    if (platform_tcp_listen("127.0.0.1", 0, 5, listener_) != TcpListenResult::ok) throw std::runtime_error("listen");
    port_ = test::local_port(listener_);
  }
  ~Peer() {
    if (connection_ >= 0) close(connection_);
    close(listener_);
  }
  std::string port() const { return std::to_string(port_); }
  // Takes the client's connection (it has connected already).
  void take() {
    // The system completes a client's connect while it waits in the listener's queue, so one
    // thread can connect first and accept afterwards.
    ASSERT_EQ(platform_tcp_accept(listener_, -1, connection_), TcpAccept::accepted);
  }
  void send_text(const std::string& text) const {
    // MSG_NOSIGNAL turns a send to a closed client into an error; without it SIGPIPE would end the
    // test program.
    ASSERT_EQ(::send(connection_, text.data(), text.size(), MSG_NOSIGNAL), ssize_t(text.size()));
  }
  // Reads on until count bytes are there, since a stream may deliver them in parts. An end or
  // error gives a shorter text, which then fails the caller's comparison.
  std::string receive(size_t count) const {
    std::string text(count, '\0');
    size_t got = 0;
    while (got < count) {
      const ssize_t n = ::recv(connection_, text.data() + got, count - got, 0);
      if (n <= 0) break;
      got += size_t(n);
    }
    text.resize(got);
    return text;
  }
  void hang_up() {
    close(connection_);
    // Marks the connection as gone so that the destructor does not close the same descriptor
    // number again.
    connection_ = -1;
  }

 private:
  int listener_ = -1;
  int connection_ = -1;
  uint16_t port_ = 0;
};

struct Connection {
  Peer peer;
  TTcpClient client;
  std::vector<int> errors;

  // Sets up the client but leaves it closed, so a test can add handlers or choose a block mode
  // before the connect.
  Connection() {
    client.OnError = [this](TBaseSocket&, int error) { errors.push_back(error); };
    client.SetRemoteHost("127.0.0.1");
    client.SetRemotePort(peer.port());
  }
  void open() {
    client.SetActive(true);
    // Checked before take(), which would otherwise wait for a connection that never comes. A
    // failed assertion leaves only this function, not the test that called it.
    ASSERT_TRUE(client.Connected());
    peer.take();
  }
};

// Asks the system for the descriptor's flag, so the tests see the real mode and not just what the
// class reports.
bool non_blocking(int fd) { return (fcntl(fd, F_GETFL) & O_NONBLOCK) != 0; }

// Hosts that reached fake_lookup, in call order. A test clears it first, since it outlives each
// test.
std::vector<std::string> g_looked_up;

bool fake_lookup(const std::string& host, Ipv4Address& address) {
  g_looked_up.push_back(host);
  if (host != "3d.example") return false;
  return platform_ipv4_parse("10.1.2.3", address);
}

TEST(GatewaySockets, LookUps) {
  EXPECT_EQ(TIpSocket::LookupHostAddr(""), "0.0.0.0");
  EXPECT_EQ(TIpSocket::LookupHostAddr("127.0.0.1"), "127.0.0.1");
  EXPECT_EQ(TIpSocket::LookupHostAddr("localhost"), "127.0.0.1");
  g_looked_up.clear();
  {
    const test::InstalledSource<HostLookup> lookup(platform_host_lookup(), {fake_lookup});
    EXPECT_EQ(TIpSocket::LookupHostAddr("3d.example"), "10.1.2.3");
    EXPECT_EQ(TIpSocket::LookupHostAddr("unknown.example"), "");
    EXPECT_EQ(TIpSocket::LookupHostAddr("10.9.8.7"), "10.9.8.7");
  }
  EXPECT_EQ(g_looked_up, (std::vector<std::string>{"3d.example", "unknown.example"}));

  EXPECT_EQ(TIpSocket::LookupPort("5000"), 5000);
  EXPECT_EQ(TIpSocket::LookupPort(""), 0);
  // A bad port raises, unlike a host that cannot be found, which gives an empty text.
  EXPECT_THROW(TIpSocket::LookupPort("50x"), std::invalid_argument);
  EXPECT_EQ(TIpSocket::LookupHostName("no address"), "");
  EXPECT_EQ(TIpSocket::LookupProtocol("no such protocol"), 0);

  TIpSocket socket;
  const SocketAddress record = socket.GetSocketAddr("127.0.0.1", "80");
  EXPECT_EQ(record.port, 80);
  EXPECT_EQ(platform_ipv4_text(record.address), "127.0.0.1");
  EXPECT_EQ(MapDomain(TSocketDomain::pfNs), 6);
  EXPECT_EQ(MapDomain(TSocketDomain::pfVoiceView), 18);
  EXPECT_EQ(MapDomain(TSocketDomain::pfMax), 22);
  EXPECT_EQ(MapSockType(TSocketType::stSeqPacket), 5);
}

TEST(GatewaySockets, ConnectToAClosedPortReportsTheError) {
  // The peer takes a free port and gives it up at the end of the block, leaving a port number with
  // no listener behind it.
  std::string closed_port;
  {
    Peer gone;
    closed_port = gone.port();
  }
  TTcpClient client;
  std::vector<int> errors;
  client.OnError = [&](TBaseSocket&, int error) { errors.push_back(error); };
  bool connected_event = false;
  client.OnConnect = [&](TBaseSocket&) { connected_event = true; };
  client.SetRemoteHost("127.0.0.1");
  client.SetRemotePort(closed_port);
  EXPECT_FALSE(client.Connect());
  EXPECT_FALSE(client.Connected());
  EXPECT_FALSE(connected_event);
  // The refusal arrives once through OnError; Connect itself only returns false and raises
  // nothing.
  EXPECT_EQ(errors, std::vector<int>{ECONNREFUSED});
}

TEST(GatewaySockets, TextLinesAndCounters) {
  Connection c;
  int connects = 0;
  int disconnects = 0;
  c.client.OnConnect = [&](TBaseSocket&) { ++connects; };
  c.client.OnDisconnect = [&](TBaseSocket&) { ++disconnects; };
  c.open();
  EXPECT_EQ(connects, 1);
  // With nothing sent yet this returns at once, although the socket is blocking. A wait here would
  // hang the test, because the same thread sends the data later.
  EXPECT_EQ(c.client.ReceiveText(), "");

  c.peer.send_text("abc\r\nxyz");
  // Takes only the line and its terminator, leaving xyz for the calls below.
  EXPECT_EQ(c.client.Receiveln("\r\n"), "abc");
  ASSERT_TRUE(c.client.WaitForData(-1));
  char rest[8] = {};
  EXPECT_EQ(c.client.PeekBuf(rest, sizeof rest), 3);
  EXPECT_EQ(c.client.ReceiveText(), "xyz");
  // 5 bytes of line and 3 of text; the peeked bytes are not counted a second time.
  EXPECT_EQ(c.client.BytesReceived(), 8u);

  std::string seen;
  // The handler gets the length by reference and decides how much is sent. Cutting 4 to 2 drops
  // the CR LF, and Sendln returns 2 accordingly.
  c.client.OnSend = [&](TBaseSocket&, const char* buffer, int& length) {
    seen.assign(buffer, size_t(length));
    length = 2;  // the handler may shorten what goes out
  };
  EXPECT_EQ(c.client.Sendln("hi"), 2);
  EXPECT_EQ(seen, "hi\r\n");
  c.client.OnSend = nullptr;
  EXPECT_EQ(c.client.Sendln("!", "|"), 2);
  EXPECT_EQ(c.peer.receive(4), "hi!|");
  // Counts what really went out: 2 bytes of hi and 2 of the exclamation mark with its own
  // terminator.
  EXPECT_EQ(c.client.BytesSent(), 4u);
  EXPECT_TRUE(c.errors.empty());

  c.client.SetActive(false);
  EXPECT_EQ(disconnects, 1);
  EXPECT_FALSE(c.client.Connected());
  EXPECT_EQ(c.client.Handle(), -1);
}

// The open makes the socket non-blocking before it connects: the connect is then under
// way (EINPROGRESS) rather than done, and no notification is asked for.
TEST(GatewaySockets, NonBlockingSetBeforeOpenGivesNoNotification) {
  Connection c;
  c.client.SetBlockMode(TSocketBlockMode::bmNonBlocking);
  EXPECT_EQ(c.client.BlockMode(), TSocketBlockMode::bmNonBlocking);
  EXPECT_FALSE(c.client.Active());
  c.client.SetActive(true);
  EXPECT_TRUE(c.client.Active());
  // Active says that the socket is open, Connected that the connect is done. EINPROGRESS also
  // passes through OnError, so an entry there does not always mean failure.
  EXPECT_FALSE(c.client.Connected());
  EXPECT_EQ(c.errors, std::vector<int>{EINPROGRESS});
  EXPECT_TRUE(non_blocking(c.client.Handle()));
  EXPECT_FALSE(c.client.Notifying());
  bool writable = false;
  // A socket whose connect is under way becomes writable when that ends, so this waits for the
  // connection before the peer accepts it.
  ASSERT_TRUE(c.client.Select(nullptr, &writable, nullptr, -1));
  EXPECT_TRUE(writable);
  c.peer.take();

  char byte;
  EXPECT_EQ(c.client.ReceiveBuf(&byte, 1), -1);
  // On a non-blocking socket an empty receive returns -1 and reports EAGAIN through OnError.
  EXPECT_EQ(c.errors.back(), EAGAIN);
  int notified = 0;
  c.client.OnReadNotify = [&](TBaseSocket&) { ++notified; };
  c.peer.send_text("x");
  // Makes sure the byte has arrived, so that the 0 from the dispatch below means no notification
  // and not merely no data.
  ASSERT_TRUE(c.client.WaitForData(-1));
  EXPECT_EQ(c.client.DispatchNotifications(0), 0);
  EXPECT_EQ(notified, 0);
  EXPECT_EQ(c.client.ReceiveText(), "x");
}

TEST(GatewaySockets, NotificationFollowsTheBlockMode) {
  Connection c;
  // Opening comes first here: changing the mode on an open socket is what turns notification on,
  // in contrast to the test above.
  c.open();
  EXPECT_FALSE(non_blocking(c.client.Handle()));
  std::vector<std::string> notified;
  c.client.OnReadNotify = [&](TBaseSocket& sender) { notified.push_back(sender.ReceiveText()); };
  c.client.SetBlockMode(TSocketBlockMode::bmNonBlocking);
  EXPECT_TRUE(c.client.Notifying());
  EXPECT_TRUE(non_blocking(c.client.Handle()));

  c.peer.send_text("ping");
  // The data is on its way: the wait ends when it is there.
  EXPECT_EQ(c.client.DispatchNotifications(-1), 1);
  EXPECT_EQ(notified, std::vector<std::string>{"ping"});

  // A handler that takes nothing is not called again for the same bytes.
  c.client.OnReadNotify = [&](TBaseSocket&) { notified.push_back("idle"); };
  c.peer.send_text("pong");
  EXPECT_EQ(c.client.DispatchNotifications(-1), 1);
  EXPECT_EQ(notified.back(), "idle");
  EXPECT_EQ(c.client.ReceiveText(), "pong");

  // Going back to blocking undoes both parts, the descriptor's flag and the notification.
  c.client.SetBlockMode(TSocketBlockMode::bmBlocking);
  EXPECT_FALSE(c.client.Notifying());
  EXPECT_FALSE(non_blocking(c.client.Handle()));
  c.peer.send_text("more");
  ASSERT_TRUE(c.client.WaitForData(-1));
  EXPECT_EQ(c.client.DispatchNotifications(0), 0);
  // Still just ping and idle: the waiting bytes called no handler.
  EXPECT_EQ(notified.size(), 2u);
  char four[4];
  EXPECT_EQ(c.client.ReceiveBuf(four, 4), 4);
  EXPECT_TRUE(c.errors.empty());
}

TEST(GatewaySockets, ClosedPeer) {
  Connection c;
  c.open();
  EXPECT_FALSE(c.client.PeerClosed());
  c.peer.hang_up();
  // Ends without data once the close has come through. PeerClosed must be asked after this wait,
  // because right after hang_up the news might not have arrived.
  EXPECT_FALSE(c.client.WaitForData(-1));
  EXPECT_TRUE(c.client.PeerClosed());
  EXPECT_EQ(c.client.Receiveln(), "");
}

TEST(GatewaySockets, DatagramBothWays) {
  // The peer uses plain system calls, so the class is checked against something other than itself.
  const int peer = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(peer, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port in the zeroed address is 0, so the system picks one.
  ASSERT_EQ(::bind(peer, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  const uint16_t peer_port = test::local_port(peer);

  TUdpSocket udp;
  EXPECT_EQ(udp.Protocol(), 17);
  udp.SetRemoteHost("127.0.0.1");
  udp.SetRemotePort(std::to_string(peer_port));
  // Connecting a datagram socket sends nothing and needs no accept; it settles where SendBuf
  // sends.
  ASSERT_TRUE(udp.Connect());
  EXPECT_EQ(udp.SendBuf("ping", 4), 4);

  char buffer[16];
  sockaddr_in from{};
  socklen_t from_size = sizeof from;
  ASSERT_EQ(::recvfrom(peer, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &from_size), 4);
  EXPECT_EQ(std::string(buffer, 4), "ping");
  EXPECT_EQ(ntohs(from.sin_port), test::local_port(udp.Handle()));
  ASSERT_EQ(::sendto(peer, "pong!", 5, 0, reinterpret_cast<sockaddr*>(&from), from_size), 5);

  SocketAddress sender;
  EXPECT_EQ(udp.ReceiveFrom(buffer, sizeof buffer, 0, sender), 5);
  EXPECT_EQ(std::string(buffer, 5), "pong!");
  EXPECT_EQ(platform_ipv4_text(sender.address), "127.0.0.1");
  EXPECT_EQ(sender.port, peer_port);
  // Answers to the address that ReceiveFrom filled in, which shows that the record can be used as
  // a destination.
  EXPECT_EQ(udp.SendTo("again", 5, 0, sender), 5);
  ASSERT_EQ(::recv(peer, buffer, sizeof buffer, 0), 5);
  EXPECT_EQ(std::string(buffer, 5), "again");
  // 4 bytes from SendBuf and 5 from SendTo share one counter.
  EXPECT_EQ(udp.BytesSent(), 9u);
  EXPECT_EQ(udp.BytesReceived(), 5u);
  close(peer);
}

TEST(GatewaySockets, ThreadedServerAcceptsTwoClients) {
  TTcpServer server;
  std::mutex lock;
  std::set<std::thread::id> accept_threads;
  std::vector<std::string> peers;
  // Runs on the server's threads, possibly two at once, so the shared containers are changed under
  // the lock. The line is read before the lock is taken: holding it while waiting for the first
  // client would block the second client's handler, and the test would never get to send the first
  // line.
  server.OnAccept = [&](TBaseSocket&, TCustomIpClient& client) {
    const std::string line = client.Receiveln();
    {
      const std::lock_guard<std::mutex> hold(lock);
      accept_threads.insert(std::this_thread::get_id());
      peers.push_back(client.RemoteHost());
      EXPECT_NE(client.GetThreadObject(), nullptr);
    }
    client.Sendln("got " + line);
  };
  int listening = 0;
  server.OnListening = [&](TBaseSocket&) { ++listening; };
  server.SetLocalHost("127.0.0.1");
  server.SetLocalPort("0");
  server.SetActive(true);
  ASSERT_TRUE(server.Listening());
  EXPECT_EQ(listening, 1);
  // The server was given port 0, so the real number has to be read from its socket.
  const std::string port = std::to_string(test::local_port(server.Handle()));

  TTcpClient first;
  TTcpClient second;
  for (TTcpClient* client : {&first, &second}) {
    client->SetRemoteHost("127.0.0.1");
    client->SetRemotePort(port);
    ASSERT_TRUE(client->Connect());
  }
  // The thread that took the first connection waits for its line, which comes only after
  // the second connection was answered: a second thread must have served that one.
  second.Sendln("two");
  EXPECT_EQ(second.Receiveln(), "got two");
  first.Sendln("one");
  EXPECT_EQ(first.Receiveln(), "got one");
  EXPECT_EQ(first.GetThreadObject(), nullptr);
  server.SetActive(false);
  EXPECT_FALSE(server.Listening());
  // Read without the lock: both handlers made their entries before sending the replies that the
  // test has already received.
  EXPECT_EQ(accept_threads.size(), 2u);
  // The accept handler never ran on the test's own thread.
  EXPECT_EQ(accept_threads.count(std::this_thread::get_id()), 0u);
  EXPECT_EQ(peers, (std::vector<std::string>{"127.0.0.1", "127.0.0.1"}));
}

TEST(GatewaySockets, BlockingServerAcceptsOnTheCallingThread) {
  TTcpServer server;
  // In this mode the test waits for the connection and accepts it itself, with no OnAccept handler
  // set.
  server.SetServerBlockMode(TServerSocketBlockMode::bmBlocking);
  server.SetLocalHost("127.0.0.1");
  server.SetLocalPort("0");
  server.SetActive(true);
  ASSERT_TRUE(server.Listening());
  TTcpClient client;
  client.SetRemoteHost("127.0.0.1");
  client.SetRemotePort(std::to_string(test::local_port(server.Handle())));
  ASSERT_TRUE(client.Connect());
  ASSERT_TRUE(server.WaitForConnection());
  TTcpClient accepted;
  ASSERT_TRUE(server.Accept(accepted));
  EXPECT_TRUE(accepted.Connected());
  // The remote end of the accepted socket is the client's own local port, which ties the two
  // together.
  EXPECT_EQ(accepted.RemotePort(), std::to_string(test::local_port(client.Handle())));
  accepted.Sendln("hello");
  EXPECT_EQ(client.Receiveln(), "hello");
}

TEST(GatewaySockets, RawSocketOpensAsRoot) {
  // Skips before the socket is made, since opening one without the right would fail for reasons
  // that have nothing to do with the class.
  if (geteuid() != 0) GTEST_SKIP() << "a raw socket needs CAP_NET_RAW";
  TRawSocket raw;
  EXPECT_EQ(raw.Protocol(), 255);
  raw.SetActive(true);
  EXPECT_TRUE(raw.Active());
  raw.SetActive(false);
  EXPECT_FALSE(raw.Active());
}

}  // namespace
}  // namespace kovra
