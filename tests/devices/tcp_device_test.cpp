// The TCP device in-process: what $VIEW asks about its sockets and peers.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <string>

#include "engine/devices/rt_dev.h"
#include "engine/devices/rt_dev_tcp.h"
#include "tests/runtime/variables_fixture.h"
#include "tests/support/value_helpers.h"

namespace kovra {
namespace {

// A socket of the test bound to a loopback port the system chose; listening or not.
struct TestSocket {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  uint16_t port = 0;
  explicit TestSocket(bool listening) {
    // Port 0 from the zeroed address lets the system choose; getsockname then reads the chosen
    // port back. A failure is reported with ADD_FAILURE because a fatal assertion cannot be used
    // in a constructor.
    sockaddr_in where{};
    where.sin_family = AF_INET;
    where.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof where;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&where), sizeof where) != 0 || (listening && ::listen(fd, 4) != 0) ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&where), &length) != 0)
      ADD_FAILURE() << "no test socket";
    port = ntohs(where.sin_port);
  }
  ~TestSocket() { ::close(fd); }
  // Succeeds as soon as the other side listens; nobody has to accept first.
  bool connect_to(uint16_t to) const {
    sockaddr_in where{};
    where.sin_family = AF_INET;
    where.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    where.sin_port = htons(to);
    return ::connect(fd, reinterpret_cast<sockaddr*>(&where), sizeof where) == 0;
  }
};

// Closes every device before and after a test, so a lookup by name cannot find one left by another
// test.
struct TcpViewTest : test::VariablesTest {
  void SetUp() override {
    VariablesTest::SetUp();
    rt_dev_close_all();
  }
  void TearDown() override {
    rt_dev_close_all();
    VariablesTest::TearDown();
  }
  static int64_t number(const Value* v) { return rt_var_integer(rt_var_int64_of(v)); }
  // Copies the bytes, so the result does not depend on the value's storage.
  static std::string text(const Value* v) { return std::string(rt_var_string_view(rt_var_string_of(v))); }
  // Twenty characters hold "FUNCTION ,ZFUNCTION," exactly; the shorter DEVICE error keeps the
  // first letters of its place as well.
  static std::string error_of(const std::function<void()>& call) { return test::raised(call).substr(0, 20); }
};

TEST_F(TcpViewTest, SocketsAndPeerOfConnectedAndAcceptingDevices) {
  const StringStackMark mark;
  // The test never accepts on this socket: the system completes the connection from the listen
  // backlog, which is enough for OPEN to succeed.
  const TestSocket server(true);
  const std::string connected = "|TCP|127.0.0.1:" + std::to_string(server.port);
  ASSERT_EQ(screen("O \"" + connected + "\":\"T\":5 W $T"), "1");
  const Value* name = test::make(connected);
  const int64_t socket = number(rt_dev_tcp_socket_of(name));
  // Descriptors 0 to 2 are the standard handles, so a socket of the device's own lies above them.
  EXPECT_GT(socket, 2);
  EXPECT_EQ(number(rt_dev_tcp_data_socket_of(name)), 0) << "no accepted connection";
  EXPECT_EQ(text(rt_dev_tcp_peer_address(name)), "127.0.0.1");
  // The calls without a name ask about the current device, so it is set by hand before them.
  rt_dev_set_current(rt_dev_find(name));
  EXPECT_EQ(number(rt_dev_tcp_socket()), socket) << "the current device";
  EXPECT_EQ(number(rt_dev_tcp_data_socket()), 0);

  rt_dev_set_current(nullptr);
  const TestSocket free_port(false);
  const uint16_t port = free_port.port;
  ::close(free_port.fd);
  // Without a host in the name the device listens on the port instead of connecting.
  const std::string listening = "|TCP|:" + std::to_string(port);
  ASSERT_EQ(screen("O \"" + listening + "\"::5 W $T"), "1");
  const TestSocket client(false);
  ASSERT_TRUE(client.connect_to(port));
  // The client is already waiting in the backlog, so the accept finds it within its five seconds.
  // U 0 comes before W $T so that the result goes to the screen and not to the client.
  ASSERT_EQ(screen("U \"" + listening + "\":(/ACCEPT:/ATO=5) U 0 W $T"), "1");
  const Value* listener = test::make(listening);
  const int64_t data = number(rt_dev_tcp_data_socket_of(listener));
  EXPECT_GT(data, 2);
  // After the accept the device holds two sockets, the listening one and the connection, and the
  // peer address comes from the second.
  EXPECT_NE(data, number(rt_dev_tcp_socket_of(listener)));
  EXPECT_EQ(text(rt_dev_tcp_peer_address(listener)), "127.0.0.1") << "the accepted connection's peer";
  // Opening and accepting on the second device must leave the first device's socket as it was.
  EXPECT_EQ(number(rt_dev_tcp_socket_of(name)), socket);
}

// An open device of another kind and a TCP name that was never opened answer alike. The socket
// query raises FUNCTION, the data socket query raises DEVICE when given a name but FUNCTION
// without one, and the peer queries give an empty string instead of raising.
TEST_F(TcpViewTest, DevicesThatAreNotTcp) {
  const StringStackMark mark;
  ASSERT_EQ(screen("O \"|NULL|\""), "");
  rt_dev_set_current(nullptr);
  const Value* null_device = test::make("|NULL|");
  const Value* not_open = test::make("|TCP|:1");
  EXPECT_EQ(error_of([] { rt_dev_tcp_socket(); }), "FUNCTION ,ZFUNCTION,");
  EXPECT_EQ(error_of([] { rt_dev_tcp_data_socket(); }), "FUNCTION ,ZFUNCTION,");
  for (const Value* name : {null_device, not_open}) {
    EXPECT_EQ(error_of([&] { rt_dev_tcp_socket_of(name); }), "FUNCTION ,ZFUNCTION,");
    EXPECT_EQ(error_of([&] { rt_dev_tcp_data_socket_of(name); }), "DEVICE ,ZDEVICE, rt_");
    EXPECT_EQ(text(rt_dev_tcp_peer_address(name)), "");
    EXPECT_EQ(text(rt_dev_tcp_peer_host(name)), "");
  }
}

}  // namespace
}  // namespace kovra
