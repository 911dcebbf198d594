// The client library against the server end of its protocol: round trips per second of
// KVRRead "1", and the MB per second of KVRExecuteOutput, over loopback to a private
// instance whose start-up script (the build's kovrasrv.x) listens on a free port.
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "bench/bench_service.h"
#include "client/kovrasc.h"
#include "platform/clock.h"
#include "platform/tcp_socket.h"
#include "platform/unix_socket.h"
#include "tests/client/counted_strings.h"
#include "tests/support/test_installation.h"

namespace kovra::bench {
namespace {

using test::counted;

constexpr int64_t kListenLimitMs = 60000;
constexpr int kTrips = 20000;
constexpr int kOutputs = 20;
// What each output request writes: 1000 lines of 1000 bytes.
constexpr const char kOutputLine[] = "F i=1:1:1000 W $J(\"\",999),!";
constexpr double kOutputBytes = 1000.0 * 1000.0;

// A port the system just gave out and took back.
uint16_t free_port() {
  int fd = -1;
  if (platform_tcp_listen("127.0.0.1", 0, 1, fd) != TcpListenResult::ok) return 0;
  const uint16_t port = platform_tcp_local_port(fd);
  platform_socket_close(fd);
  return port;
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
  std::printf("client: KVRRead \"1\" round trips: %.0f/s (%d in %.3f s)\n", kTrips / trips_s, kTrips, trips_s);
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
