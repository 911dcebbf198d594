// TCP sockets of the service's telnet listener (listen on a numeric address, accept
// with a bound, connect) and of the M TCP device. Every socket is close-on-exec; sends never raise SIGPIPE.
// platform_socket_close (unix_socket.h) closes them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace kovra {

enum class TcpListenResult {
  ok,
  bad_address,    // not a numeric IPv4 or IPv6 address
  bind_failed,    // the socket cannot be made or bound (port in use, no such address)
  listen_failed,
};

// Listens on `address` ("127.0.0.1", "::1", "0.0.0.0", ...) and `port` (0: any free
// port) with SO_REUSEADDR, so that a restarted server binds again at once. After
// bind_failed and listen_failed errno holds the system's reason.
TcpListenResult platform_tcp_listen(const std::string& address, uint16_t port, int backlog, int& fd);

enum class TcpAccept { accepted, none, failed };

// Waits at most `timeout_ms` (negative: no limit) for one connection. `accepted`: the
// new socket, with TCP_NODELAY, is in `fd`. `none`: nothing came in time. `failed`: accept itself failed
// (out of descriptors, ...); a connection reset before it was taken is not a failure.
TcpAccept platform_tcp_accept(int listen_fd, int64_t timeout_ms, int& fd);



// ---- the TCP device's calls: IPv4 stream sockets, all non-blocking and close-on-exec,
// TCP_NODELAY on every connected, accepted and adopted one ----------------------------

// A numeric IPv4 address ("127.0.0.1") in network order; false when it is not one.
bool platform_tcp_parse_v4(const std::string& text, uint32_t& address);
// The first IPv4 address of a host name; false when the name has none. Blocks while the
// resolver works.
bool platform_tcp_resolve_v4(const std::string& name, uint32_t& address);

// Starts a connect to `address` (network order) and `port`: the socket, -1 when it
// cannot even start. `pending` is set when the connect goes on in the background; then
// platform_tcp_wait for writable and platform_tcp_connect_error tell how it ended.
int platform_tcp_connect_start(uint32_t address, uint16_t port, bool& pending);
// The error of a finished background connect; 0 when it connected.
int platform_tcp_connect_error(int fd);

// A non-blocking listener for the device (see platform_tcp_listen); -1 on failure, with
// the system's reason in errno (EINVAL for an address that is not a numeric one).
int platform_tcp_listen_nonblocking(const std::string& address, uint16_t port, int backlog);
// Takes a waiting connection without waiting: accepted (in `fd`), none, or failed.
TcpAccept platform_tcp_accept_ready(int listen_fd, int& fd);

// True for a TCP stream socket (IPv4 or IPv6); it is then made non-blocking with
// TCP_NODELAY.
bool platform_tcp_adopt(int fd);

enum class TcpReady { readable, writable, closed, timeout, failed };
// Waits up to `timeout_ms` for input (or, with `for_write`, for room to send). `closed`:
// the peer hung up and no byte waits; a byte that waits counts as readable first. A
// signal that cuts the wait short gives timeout.
TcpReady platform_tcp_wait(int fd, bool for_write, int timeout_ms);

// The result of a peek, receive or send: the byte count (0 and more), or one of these.
inline constexpr long kTcpWouldBlock = -1;  // nothing now
inline constexpr long kTcpClosed = -2;      // the peer closed or reset the connection
inline constexpr long kTcpFailed = -3;
// The waiting bytes, up to `size`, left in place.
long platform_tcp_peek(int fd, void* buffer, std::size_t size);
long platform_tcp_recv(int fd, void* buffer, std::size_t size);
// Never raises SIGPIPE; EPIPE and ECONNRESET give kTcpClosed.
long platform_tcp_send(int fd, const void* bytes, std::size_t size);

// The peer's address in dotted decimal or IPv6 text; "" when it has none.
std::string platform_tcp_peer_address(int fd);
// The peer's host name by reverse lookup; "" when it has no name.
std::string platform_tcp_peer_host(int fd);

}  // namespace kovra
