// Loopback TCP for whole-program tests: the test's end of a connection, a connect to a
// port, a listener of the test and a port where nothing listens.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <utility>

#include "tests/support/waits.h"

namespace kovra::test {

// A test's end of a loopback connection.
class Peer {
 public:
  Peer() = default;
  explicit Peer(int fd) : fd_(fd) {}
  Peer(Peer&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  Peer& operator=(Peer&& other) noexcept {
    std::swap(fd_, other.fd_);
    return *this;
  }
  ~Peer() { close(); }

  bool ok() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  void send(const std::string& bytes) const {
    if (::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) != ssize_t(bytes.size())) ADD_FAILURE() << "send";
  }
  // Everything up to the other side's end (or a reset).
  std::string receive_all() const {
    std::string got;
    char buffer[65536];
    for (ssize_t n; (n = ::recv(fd_, buffer, sizeof buffer, 0)) > 0;) got.append(buffer, std::size_t(n));
    return got;
  }
  // The next `count` bytes, fewer when the other side ends first.
  std::string receive(std::size_t count) const {
    std::string got(count, '\0');
    std::size_t at = 0;
    for (ssize_t n; at < count && (n = ::recv(fd_, got.data() + at, count - at, 0)) > 0;) at += std::size_t(n);
    got.resize(at);
    return got;
  }
  // Closes with a reset instead of an orderly end.
  void reset() {
    const linger hard{1, 0};
    setsockopt(fd_, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    close();
  }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

inline sockaddr_in loopback(uint16_t port, const char* address = "127.0.0.1") {
  sockaddr_in where{};
  where.sin_family = AF_INET;
  where.sin_port = htons(port);
  inet_pton(AF_INET, address, &where.sin_addr);
  return where;
}

// One attempt to connect.
inline Peer try_connect(uint16_t port, const char* address = "127.0.0.1") {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const sockaddr_in where = loopback(port, address);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&where), sizeof where) == 0) return Peer(fd);
  ::close(fd);
  return Peer();
}

// Connects once the engine listens.
inline Peer connect_when_listening(uint16_t port) {
  Peer peer;
  EXPECT_TRUE(eventually([&] { return (peer = try_connect(port)).ok(); })) << "nothing listens on " << port;
  return peer;
}

// A listener of the test on a port the system chose.
struct Listener {
  Peer socket;
  uint16_t port = 0;
  Listener() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in where = loopback(0);
    socklen_t length = sizeof where;
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&where), sizeof where) != 0 || ::listen(fd, 16) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&where), &length) != 0)
      ADD_FAILURE() << "no test listener";
    socket = Peer(fd);
    port = ntohs(where.sin_port);
  }
  Peer accept() const { return Peer(::accept4(socket.fd(), nullptr, nullptr, SOCK_CLOEXEC)); }
};

// A port the system just gave out and took back, where nothing listens.
inline uint16_t free_port() { return Listener().port; }

}  // namespace kovra::test
