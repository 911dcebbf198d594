/*
 * Wraps the kernel's TCP calls so that callers deal in plain descriptors, small result enums and
 * byte counts. A listener comes from parsing a numeric address, then socket, bind and listen;
 * connections are taken from it either with a bounded wait or at once. An outgoing connect is
 * started, waited on until writable, and then asked for its error. Peek, receive and send return
 * at once and share one translation of errno into negative codes. Nothing is remembered between
 * calls, and a descriptor handed out belongs to the caller.
 */
#include "platform/tcp_socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/tcp.h>
#include <sys/stat.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/clock.h"

namespace kovra {

namespace {

// Storage has room for either family, while length is the size of the one filled in, which is what
// bind is given.
struct TcpAddress {
  sockaddr_storage storage{};
  socklen_t length = 0;
  int family = AF_UNSPEC;
  const sockaddr* get() const { return reinterpret_cast<const sockaddr*>(&storage); }
};

bool tcp_address(const std::string& text, uint16_t port, TcpAddress& out) {
  // Clearing first leaves the fields not set below, such as the IPv6 scope id, at zero.
  out = TcpAddress{};
  auto* v4 = reinterpret_cast<sockaddr_in*>(&out.storage);
  // Text that is not IPv4 just fails here and is tried as IPv6: "::1" is taken by the second
  // attempt, "localhost" by neither, since no name is looked up.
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
  // Linux reports errors already pending on a new connection through accept. The listener is still
  // good, so both accept functions treat these as nothing taken.
  return error == ECONNABORTED || error == EPROTO || error == ENETDOWN || error == ENOPROTOOPT || error == EHOSTDOWN ||
         error == ENONET || error == EHOSTUNREACH || error == EOPNOTSUPP || error == ENETUNREACH;
}

// Every connection sends its writes at once: a protocol's answer written in pieces does
// not wait for the peer's delayed acknowledgement.
void set_no_delay(int fd) {
  const int on = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

// The failure that made the socket useless stays in errno for the caller.
void close_keeping_errno(int fd) {
  // close may set errno itself, hence the copy.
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
  // This has to come before bind, which is where the address check happens.
  setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  if (bind(s, where.get(), where.length) != 0) {
    close_keeping_errno(s);
    return TcpListenResult::bind_failed;
  }
  if (listen(s, backlog) != 0) {
    close_keeping_errno(s);
    return TcpListenResult::listen_failed;
  }
  // The caller's descriptor is set only now, so after any failure it is -1 and there is nothing to
  // close.
  fd = s;
  return TcpListenResult::ok;
}

TcpAccept platform_tcp_accept(int listen_fd, int64_t timeout_ms, int& fd) {
  fd = -1;
  // The deadline is fixed once, so signals and vanished connections do not lengthen the wait.
  const int64_t deadline = timeout_ms < 0 ? -1 : platform_monotonic_ms() + timeout_ms;
  for (;;) {
    int slice = -1;
    if (deadline >= 0) {
      const int64_t left = deadline - platform_monotonic_ms();
      if (left <= 0) return TcpAccept::none;
      // poll takes an int, so a long wait is cut into slices: 150000 ms becomes about 60000, 60000
      // and 30000.
      slice = int(left > 60000 ? 60000 : left);
    }
    pollfd p{listen_fd, POLLIN, 0};
    const int n = poll(&p, 1, slice);
    if (n < 0 && errno != EINTR) return TcpAccept::failed;
    // The end of a slice or a signal is no answer yet; the check at the top of the loop decides
    // whether time is left.
    if (n <= 0) continue;
    if ((p.revents & (POLLERR | POLLNVAL)) != 0) return TcpAccept::failed;
    const int s = accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (s >= 0) {
      set_no_delay(s);
      fd = s;
      return TcpAccept::accepted;
    }
    // Any other error goes round again with the time that remains.
    if (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK && !connection_gone(errno)) return TcpAccept::failed;
  }
}

namespace {

// Reads errno, so it must directly follow the socket call. A zero passes through as a count; the
// peek and receive functions therefore sort out end of stream before calling it.
long io_result(ssize_t n) {
  if (n >= 0) return long(n);
  // An interrupted call moved no bytes, so it is reported like an empty or full socket and the
  // caller simply tries again later.
  if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return kTcpWouldBlock;
  if (errno == EPIPE || errno == ECONNRESET || errno == ENOTCONN || errno == ETIMEDOUT) return kTcpClosed;
  return kTcpFailed;
}

bool peer_of(int fd, sockaddr_storage& storage, socklen_t& length) {
  // getpeername reads length as the room available and writes back the size used, which
  // getnameinfo needs later.
  length = sizeof storage;
  return getpeername(fd, reinterpret_cast<sockaddr*>(&storage), &length) == 0 &&
         (storage.ss_family == AF_INET || storage.ss_family == AF_INET6);
}

}  // namespace

bool platform_tcp_parse_v4(const std::string& text, uint32_t& address) {
  in_addr parsed{};
  if (inet_pton(AF_INET, text.c_str(), &parsed) != 1) return false;
  address = parsed.s_addr;
  return true;
}

bool platform_tcp_resolve_v4(const std::string& name, uint32_t& address) {
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  // The hints admit only IPv4 results, which makes the cast below valid.
  if (getaddrinfo(name.c_str(), nullptr, &hints, &found) != 0 || found == nullptr) return false;
  // The address must be copied out before the list is freed.
  address = reinterpret_cast<const sockaddr_in*>(found->ai_addr)->sin_addr.s_addr;
  freeaddrinfo(found);
  return true;
}

int platform_tcp_connect_start(uint32_t address, uint16_t port, bool& pending) {
  pending = false;
  const int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (s < 0) return -1;
  set_no_delay(s);
  sockaddr_in where{};
  where.sin_family = AF_INET;
  where.sin_port = htons(port);
  where.sin_addr.s_addr = address;
  if (connect(s, reinterpret_cast<const sockaddr*>(&where), sizeof where) == 0) return s;
  // Both errors mean the kernel carries on with the connect. A descriptor returned with pending
  // still false is already connected.
  if (errno == EINPROGRESS || errno == EINTR) {
    pending = true;
    return s;
  }
  close(s);
  return -1;
}

int platform_tcp_connect_error(int fd) {
  int error = 0;
  socklen_t length = sizeof error;
  // Reading SO_ERROR also clears it, so keep the first answer: a second call can give 0 after a
  // failed connect.
  if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0) return errno;
  return error;
}

int platform_tcp_listen_nonblocking(const std::string& address, uint16_t port, int backlog) {
  int fd = -1;
  const TcpListenResult result = platform_tcp_listen(address, port, backlog, fd);
  // Parsing fails without a system reason, so one is supplied; the other failures arrive with
  // errno already set.
  if (result == TcpListenResult::bad_address) errno = EINVAL;
  if (result != TcpListenResult::ok) return -1;
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
  return fd;
}

TcpAccept platform_tcp_accept_ready(int listen_fd, int& fd) {
  // On Linux an accepted socket does not inherit the listener's non-blocking mode, so it is asked
  // for here.
  fd = accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
  if (fd >= 0) {
    set_no_delay(fd);
    return TcpAccept::accepted;
  }
  if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK || connection_gone(errno)) return TcpAccept::none;
  return TcpAccept::failed;
}

bool platform_tcp_adopt(int fd) {
  struct stat st{};
  // All checks come before the first change, so a refused descriptor keeps its flags.
  if (fstat(fd, &st) != 0 || !S_ISSOCK(st.st_mode)) return false;
  int domain = 0, type = 0;
  socklen_t length = sizeof domain;
  if (getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &domain, &length) != 0 || (domain != AF_INET && domain != AF_INET6))
    return false;
  // The previous call wrote to length, so it is set again.
  length = sizeof type;
  if (getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &length) != 0 || type != SOCK_STREAM) return false;
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
  fcntl(fd, F_SETFD, FD_CLOEXEC);
  set_no_delay(fd);
  return true;
}

