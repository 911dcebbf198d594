#include "platform/tcp_socket.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/clock.h"

namespace kovra {

namespace {

struct TcpAddress {
  sockaddr_storage storage{};
  socklen_t length = 0;
  int family = AF_UNSPEC;
  const sockaddr* get() const { return reinterpret_cast<const sockaddr*>(&storage); }
};

bool tcp_address(const std::string& text, uint16_t port, TcpAddress& out) {
  out = TcpAddress{};
  auto* v4 = reinterpret_cast<sockaddr_in*>(&out.storage);
  if (inet_pton(AF_INET, text.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(port);
    out.length = sizeof *v4;
    out.family = AF_INET;
    return true;
  }
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&out.storage);
  if (inet_pton(AF_INET6, text.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(port);
    out.length = sizeof *v6;
    out.family = AF_INET6;
    return true;
  }
  return false;
}

// An accept error that belongs to one connection which went away before it was taken.
bool connection_gone(int error) {
  return error == ECONNABORTED || error == EPROTO || error == ENETDOWN || error == ENOPROTOOPT || error == EHOSTDOWN ||
         error == ENONET || error == EHOSTUNREACH || error == EOPNOTSUPP || error == ENETUNREACH;
}

// The failure that made the socket useless stays in errno for the caller.
void close_keeping_errno(int fd) {
  const int error = errno;
  close(fd);
  errno = error;
}

}  // namespace

TcpListenResult platform_tcp_listen(const std::string& address, uint16_t port, int backlog, int& fd) {
  fd = -1;
  TcpAddress where;
  if (!tcp_address(address, port, where)) return TcpListenResult::bad_address;
  const int s = socket(where.family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s < 0) return TcpListenResult::bind_failed;
  const int on = 1;
  setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  if (bind(s, where.get(), where.length) != 0) {
    close_keeping_errno(s);
    return TcpListenResult::bind_failed;
  }
  if (listen(s, backlog) != 0) {
    close_keeping_errno(s);
    return TcpListenResult::listen_failed;
  }
  fd = s;
  return TcpListenResult::ok;
}

uint16_t platform_tcp_local_port(int fd) {
  sockaddr_storage storage{};
  socklen_t length = sizeof storage;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&storage), &length) != 0) return 0;
  if (storage.ss_family == AF_INET) return ntohs(reinterpret_cast<sockaddr_in*>(&storage)->sin_port);
  if (storage.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6*>(&storage)->sin6_port);
  return 0;
}

TcpAccept platform_tcp_accept(int listen_fd, int64_t timeout_ms, int& fd) {
  fd = -1;
  const int64_t deadline = timeout_ms < 0 ? -1 : platform_monotonic_ms() + timeout_ms;
  for (;;) {
    int slice = -1;
    if (deadline >= 0) {
      const int64_t left = deadline - platform_monotonic_ms();
      if (left <= 0) return TcpAccept::none;
      slice = int(left > 60000 ? 60000 : left);
    }
    pollfd p{listen_fd, POLLIN, 0};
    const int n = poll(&p, 1, slice);
    if (n < 0 && errno != EINTR) return TcpAccept::failed;
    if (n <= 0) continue;
    if ((p.revents & (POLLERR | POLLNVAL)) != 0) return TcpAccept::failed;
    const int s = accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (s >= 0) {
      fd = s;
      return TcpAccept::accepted;
    }
    if (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK && !connection_gone(errno)) return TcpAccept::failed;
  }
}

int platform_tcp_connect(const std::string& address, uint16_t port) {
  TcpAddress where;
  if (!tcp_address(address, port, where)) return -1;
  const int s = socket(where.family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s < 0) return -1;
  if (connect(s, where.get(), where.length) == 0) return s;
  if (errno == EINTR) {
    pollfd p{s, POLLOUT, 0};
    int error = 0;
    socklen_t length = sizeof error;
    while (poll(&p, 1, -1) < 0 && errno == EINTR) {
    }
    if (getsockopt(s, SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error == 0) return s;
  }
  close(s);
  return -1;
}

}  // namespace kovra
