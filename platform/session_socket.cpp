#include "platform/session_socket.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>

namespace kovra {

bool platform_socket_set_blocking(int fd) {
  const int flags = fcntl(fd, F_GETFL);
  if (flags < 0) return false;
  return (flags & O_NONBLOCK) == 0 || fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) == 0;
}

SocketInput platform_socket_wait_input(int fd, int64_t timeout_ms) {
  pollfd p{fd, POLLIN | POLLRDHUP, 0};
  const int wait = timeout_ms <= 0 ? 0 : int(timeout_ms > 60000 ? 60000 : timeout_ms);
  const int n = poll(&p, 1, wait);
  if (n < 0) return errno == EINTR ? SocketInput::none : SocketInput::failed;
  if (n == 0) return SocketInput::none;
  if ((p.revents & POLLNVAL) != 0) return SocketInput::failed;
  // Bytes sent before the close are still delivered; the close counts once they are taken.
  char byte = 0;
  const ssize_t peeked = recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  if (peeked > 0) return SocketInput::ready;
  if (peeked == 0) return SocketInput::closed;
  if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return SocketInput::none;
  if (errno == ENOTSOCK || errno == EBADF) return SocketInput::failed;
  return SocketInput::closed;
}

bool platform_socket_recv_byte(int fd, unsigned char& byte) {
  for (;;) {
    const ssize_t n = recv(fd, &byte, 1, MSG_DONTWAIT);
    if (n == 1) return true;
    if (n < 0 && errno == EINTR) continue;
    return false;
  }
}

bool platform_socket_send(int fd, const void* bytes, size_t size) {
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

}  // namespace kovra