TcpReady platform_tcp_wait(int fd, bool for_write, int timeout_ms) {
  // POLLRDHUP also wakes the wait when the peer has closed only its sending side.
  pollfd p{fd, short(for_write ? POLLOUT : POLLIN | POLLRDHUP), 0};
  const int n = poll(&p, 1, timeout_ms);
  if (n < 0) return errno == EINTR ? TcpReady::timeout : TcpReady::failed;
  if (n == 0) return TcpReady::timeout;
  if ((p.revents & POLLNVAL) != 0) return TcpReady::failed;
  // Writable is tested first and does not prove that a connect succeeded, since a failed one can
  // report POLLOUT together with POLLERR. platform_tcp_connect_error settles it.
  if (for_write) return (p.revents & POLLOUT) != 0 ? TcpReady::writable : TcpReady::closed;
  char byte = 0;
  // POLLIN is also set at end of stream, so one byte is peeked: 1 means data, 0 means the peer has
  // finished. Bytes sent just before a close are thus still reported as readable.
  if ((p.revents & POLLIN) != 0 && recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT) == 1) return TcpReady::readable;
  if ((p.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLIN)) != 0) return TcpReady::closed;
  return TcpReady::timeout;
}

long platform_tcp_peek(int fd, void* buffer, std::size_t size) {
  const ssize_t n = recv(fd, buffer, size, MSG_PEEK | MSG_DONTWAIT);
  // Zero is read as closed, so size must be at least 1.
  return n == 0 ? kTcpClosed : io_result(n);
}

long platform_tcp_recv(int fd, void* buffer, std::size_t size) {
  const ssize_t n = recv(fd, buffer, size, MSG_DONTWAIT);
  return n == 0 ? kTcpClosed : io_result(n);
}

long platform_tcp_send(int fd, const void* bytes, std::size_t size) {
  // The count may be less than size; the caller has to send the rest.
  return io_result(send(fd, bytes, size, MSG_NOSIGNAL | MSG_DONTWAIT));
}

std::string platform_tcp_peer_address(int fd) {
  sockaddr_storage storage{};
  socklen_t length = 0;
  if (!peer_of(fd, storage, length)) return "";
  char text[INET6_ADDRSTRLEN] = {};
  // The numeric flag turns the address into text without asking a name server.
  if (getnameinfo(reinterpret_cast<sockaddr*>(&storage), length, text, sizeof text, nullptr, 0, NI_NUMERICHOST) != 0)
    return "";
  return text;
}

std::string platform_tcp_peer_host(int fd) {
  sockaddr_storage storage{};
  socklen_t length = 0;
  if (!peer_of(fd, storage, length)) return "";
  char text[NI_MAXHOST] = {};
  // NI_NAMEREQD makes a missing name an error, where the numeric address would otherwise be
  // returned. The lookup can block.
  if (getnameinfo(reinterpret_cast<sockaddr*>(&storage), length, text, sizeof text, nullptr, 0, NI_NAMEREQD) != 0)
    return "";
  return text;
}

}  // namespace kovra
