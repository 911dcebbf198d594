// The connected stream socket of a session the service handed over (telnet), or of a
// job's client: blocking sends that never raise SIGPIPE, and receives, or a watch for
// the peer's hang-up, by a thread of its own that another thread can wake, telling the
// peer's close apart from "nothing yet". A closed peer is final: callers never retry on it.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kovra {

enum class SocketInput {
  ready,   // bytes were received
  none,    // nothing came: the wait was woken or cut short by a signal
  closed,  // the peer closed or reset the connection
  failed,  // the descriptor is no connected socket any more
};

// Switches the socket to blocking mode; false when it is no open descriptor.
bool platform_socket_set_blocking(int fd);
// Receives what has arrived, at most `size` bytes, into `buffer` and `count`; waits
// without limit for it, or until `wake_fd` is signalled.
SocketInput platform_socket_receive(int fd, int wake_fd, void* buffer, size_t size, size_t& count);
// Sends every byte, waiting while the peer's window is full; false when the peer closed
// or the connection failed.
bool platform_session_send(int fd, const void* bytes, size_t size);

enum class SocketHangup {
  closed,  // the peer closed or reset the connection
  woken,   // the wait was woken
  failed,  // the descriptor is no open socket
};
// Waits without limit until the peer of the connected socket `fd` has closed its end of
// the connection or reset it, whatever bytes still wait to be read, or until `wake_fd`
// is signalled. Takes nothing off the socket.
SocketHangup platform_socket_wait_hangup(int fd, int wake_fd);

// A wake-up for a thread waiting in platform_socket_receive or platform_socket_wait_hangup,
// or in any wait over descriptors (platform_poll_readable), where it reads as readable:
// -1 when none can be made. Once signalled it stays signalled.
int platform_socket_wake_open();
void platform_socket_wake(int wake_fd);
void platform_socket_wake_close(int wake_fd);

}  // namespace kovra
