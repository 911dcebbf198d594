/*
 * Carries a client through a TCP conversation: a host and a service name become an address and a
 * port, a blocking connect turns them into a descriptor, and the remaining calls wait, receive,
 * send and shut down on it. Waiting goes through one poll loop that outlasts signals and works
 * against a monotonic deadline. Failures come back as false, -1 or an enum value. No state is held
 * here, so the caller owns the descriptor from a successful connect onward.
 */
#include "platform/tcp_stream.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>

#include "platform/clock.h"
#include "platform/error_text.h"

namespace kovra {

namespace {

// Polls `fd` for `events` until one of them (or a hang-up or error) is reported or the
// deadline on the monotonic clock (negative: none) has passed.
SocketWait wait_for(int fd, short events, int64_t deadline) {
  for (;;) {
    int slice = -1;
    if (deadline >= 0) {
      const int64_t left = deadline - platform_monotonic_ms();
      if (left <= 0) return SocketWait::timed_out;
      // Slices of at most 60000 ms keep the value within poll's int; a wait of 90000 takes about
      // 60000 and then 30000.
      slice = int(left > 60000 ? 60000 : left);
    }
    pollfd p{fd, events, 0};
    const int n = poll(&p, 1, slice);
    if (n < 0 && errno != EINTR) return SocketWait::failed;
    if (n <= 0) continue;
    if ((p.revents & POLLNVAL) != 0) return SocketWait::failed;
    // Ready may also mean a hang-up or an error. The caller's next socket call brings that to
    // light.
    return SocketWait::ready;
  }
}

}  // namespace

bool platform_ipv4_resolve(const std::string& host, Ipv4Address& out) {
  if (host.empty()) return false;
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0 || found == nullptr) return false;
  // Only IPv4 was asked for, so the cast holds; the value is copied before the list is freed.
  out.network_order = reinterpret_cast<const sockaddr_in*>(found->ai_addr)->sin_addr.s_addr;
  freeaddrinfo(found);
  return true;
}

bool platform_socket_local_ipv4(int fd, Ipv4Address& out) {
  sockaddr_in local{};
  socklen_t length = sizeof local;
  // A longer address, such as an IPv6 one, is cut to fit, but the family stands at the front and
  // the check still turns it away.
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) != 0 || local.sin_family != AF_INET) return false;
  out.network_order = local.sin_addr.s_addr;
  return true;
}

std::string platform_ipv4_text(const Ipv4Address& address) {
  in_addr a{};
  a.s_addr = address.network_order;
  char text[INET_ADDRSTRLEN] = {};
  if (inet_ntop(AF_INET, &a, text, sizeof text) == nullptr) return {};
  return text;
}

int platform_tcp_service_port(const std::string& service) {
  int port = 0;
  const char* end = service.data() + service.size();
  const auto [stop, error] = std::from_chars(service.data(), end, port);
  // Only text that is a number to its last character counts as a port: "23" gives 23, "70000" and
  // "-5" give -1, while "23x" goes on to the service lookup.
  if (!service.empty() && error == std::errc{} && stop == end) return port >= 0 && port <= 65535 ? port : -1;
  servent entry{};
  servent* result = nullptr;
  // The reentrant lookup keeps its strings here; an entry too large for it ends in -1, like an
  // unknown name.
  char scratch[1024];
  if (getservbyname_r(service.c_str(), "tcp", &entry, scratch, sizeof scratch, &result) != 0 || result == nullptr)
    return -1;
  // The entry holds the port in network order.
  return ntohs(uint16_t(result->s_port));
}

std::string platform_tcp_connect_failure(const Ipv4Address& address, uint16_t port, int error) {
  return "Connecting to " + platform_ipv4_text(address) + " port " + std::to_string(port) +
         " failed: " + platform_error_text(error);
}

int platform_tcp_connect_ipv4(const Ipv4Address& address, uint16_t port) {
  sockaddr_in where{};
  where.sin_family = AF_INET;
  where.sin_port = htons(port);
  where.sin_addr.s_addr = address.network_order;
  const int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s < 0) return -1;
  if (connect(s, reinterpret_cast<const sockaddr*>(&where), sizeof where) == 0) return s;
  int error = errno;
  if (error == EINTR) {
    // The connect goes on in the kernel: wait for its outcome.
    socklen_t length = sizeof error;
    // Writable only says the connect has ended. SO_ERROR then replaces EINTR in error: 0 means
    // connected, anything else is the reason passed on below.
    if (wait_for(s, POLLOUT, -1) == SocketWait::ready && getsockopt(s, SOL_SOCKET, SO_ERROR, &error, &length) == 0 &&
        error == 0)
      return s;
  }
  close(s);
  // Set after close, which may change errno.
  errno = error;
  return -1;
}

bool platform_socket_set_nonblocking(int fd, bool on) {
  const int flags = fcntl(fd, F_GETFL);
  if (flags < 0) return false;
  // The other status flags are read first and written back unchanged.
  return fcntl(fd, F_SETFL, on ? flags | O_NONBLOCK : flags & ~O_NONBLOCK) == 0;
}

SocketWait platform_socket_wait_readable(int fd, int64_t timeout_ms) {
  // The relative time becomes a fixed deadline here, so interrupted polls do not start it afresh.
  return wait_for(fd, POLLIN | POLLRDHUP, timeout_ms < 0 ? -1 : platform_monotonic_ms() + timeout_ms);
}

int platform_socket_pending_bytes(int fd) {
  int pending = 0;
  // 0 does not tell an idle connection from a closed one; a receive does.
  return ioctl(fd, FIONREAD, &pending) == 0 ? pending : -1;
}

ssize_t platform_socket_recv(int fd, void* buffer, size_t size) {
  for (;;) {
    const ssize_t n = recv(fd, buffer, size, 0);
    if (n >= 0 || errno != EINTR) return n;
  }
}

// After false, part of the data may already have gone out, so repeating the whole call could send
// bytes twice.
bool platform_socket_send_all(int fd, const void* bytes, size_t size) {
  const auto* next = static_cast<const char*>(bytes);
  while (size > 0) {
    const ssize_t n = send(fd, next, size, MSG_NOSIGNAL);
    if (n > 0) {
      // A short send moves the start forward: of 1000 bytes with 600 taken, the next round offers
      // the last 400.
      next += n;
      size -= size_t(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      // This wait has no time limit and lasts as long as the peer leaves its side full. If it ends
      // through an error, the next send reports it.
      if (wait_for(fd, POLLOUT, -1) != SocketWait::ready) return false;
    } else {
      // A return of 0 for a non-empty send also ends here, so the loop cannot spin without
      // progress.
      return false;
    }
  }
  return true;
}

void platform_socket_shutdown(int fd, SocketDirection direction) {
  const int how = direction == SocketDirection::receive ? SHUT_RD : direction == SocketDirection::send ? SHUT_WR : SHUT_RDWR;
  shutdown(fd, how);
}

}  // namespace kovra
