// The client library against the server end of its protocol: round trips per second of
// KVRRead "1" beside a bare loopback round trip of one byte, the time a connection takes
// to open, and the MB per second of KVRExecuteOutput, over loopback to a private
// instance whose start-up script (the build's kovrasrv.x) listens on a free port.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_service.h"
#include "client/kovrasc.h"
#include "platform/clock.h"
#include "platform/tcp_socket.h"
#include "platform/unix_socket.h"
#include "tests/client/counted_strings.h"
#include "tests/support/test_installation.h"
#include "tests/support/socket_calls.h"

namespace kovra::bench {
namespace {

using test::counted;

constexpr int64_t kListenLimitMs = 60000;
constexpr int kTrips = 20000;
constexpr int kOutputs = 20;
constexpr int kOpens = 41;
constexpr int kOpensApartMs = 200;
// What each output request writes: 1000 lines of 1000 bytes.
constexpr const char kOutputLine[] = "F i=1:1:1000 W $J(\"\",999),!";
constexpr double kOutputBytes = 1000.0 * 1000.0;

// A port the system just gave out and took back.
uint16_t free_port() {
  int fd = -1;
  if (platform_tcp_listen("127.0.0.1", 0, 1, fd) != TcpListenResult::ok) return 0;
  const uint16_t port = test::local_port(fd);
  platform_socket_close(fd);
  return port;
}

// One byte and back on a loopback connection between two threads of this program.
double bare_round_trip_us() {
  int listener = -1;
  if (platform_tcp_listen("127.0.0.1", 0, 1, listener) != TcpListenResult::ok) return -1;
  const uint16_t port = test::local_port(listener);
  std::thread echo([&] {
    int fd = -1;
    if (platform_tcp_accept(listener, -1, fd) != TcpAccept::accepted) return;
    char byte = 0;
    for (int i = 0; i < kTrips; ++i) {
      while (platform_tcp_wait(fd, false, -1) == TcpReady::timeout) {
      }
      if (platform_tcp_recv(fd, &byte, 1) != 1 || platform_tcp_send(fd, &byte, 1) != 1) break;
    }
    platform_socket_close(fd);
  });
  const int fd = test::tcp_connect("127.0.0.1", port);
  double us = -1;
  if (fd >= 0) {
    char byte = 'x';
    const int64_t start = platform_monotonic_ns();
    int done = 0;
    for (; done < kTrips; ++done) {
      if (platform_tcp_send(fd, &byte, 1) != 1) break;
      while (platform_tcp_wait(fd, false, -1) == TcpReady::timeout) {
      }
      if (platform_tcp_recv(fd, &byte, 1) != 1) break;
    }
    if (done == kTrips) us = double(platform_monotonic_ns() - start) / 1e3 / kTrips;
    platform_socket_close(fd);
  }
  echo.join();
  platform_socket_close(listener);
  return us;
}

// The median time of KVRConnectOpen, each on a new handle closed before the next, which
// comes `apart_ms` after it (an application that opens a connection now and then).
double median_open_ms(uint16_t port, int apart_ms) {
  std::vector<double> ms;
  for (int i = 0; i < kOpens; ++i) {
    platform_sleep_ms(apart_ms);
    KVRHANDLE handle = KVRCreateConnect("127.0.0.1", port, "USER");
    const int64_t start = platform_monotonic_ns();
    const bool opened = KVRConnectOpen(handle) == 1;
    const int64_t took = platform_monotonic_ns() - start;
    KVRDestroyConnect(handle);
    if (!opened) return -1;
    ms.push_back(double(took) / 1e6);
  }
  std::sort(ms.begin(), ms.end());
  return ms[ms.size() / 2];
}

double output_bytes = 0;
void count_output(KVRHANDLE, _KOVRASTR* piece) { output_bytes += piece->length; }

int measure(uint16_t port) {
  KVRHANDLE handle = KVRCreateConnect("127.0.0.1", port, "USER");
  const int64_t deadline = platform_monotonic_ms() + kListenLimitMs;
  while (KVRConnectOpen(handle) != 1) {
    if (platform_monotonic_ms() > deadline) {
      std::fprintf(stderr, "client: nothing served port %u\n", unsigned(port));
      KVRDestroyConnect(handle);
      return 1;
    }
    platform_sleep_ms(50);
  }
  const auto one = counted("1");
  auto value = counted("");
  const int64_t start = platform_monotonic_ns();
  for (int i = 0; i < kTrips; ++i)
    if (KVRRead(handle, one.get(), value.get()) != 1 || value->length != 1) {
      std::fprintf(stderr, "client: read %d failed\n", i);
      KVRDestroyConnect(handle);
      return 1;
    }
  const double trips_s = double(platform_monotonic_ns() - start) / 1e9;
  const double bare_us = bare_round_trip_us();

  KVRSetOutput(handle, count_output);
  const auto output_line = counted(kOutputLine);
  const int64_t output_start = platform_monotonic_ns();
  for (int i = 0; i < kOutputs; ++i) KVRExecuteOutput(handle, output_line.get());
  const double output_s = double(platform_monotonic_ns() - output_start) / 1e9;
  KVRDestroyConnect(handle);
  if (output_bytes != kOutputs * kOutputBytes) {
    std::fprintf(stderr, "client: %.0f output bytes, not %.0f\n", output_bytes, kOutputs * kOutputBytes);
    return 1;
  }
  const double back_to_back_ms = median_open_ms(port, 0), open_ms = median_open_ms(port, kOpensApartMs);
  const double read_us = trips_s * 1e6 / kTrips;
  std::printf("client: KVRRead \"1\" round trips: %.0f/s (%d in %.3f s), %.1f us each\n", kTrips / trips_s, kTrips,
              trips_s, read_us);
  std::printf("client: bare loopback round trip of one byte: %.1f us\n", bare_us);
  std::printf("client: connection open (median of %d): %.2f ms back to back, %.2f ms %d ms apart\n", kOpens,
              back_to_back_ms, open_ms, kOpensApartMs);
  std::printf("client: goal KVRRead within 2x of the bare round trip: %.1fx, %s\n", read_us / bare_us,
              read_us <= 2 * bare_us ? "met" : "missed");
  std::printf("client: goal connection open within 5 ms: %s\n", open_ms >= 0 && open_ms <= 5 ? "met" : "missed");
  std::printf("client: KVRExecuteOutput: %.1f MB/s (%.0f MB in %.3f s)\n", output_bytes / output_s / 1e6,
              output_bytes / 1e6, output_s);
  return 0;
}

}  // namespace
}  // namespace kovra::bench

int main() {
  using namespace kovra::bench;
  const uint16_t port = free_port();
  return bench_service_run(
      "client", [&](const BenchService& service) { bench_service_serve_on(service, KOVRA_SERVER_SCRIPT_PATH, port); },
      [&](const BenchService&) { return measure(port); });
}
