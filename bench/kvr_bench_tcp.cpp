// The TCP device on loopback: `round_trips` (default 10000) request/reply round trips
// between a client here and one `kovra -x` engine answering `R x W x,!` in a loop on an
// accepted connection, then `replies` (default 200) replies of 32 KB. Prints round trips
// per second and bytes per second of the large replies.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "engine/runtime/session/rt_install_upcalls.h"
#include "engine/storage/shared/db_instance_create.h"
#include "platform/clock.h"
#include "platform/process.h"
#include "tests/support/instance_holder.h"
#include "tests/support/test_installation.h"
#include "tests/support/test_storage_instance.h"

namespace kovra {
namespace {

// Also the size of the receive buffer in exchange, so one recv can take a whole large reply.
constexpr std::size_t kReply = 32768;  // 32767 blanks and LF

// Binding with port 0 makes the kernel pick an unused loopback port, which getsockname reads back.
// The socket is closed before returning so that the engine can bind the same number.
uint16_t free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in where{};
  where.sin_family = AF_INET;
  where.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof where;
  ::bind(fd, reinterpret_cast<sockaddr*>(&where), sizeof where);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&where), &length);
  ::close(fd);
  return ntohs(where.sin_port);
}

// Retries while the engine is still starting: 3000 attempts with 10 ms pauses, about 30 s, then
// -1. Each attempt takes a new socket, since a socket whose connect failed cannot portably be
// reused. The caller closes the returned descriptor.
int connect_when_listening(uint16_t port) {
  sockaddr_in where{};
  where.sin_family = AF_INET;
  where.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  where.sin_port = htons(port);
  for (int attempt = 0; attempt < 3000; ++attempt) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&where), sizeof where) == 0) {
      const int on = 1;
      // Sends each small request at once instead of letting TCP hold it back to merge with later
      // data.
      setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
      return fd;
    }
    ::close(fd);
    platform_sleep_ms(10);
  }
  return -1;
}

// Counts reply bytes without comparing them, so `reply` must be the exact length, LF included. TCP
// may deliver 32768 bytes in several pieces, hence the loop. With `reply` 0 it returns right after
// sending.
bool exchange(int fd, const std::string& request, std::size_t reply) {
  // MSG_NOSIGNAL turns a closed connection into a false return rather than a SIGPIPE that ends the
  // process.
  if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != ssize_t(request.size())) return false;
  static char buffer[kReply];
  for (std::size_t got = 0; got < reply;) {
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) return false;
    got += std::size_t(n);
  }
  return true;
}

int bench(long round_trips, long replies) {
  const test::TestInstallation& home = test::test_installation();
  test::write_home_file("kovra.ini", "[Server]\r\nInstallName=" + home.instance + "\r\n[Process]\r\nNamespace=USER\r\n");
  test::StorageOptions options;
  options.databases = {{"USER"}, {"%SYS"}, {"TEMP"}};
  const test::InstanceHolder holder(options);
  // Declared after the holder, so it is destroyed before it.
  const test::AttachedInstance attached;
  if (!attached.ok()) return 1;
  db_instance_set_start_phase(start_phase_running);
  const uint16_t port = free_port();
  SpawnRequest request;
  request.program = KOVRA_ENGINE_PATH;
  // The engine echoes each line plus LF, but answers "big" with b: 32767 blanks plus LF make the
  // 32768 bytes of kReply. It leaves the loop on "q" or when a read times out after 30 s.
  request.args = {"-x", "S d=\"|TCP|:" + std::to_string(port) + "\",b=$J(\"\",32767) O d U d:(\"B\":$C(10):/ACCEPT:/ATO=30) "
                        "F  R x:30 Q:x=\"q\"!'$T  W $S(x=\"big\":b,1:x),!"};
  std::string error;
  const pid_t pid = platform_spawn(request, error);
  const int fd = connect_when_listening(port);
  bool ok = fd >= 0;
  // Each request and reply ends in LF, the device's terminator.
  const int64_t start = platform_monotonic_ns();
  // "ping" and its LF come back as 5 bytes. The first failure stops both loops, and no figures are
  // printed.
  for (long i = 0; ok && i < round_trips; ++i) ok = exchange(fd, "ping\n", 5);
  const double trips = double(platform_monotonic_ns() - start) / 1e9;
  const int64_t big_start = platform_monotonic_ns();
  for (long i = 0; ok && i < replies; ++i) ok = exchange(fd, "big\n", kReply);
  const double big = double(platform_monotonic_ns() - big_start) / 1e9;
  if (fd >= 0) {
    // The engine quits on "q" without replying, so nothing is awaited and the child can end before
    // the wait below.
    exchange(fd, "q\n", 0);
    ::close(fd);
  }
  if (pid > 0) platform_wait_child(pid, 30000);
  if (!ok) {
    std::fprintf(stderr, "failed\n");
    return 1;
  }
  std::printf("%-24s %12.0f round trips/s  (%ld, %.3f s)\n", "tcp round trip", double(round_trips) / trips, round_trips,
              trips);
  std::printf("%-24s %12.0f bytes/s  (%ld replies of %zu bytes, %.3f s)\n", "tcp 32 KB reply",
              double(replies) * double(kReply) / big, replies, kReply, big);
  return 0;
}

}  // namespace
}  // namespace kovra

int main(int argc, char** argv) {
  kovra::rt_install_upcalls();
  const long round_trips = argc > 1 ? std::atol(argv[1]) : 10000;
  const long replies = argc > 2 ? std::atol(argv[2]) : 200;
  int rc = 1;
  try {
    rc = kovra::bench(round_trips, replies);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
  }
  // Runs after bench has returned or thrown, when its holder and attachment are already destroyed.
  kovra::test::test_installation_remove();
  return rc;
}
