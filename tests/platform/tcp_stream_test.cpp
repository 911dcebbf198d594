// The client side of TCP over loopback: look-ups, connects by name and by address, the
// waits, peeks and counts a client reads a reply with, and sends that neither stop short
// nor raise SIGPIPE when the peer is gone.
#include "platform/tcp_stream.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <thread>

#include "platform/tcp_socket.h"
#include "platform/unix_socket.h"
#include "tests/support/socket_calls.h"

namespace kovra {
namespace {

// A loopback listener and one connection to it: `client` as a client opens it, `server`
// as the listener accepted it.
struct LoopbackPair {
  int listener = -1, client = -1, server = -1;
  uint16_t port = 0;
  LoopbackPair() {
    EXPECT_EQ(platform_tcp_listen("127.0.0.1", 0, 4, listener), TcpListenResult::ok);
    port = test::local_port(listener);
  }
  void connect_by(int fd) {
    client = fd;
    ASSERT_GE(client, 0);
    ASSERT_EQ(platform_tcp_accept(listener, -1, server), TcpAccept::accepted);
  }
  ~LoopbackPair() {
    for (int fd : {listener, client, server})
      if (fd >= 0) platform_socket_close(fd);
  }
};

// A connect by host name as the client makes it: the look-up, then the connect to the
// address found; -1 when the host is unknown.
int connect_by_name(const std::string& host, uint16_t port) {
  Ipv4Address address;
  return platform_ipv4_resolve(host, address) ? platform_tcp_connect_ipv4(address, port) : -1;
}

TEST(TcpStream, LooksUpNamesAddressesAndServices) {
  Ipv4Address address;
  for (const char* host : {"127.0.0.1", "localhost"}) {
    ASSERT_TRUE(platform_ipv4_resolve(host, address)) << host;
    EXPECT_EQ(platform_ipv4_text(address), "127.0.0.1") << host;
  }
  EXPECT_FALSE(platform_ipv4_resolve("", address));

  const struct {
    const char* service;
    int port;
  } services[] = {{"80", 80}, {"0", 0}, {"65535", 65535}, {"65536", -1}, {"8x", -1}, {"", -1}, {"no-such-kovra-service", -1}};
  for (const auto& c : services) EXPECT_EQ(platform_tcp_service_port(c.service), c.port) << c.service;
}

TEST(TcpStream, ConnectsByNameAndByResolvedAddressCloseOnExec) {
  {
    LoopbackPair pair;
    pair.connect_by(connect_by_name("localhost", pair.port));
    EXPECT_NE(fcntl(pair.client, F_GETFD) & FD_CLOEXEC, 0);
  }
  {
    LoopbackPair pair;
    Ipv4Address address;
    ASSERT_TRUE(platform_ipv4_resolve("127.0.0.1", address));
    pair.connect_by(platform_tcp_connect_ipv4(address, pair.port));
  }
  // A port nobody listens on any more: refused.
  uint16_t closed_port = 0;
  {
    LoopbackPair pair;
    closed_port = pair.port;
  }
  EXPECT_EQ(connect_by_name("127.0.0.1", closed_port), -1);
  EXPECT_EQ(errno, ECONNREFUSED);
  EXPECT_EQ(connect_by_name("", closed_port), -1) << "an empty host is unknown";
}

TEST(TcpStream, WaitsPeeksCountsAndReceivesUntilTheHangUp) {
  LoopbackPair pair;
  pair.connect_by(connect_by_name("127.0.0.1", pair.port));

  EXPECT_EQ(platform_socket_wait_readable(pair.client, 0), SocketWait::timed_out);
  EXPECT_EQ(platform_socket_pending_bytes(pair.client), 0);
  ASSERT_TRUE(platform_socket_set_nonblocking(pair.client, true));
  EXPECT_NE(fcntl(pair.client, F_GETFL) & O_NONBLOCK, 0);
  char buffer[16];
  EXPECT_EQ(platform_socket_recv(pair.client, buffer, sizeof buffer), -1);
  EXPECT_TRUE(errno == EAGAIN || errno == EWOULDBLOCK);
  uint8_t byte = 0;
  EXPECT_EQ(test::peek_byte(pair.client, byte), -1);
  ASSERT_TRUE(platform_socket_set_nonblocking(pair.client, false));
  EXPECT_EQ(fcntl(pair.client, F_GETFL) & O_NONBLOCK, 0);

  ASSERT_TRUE(platform_socket_send_all(pair.server, "abc", 3));
  EXPECT_EQ(platform_socket_wait_readable(pair.client, -1), SocketWait::ready);
  ASSERT_EQ(test::peek_byte(pair.client, byte), 1);
  EXPECT_EQ(byte, 'a');
  EXPECT_EQ(platform_socket_pending_bytes(pair.client), 3) << "a peek takes nothing";
  ASSERT_EQ(platform_socket_recv(pair.client, buffer, sizeof buffer), 3);
  EXPECT_EQ(std::string(buffer, 3), "abc");

  // The peer ends its sending side: readable with nothing waiting, a peek and a receive of 0.
  platform_socket_shutdown(pair.server, SocketDirection::send);
  EXPECT_EQ(platform_socket_wait_readable(pair.client, -1), SocketWait::ready);
  EXPECT_EQ(platform_socket_pending_bytes(pair.client), 0);
  EXPECT_EQ(test::peek_byte(pair.client, byte), 0);
  EXPECT_EQ(platform_socket_recv(pair.client, buffer, sizeof buffer), 0);
}

TEST(TcpStream, SendsToAClosedPeerFailWithoutSigpipe) {
  LoopbackPair pair;
  pair.connect_by(connect_by_name("127.0.0.1", pair.port));
  platform_socket_close(pair.server);
  pair.server = -1;
  // The first send may still be taken (the reset comes back after it); the process lives on
  // through the sends that follow, which fail.
  const std::string block(4096, 'x');
  bool failed = false;
  for (int i = 0; i < 100 && !failed; ++i) failed = !platform_socket_send_all(pair.client, block.data(), block.size());
  EXPECT_TRUE(failed);
  EXPECT_EQ(test::send_once(pair.client, "y", 1), -1);
  EXPECT_TRUE(errno == EPIPE || errno == ECONNRESET) << errno;
}

TEST(TcpStream, SendAllWaitsOnAFullNonBlockingSocket) {
  LoopbackPair pair;
  pair.connect_by(connect_by_name("127.0.0.1", pair.port));
  ASSERT_TRUE(platform_socket_set_nonblocking(pair.client, true));
  const std::string block(8 << 20, 'z');  // more than the socket buffers of both ends hold
  EXPECT_EQ(test::send_once(pair.client, block.data(), block.size()) < ssize_t(block.size()), true)
      << "a single send on a non-blocking socket stops short";
  // Another thread reads while send_all waits: the reader drains what is sent.
  std::string received;
  std::thread reader([&] {
    char buffer[65536];
    for (;;) {
      const ssize_t n = platform_socket_recv(pair.server, buffer, sizeof buffer);
      if (n <= 0) break;
      received.append(buffer, size_t(n));
    }
  });
  EXPECT_TRUE(platform_socket_send_all(pair.client, block.data(), block.size()));
  platform_socket_shutdown(pair.client, SocketDirection::send);
  reader.join();
  EXPECT_GT(received.size(), block.size());
}

}  // namespace
}  // namespace kovra
