/*
 * Wraps the IPv4 socket calls so that callers deal in Ipv4Address, host-order ports and the two
 * portable flags, while sockaddr_in and the system's flag values stay inside. Transfers and waits
 * share one EINTR retry helper, and results come back with errno as the system call left it. Host
 * names take a separate path through a replaceable function pointer held for the whole process.
 */
#include "platform/socket_calls.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>

namespace kovra {

namespace {

// The address is already in network order and is copied as it is; only the port is converted.
sockaddr_in socket_address(const Ipv4Address& address, uint16_t port) {
  sockaddr_in in{};
  in.sin_family = AF_INET;
  in.sin_port = htons(port);
  in.sin_addr.s_addr = address.network_order;
  return in;
}

int system_flags(int flags) {
  return ((flags & kSocketOutOfBand) ? MSG_OOB : 0) | ((flags & kSocketPeek) ? MSG_PEEK : 0);
}

// The call must return a negative value and set errno on failure. It is run again from scratch, so
// its lambda must be repeatable.
template <typename Call>
auto retried(Call call) {
  auto result = call();
  while (result < 0 && errno == EINTR) result = call();
  return result;
}

}  // namespace

int platform_ipv4_socket_open(int type, int protocol) {
  return ::socket(AF_INET, type | SOCK_CLOEXEC, protocol);
}

int platform_ipv4_socket_connect(int fd, const Ipv4Address& address, uint16_t port) {
  const sockaddr_in in = socket_address(address, port);
  // Not retried on EINTR: an interrupted connect carries on in the background, and a second call
  // would report EALREADY instead of the outcome.
  return ::connect(fd, reinterpret_cast<const sockaddr*>(&in), sizeof in);
}

int platform_ipv4_socket_bind(int fd, const Ipv4Address& address, uint16_t port) {
  const sockaddr_in in = socket_address(address, port);
  return ::bind(fd, reinterpret_cast<const sockaddr*>(&in), sizeof in);
}

int platform_socket_listen(int fd, int backlog) { return ::listen(fd, backlog); }

int platform_ipv4_socket_accept(int fd, Ipv4Address& peer, uint16_t& peer_port) {
  sockaddr_in in{};
  socklen_t size = sizeof in;
  const int accepted = retried([&] { return ::accept4(fd, reinterpret_cast<sockaddr*>(&in), &size, SOCK_CLOEXEC); });
  // The peer's address and port are written only on success, so a failed accept leaves the
  // caller's values alone.
  if (accepted >= 0) {
    peer.network_order = in.sin_addr.s_addr;
    peer_port = ntohs(in.sin_port);
  }
  return accepted;
}

ssize_t platform_socket_receive_flags(int fd, void* buffer, size_t size, int flags) {
  return retried([&] { return ::recv(fd, buffer, size, system_flags(flags)); });
}

ssize_t platform_socket_send_flags(int fd, const void* bytes, size_t size, int flags) {
  // MSG_NOSIGNAL turns a broken connection into an EPIPE result without relying on how the process
  // handles SIGPIPE.
  return retried([&] { return ::send(fd, bytes, size, system_flags(flags) | MSG_NOSIGNAL); });
}

ssize_t platform_ipv4_socket_receive_from(int fd, void* buffer, size_t size, int flags, Ipv4Address& from,
                                          uint16_t& from_port) {
  sockaddr_in in{};
  socklen_t length = sizeof in;
  const ssize_t n = retried(
      [&] { return ::recvfrom(fd, buffer, size, system_flags(flags), reinterpret_cast<sockaddr*>(&in), &length); });
  if (n >= 0) {
    from.network_order = in.sin_addr.s_addr;
    from_port = ntohs(in.sin_port);
  }
  return n;
}

ssize_t platform_ipv4_socket_send_to(int fd, const void* bytes, size_t size, int flags, const Ipv4Address& to,
                                     uint16_t to_port) {
  const sockaddr_in in = socket_address(to, to_port);
  return retried([&] {
    return ::sendto(fd, bytes, size, system_flags(flags) | MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&in),
                    sizeof in);
  });
}

int platform_socket_select(int fd, bool* readable, bool* writable, bool* error, int64_t timeout_ms) {
  pollfd one{fd, short((readable ? POLLIN : 0) | (writable ? POLLOUT : 0) | (error ? POLLPRI : 0)), 0};
  // poll takes an int, so longer waits are cut to 0x7fffffff ms: 3000000000 becomes 2147483647.
  // Every negative value becomes -1, poll's wait without limit.
  const int wait = timeout_ms < 0 ? -1 : int(timeout_ms > 0x7fffffff ? 0x7fffffff : timeout_ms);
  const int n = retried([&] { return ::poll(&one, 1, wait); });
  // On failure the caller's flags are left unwritten; at a time-out the asked ones are all set to
  // false.
  if (n < 0) return -1;
  int holding = 0;
  // A hang-up makes a socket readable (the end of its data), as select tells it.
  const auto tell = [&](bool* flag, bool holds) {
    if (!flag) return;
    *flag = holds;
    holding += holds ? 1 : 0;
  };
  // A socket with data waiting and room to send gives 2 when both are asked, and 1 when only
  // `readable` is, since a null flag is neither written nor counted.
  tell(readable, (one.revents & (POLLIN | POLLHUP | POLLERR)) != 0);
  tell(writable, (one.revents & POLLOUT) != 0);
  tell(error, (one.revents & POLLPRI) != 0);
  return holding;
}

bool platform_ipv4_parse(const std::string& text, Ipv4Address& address) {
  in_addr parsed{};
  // inet_pton returns 1 only for a complete dotted address; otherwise `address` keeps its value.
  if (::inet_pton(AF_INET, text.c_str(), &parsed) != 1) return false;
  address.network_order = parsed.s_addr;
  return true;
}

std::string platform_ipv4_reverse_name(const Ipv4Address& address) {
  const sockaddr_in in = socket_address(address, 0);
  char name[NI_MAXHOST];
  // NI_NAMEREQD makes an address without a name fail; without it the numeric text would come back
  // as if it were a name.
  if (::getnameinfo(reinterpret_cast<const sockaddr*>(&in), sizeof in, name, sizeof name, nullptr, 0, NI_NAMEREQD) != 0) {
    return {};
  }
  return name;
}

int platform_protocol_number(const std::string& name) {
  protoent entry{};
  protoent* found = nullptr;
  char buffer[1024];
  // An unknown name can return 0 with `found` null, so both are checked. The entry's strings live
  // in `buffer`, but only the number leaves this function.
  if (::getprotobyname_r(name.c_str(), &entry, buffer, sizeof buffer, &found) != 0 || !found) return -1;
  return found->p_proto;
}

HostLookup& platform_host_lookup() {
  // Returned by reference, so assigning to `resolve` changes the look-up for all later callers of
  // platform_ipv4_lookup.
  static HostLookup installed{platform_ipv4_resolve};
  return installed;
}

bool platform_ipv4_lookup(const std::string& host, Ipv4Address& address) {
  return platform_host_lookup().resolve(host, address);
}

}  // namespace kovra
