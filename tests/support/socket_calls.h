// The socket calls that only tests and benchmarks make, straight to the system: a
// blocking connect to a literal address, the port a socket is bound to, a peek, one bare
// send and the kernel's receive buffer. The programs' own sockets go through platform/.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <string>

namespace kovra::test {

// Connects to the IPv4 or IPv6 literal `address` and `port`, blocking. The descriptor,
// close-on-exec, or -1 (errno tells why).
inline int tcp_connect(const std::string& address, uint16_t port) {
  sockaddr_storage where{};
  socklen_t length = 0;
  if (auto* v4 = reinterpret_cast<sockaddr_in*>(&where); inet_pton(AF_INET, address.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(port);
    length = sizeof *v4;
  } else if (auto* v6 = reinterpret_cast<sockaddr_in6*>(&where);
             inet_pton(AF_INET6, address.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(port);
    length = sizeof *v6;
  } else {
    errno = EINVAL;
    return -1;
  }
  const int fd = ::socket(where.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&where), length) == 0) return fd;
  int error = errno;
  if (error == EINTR) {
    // The connect goes on in the kernel: wait for its outcome.
    pollfd p{fd, POLLOUT, 0};
    while (::poll(&p, 1, -1) < 0 && errno == EINTR) {
    }
    socklen_t size = sizeof error;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) == 0 && error == 0) return fd;
  }
  ::close(fd);
  errno = error;
  return -1;
}

// The local port `fd` is bound to; 0 when it cannot be read.
inline uint16_t local_port(int fd) {
  sockaddr_storage storage{};
  socklen_t length = sizeof storage;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&storage), &length) != 0) return 0;
  if (storage.ss_family == AF_INET) return ntohs(reinterpret_cast<sockaddr_in*>(&storage)->sin_port);
  if (storage.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6*>(&storage)->sin6_port);
  return 0;
}

// The next byte without taking it: 1 (in `byte`), 0 when the peer has closed, -1 when
// nothing is there on a non-blocking socket or on failure (errno).
inline ssize_t peek_byte(int fd, uint8_t& byte) {
  for (;;) {
    const ssize_t n = ::recv(fd, &byte, 1, MSG_PEEK);
    if (n >= 0 || errno != EINTR) return n;
  }
}

// One send without SIGPIPE: the bytes taken, possibly fewer than `size`, or -1 (errno).
inline ssize_t send_once(int fd, const void* bytes, std::size_t size) { return ::send(fd, bytes, size, MSG_NOSIGNAL); }

// The kernel's receive buffer (SO_RCVBUF); a listener's accepted connections inherit it.
inline bool set_receive_buffer(int fd, int bytes) {
  return ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes) == 0;
}

}  // namespace kovra::test
