// TCP sockets of the service's telnet listener: listen on a numeric address, accept
// with a bound, connect. Every socket is close-on-exec; sends never raise SIGPIPE.
// platform_socket_close (unix_socket.h) closes them.
#pragma once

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

// The local port a socket is bound to; 0 when it cannot be read.
uint16_t platform_tcp_local_port(int fd);

enum class TcpAccept { accepted, none, failed };

// Waits at most `timeout_ms` (negative: no limit) for one connection. `accepted`: the
// new socket is in `fd`. `none`: nothing came in time. `failed`: accept itself failed
// (out of descriptors, ...); a connection reset before it was taken is not a failure.
TcpAccept platform_tcp_accept(int listen_fd, int64_t timeout_ms, int& fd);

// Connects to `address` and `port`; -1 when it cannot.
int platform_tcp_connect(const std::string& address, uint16_t port);

}  // namespace kovra
