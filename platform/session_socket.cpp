/*
 * Receives from, watches and sends on a connected stream socket, with an eventfd to end a wait
 * from another thread. The receive and the hang-up watch poll both descriptors without a time
 * limit, and a wake-up wins over socket events that are ready at the same moment. Neither reads
 * the eventfd, so one wake-up also ends later waits on it.
 */
#include "platform/session_socket.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace kovra {

bool platform_socket_set_blocking(int fd) {
  const int flags = fcntl(fd, F_GETFL);
  if (flags < 0) return false;
  return (flags & O_NONBLOCK) == 0 || fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) == 0;
}

SocketInput platform_socket_receive(int fd, int wake_fd, void* buffer, size_t size, size_t& count) {
  count = 0;
  pollfd p[2] = {{fd, POLLIN | POLLRDHUP, 0}, {wake_fd, POLLIN, 0}};
  if (poll(p, 2, -1) < 0) return errno == EINTR ? SocketInput::none : SocketInput::failed;
  if ((p[1].revents & POLLIN) != 0) return SocketInput::none;
  if ((p[0].revents & POLLNVAL) != 0) return SocketInput::failed;
  if (p[0].revents == 0) return SocketInput::none;
  // Bytes sent before the close are still delivered; the close counts once they are taken.
  const ssize_t n = recv(fd, buffer, size, MSG_DONTWAIT);
  if (n > 0) {
    count = size_t(n);
    return SocketInput::ready;
  }
  if (n == 0) return SocketInput::closed;
  if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return SocketInput::none;
  // A wrong descriptor is a failure; the errors left, such as ECONNRESET, count as the peer's
  // close.
  if (errno == ENOTSOCK || errno == EBADF) return SocketInput::failed;
  return SocketInput::closed;
}

SocketHangup platform_socket_wait_hangup(int fd, int wake_fd) {
  for (;;) {
    // POLLHUP and POLLERR come unasked; POLLRDHUP is the peer's end of its stream.
    pollfd p[2] = {{fd, POLLRDHUP, 0}, {wake_fd, POLLIN, 0}};
    if (poll(p, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return SocketHangup::failed;
    }
    if ((p[1].revents & POLLIN) != 0) return SocketHangup::woken;
    if ((p[0].revents & POLLNVAL) != 0) return SocketHangup::failed;
    if ((p[0].revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0) return SocketHangup::closed;
  }
}

// The socket must be in blocking mode: on a non-blocking one a full window would give EAGAIN and
// so false, perhaps with part of the bytes already sent.
bool platform_session_send(int fd, const void* bytes, size_t size) {
  const char* at = static_cast<const char*>(bytes);
  while (size > 0) {
    const ssize_t n = send(fd, at, size, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    at += n;
    size -= size_t(n);
  }
  return true;
}

int platform_socket_wake_open() { return eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK); }

void platform_socket_wake(int wake_fd) {
  // An eventfd takes writes of exactly 8 bytes and adds the value to its counter.
  const uint64_t one = 1;
  while (write(wake_fd, &one, sizeof one) < 0 && errno == EINTR) {
  }
}

void platform_socket_wake_close(int wake_fd) {
  if (wake_fd >= 0) close(wake_fd);
}

}  // namespace kovra
