// The connected stream socket of a session the service handed over (telnet): blocking
// sends that never raise SIGPIPE, and a wait for input that tells the peer's close apart
// from "nothing yet". A closed peer is final: callers never retry on it.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kovra {

enum class SocketInput {
  ready,   // at least one byte can be received without waiting
  none,    // nothing came within the wait
  closed,  // the peer closed or reset the connection
  failed,  // the descriptor is no connected socket any more
};

// Switches the socket to blocking mode; false when it is no open descriptor.
bool platform_socket_set_blocking(int fd);
// Waits at most `timeout_ms` (0: no wait) for input on the socket.
SocketInput platform_socket_wait_input(int fd, int64_t timeout_ms);
// Receives one byte that wait_input reported ready; false when none could be taken.
bool platform_socket_recv_byte(int fd, unsigned char& byte);
// Sends every byte, waiting while the peer's window is full; false when the peer closed
// or the connection failed.
bool platform_socket_send(int fd, const void* bytes, size_t size);

}  // namespace kovra
