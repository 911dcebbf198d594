// The socket calls of the web gateway's socket classes beyond a client's stream calls
// (tcp_stream.h): IPv4 sockets of any type opened unconnected, connect, bind, listen and
// accept on them, receives and sends with flags, datagrams, a wait on one socket for
// reading, writing and errors, and the look-ups of reverse names and protocols. Name
// look-ups go through one function that a test can replace. Every socket is
// close-on-exec; sends never raise SIGPIPE. platform_socket_close (unix_socket.h) closes
// them. Failures return -1 (or false) with errno telling why.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/tcp_stream.h"

namespace kovra {

// An IPv4 socket of `type` (1 stream, 2 datagram, 3 raw, 4 reliable datagram, 5
// sequenced packets) and `protocol`; -1 when it cannot be made.
int platform_ipv4_socket_open(int type, int protocol);

int platform_ipv4_socket_connect(int fd, const Ipv4Address& address, uint16_t port);
int platform_ipv4_socket_bind(int fd, const Ipv4Address& address, uint16_t port);
int platform_socket_listen(int fd, int backlog);
// The new connection's descriptor, with the peer's address and port; -1 on failure.
int platform_ipv4_socket_accept(int fd, Ipv4Address& peer, uint16_t& peer_port);

// Flags of receives and sends.
inline constexpr int kSocketOutOfBand = 1;
inline constexpr int kSocketPeek = 2;

// One receive or send with flags, EINTR retried.
ssize_t platform_socket_receive_flags(int fd, void* buffer, size_t size, int flags);
ssize_t platform_socket_send_flags(int fd, const void* bytes, size_t size, int flags);
// Datagram forms: the sender's address and port come back from a receive.
ssize_t platform_ipv4_socket_receive_from(int fd, void* buffer, size_t size, int flags, Ipv4Address& from,
                                          uint16_t& from_port);
ssize_t platform_ipv4_socket_send_to(int fd, const void* bytes, size_t size, int flags, const Ipv4Address& to,
                                     uint16_t to_port);

// Waits at most `timeout_ms` (negative: no limit) until `fd` is ready for one of the
// asked conditions (a null flag is not asked); each asked flag tells whether its
// condition holds. The number of conditions that hold, 0 at the time-out, -1 on failure.
int platform_socket_select(int fd, bool* readable, bool* writable, bool* error, int64_t timeout_ms);

// A dotted IPv4 address read as it is (inet_pton), never looked up.
bool platform_ipv4_parse(const std::string& text, Ipv4Address& address);
// The name registered for an address (reverse look-up); empty when there is none.
std::string platform_ipv4_reverse_name(const Ipv4Address& address);
// The number of a protocol name ("tcp" -> 6); -1 when unknown.
int platform_protocol_number(const std::string& name);

// Where the gateway's host names are looked up: platform_ipv4_resolve.
struct HostLookup {
  bool (*resolve)(const std::string& host, Ipv4Address& address);
};
// The look-up in use, for the whole process: the system's until a test installs its own.
HostLookup& platform_host_lookup();
// Looks a host name up through the look-up in use.
bool platform_ipv4_lookup(const std::string& host, Ipv4Address& address);

}  // namespace kovra
