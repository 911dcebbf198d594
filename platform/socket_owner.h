// Who holds the other end of a TCP connection that comes from this host: the kernel's
// socket tables (/proc/net/tcp and /proc/net/tcp6) name the user owning each socket.
#pragma once

#include <cstdint>

namespace kovra {

// True when the peer of the connected socket `fd` has a loopback address (127.0.0.0/8,
// ::1, or 127.0.0.0/8 mapped into IPv6).
bool platform_tcp_peer_is_loopback(int fd);

// The uid owning the peer's socket of the connected TCP socket `fd` (an accepted
// connection from this host): the row whose local address and port are the peer's and
// whose remote ones are `fd`'s own, in /proc/net/tcp or, for IPv6 sockets and IPv4
// ones mapped into IPv6, /proc/net/tcp6. Only a row that a process still holds counts
// (its inode is not 0): a socket already closed, or waiting out TIME-WAIT, shows uid 0
// for nobody. False when no such row is found.
bool platform_tcp_peer_uid(int fd, uint32_t& uid);

}  // namespace kovra
