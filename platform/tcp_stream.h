// The client side of TCP: IPv4 name and service look-ups, connects, and the stream calls
// a client makes on a connected socket (waits, peeks, receives, sends, shutdown).
// Every socket is close-on-exec; sends never raise SIGPIPE (MSG_NOSIGNAL).
// platform_socket_close (unix_socket.h) closes them; platform_host_name (host.h) gives the
// local host name.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>

namespace kovra {

// A resolved IPv4 address, in network byte order as the socket calls take it.
struct Ipv4Address {
  uint32_t network_order = 0;
};

// Resolves `host` (a name or a dotted address) with getaddrinfo, IPv4 only; the first
// address found goes into `out`. False when the name is unknown or empty.
bool platform_ipv4_resolve(const std::string& host, Ipv4Address& out);
// The dotted text of an address ("127.0.0.1").
std::string platform_ipv4_text(const Ipv4Address& address);
// The local IPv4 address of a connected or bound socket (getsockname); false when it
// has none.
bool platform_socket_local_ipv4(int fd, Ipv4Address& out);
// The port of a TCP service name ("telnet" -> 23, getservbyname_r); a decimal text is taken
// as the port itself. -1 when unknown.
int platform_tcp_service_port(const std::string& service);

// Connects to an address resolved before and `port`, blocking. The descriptor, or -1 when
// the connect fails (errno tells why).
int platform_tcp_connect_ipv4(const Ipv4Address& address, uint16_t port);
// What a connect that failed with the errno value `error` tells: the address, the port
// and the system's reason ("Connecting to 127.0.0.1 port 5000 failed: Connection refused").
std::string platform_tcp_connect_failure(const Ipv4Address& address, uint16_t port, int error);

// Switches O_NONBLOCK on or off; false when the flags cannot be changed.
bool platform_socket_set_nonblocking(int fd, bool on);

enum class SocketWait { ready, timed_out, failed };
// Waits until `fd` is readable or the peer has hung up, at most `timeout_ms` (negative:
// no limit). Signals do not end the wait early.
SocketWait platform_socket_wait_readable(int fd, int64_t timeout_ms);

// The bytes received and not yet read (FIONREAD); -1 on failure.
int platform_socket_pending_bytes(int fd);
// One receive of at most `size` bytes, EINTR retried: the bytes read, 0 when the peer has
// closed, -1 on failure (EAGAIN on a non-blocking socket with nothing there).
ssize_t platform_socket_recv(int fd, void* buffer, size_t size);

// Sends every byte: short sends continued, EINTR retried, a full non-blocking socket
// waited for. False when the connection failed (the peer gone: EPIPE or ECONNRESET).
bool platform_socket_send_all(int fd, const void* bytes, size_t size);

enum class SocketDirection { receive, send, both };
// Ends one or both directions of a connection (shutdown); the descriptor stays open.
void platform_socket_shutdown(int fd, SocketDirection direction);

}  // namespace kovra
