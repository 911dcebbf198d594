// Pages served end to end: a page template with one "m" and one "exec" tag, asked of
// Apache, which runs the gateway nph-kovrawa, whose tags run in a private instance
// serving the client protocol. Between the gateway and the instance a relay in this
// program counts the round trips and the time the gateway waits for the server's answers.
// Prints pages per second, round trips per page and the server's wait per round trip;
// then the same page beside a trivial CGI through the same Apache, one client at a time,
// and pages per second of 8 clients at once (the gateway straight to the instance).
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_service.h"
#include "platform/clock.h"
#include "platform/fd_poll.h"
#include "platform/tcp_socket.h"
#include "platform/unix_socket.h"
#include "tests/webgateway/gateway_apache.h"
#include "tests/support/socket_calls.h"

namespace kovra::bench {
namespace {

using test::ApacheGateway;

constexpr int64_t kListenLimitMs = 60000;
// A bound for one page that only a hang reaches.
constexpr int kPageLimitMs = 120000;
constexpr char kTemplate[] = "<html><?m 1+2?><?exec W \"x\",! ?></html>";
constexpr char kPage[] = "<html>3x\r\n</html>";
// A CGI that answers the same page at once: what Apache and a process start cost alone.
constexpr char kTrivialCgi[] =
    "#!/bin/sh\nprintf 'HTTP/1.0 200 OK\\r\\nContent-Type: text/html\\r\\n\\r\\n<html>3x\\r\\n</html>'\n";
constexpr int kParallelClients = 8;

// What the relay saw: a round trip is a request of the gateway and the server's answer.
struct RelayFigures {
  long round_trips = 0;
  int64_t server_wait_ns = 0;
};

// Forwards each connection taken on `listen_fd` to the instance's port, one at a time,
// until `stop` is set.
void relay(int listen_fd, uint16_t instance_port, const std::atomic<bool>& stop, RelayFigures& figures) {
  std::vector<char> buffer(65536);
  while (!stop) {
    int gateway = -1;
    if (platform_tcp_accept(listen_fd, 100, gateway) != TcpAccept::accepted) continue;
    const int server = test::tcp_connect("127.0.0.1", instance_port);
    bool awaiting_answer = false;
    int64_t asked_ns = 0;
    const std::vector<int> ends = {gateway, server};
    std::vector<uint8_t> ready;
    for (bool open = server >= 0; open;) {
      if (platform_poll_readable(ends, ready, -1) < 0) break;
      for (std::size_t from = 0; from < 2 && open; ++from) {
        if (!ready[from]) continue;
        const long got = platform_tcp_recv(ends[from], buffer.data(), buffer.size());
        if (got == kTcpWouldBlock) continue;
        if (got <= 0) {
          open = false;
          break;
        }
        if (from == 0 && !awaiting_answer) {
          awaiting_answer = true;
          asked_ns = platform_monotonic_ns();
          ++figures.round_trips;
        } else if (from == 1 && awaiting_answer) {
          awaiting_answer = false;
          figures.server_wait_ns += platform_monotonic_ns() - asked_ns;
        }
        for (long sent = 0; sent < got && open;) {
          const long more = platform_tcp_send(ends[1 - from], buffer.data() + sent, std::size_t(got - sent));
          if (more == kTcpWouldBlock) continue;
          open = more > 0;
          sent += more;
        }
      }
    }
    if (server >= 0) platform_socket_close(server);
    platform_socket_close(gateway);
  }
}

// One HTTP/1.0 GET of `path` on Apache's port; the whole response, "" on failure.
std::string http_get(uint16_t port, const std::string& path) {
  const int fd = test::tcp_connect("127.0.0.1", port);
  if (fd < 0) return "";
  const std::string request = "GET " + path + " HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n";
  std::string response;
  if (platform_stream_send_all(fd, request.data(), request.size())) {
    char buffer[16384];
    while (platform_tcp_wait(fd, false, kPageLimitMs) == TcpReady::readable) {
      const long got = platform_tcp_recv(fd, buffer, sizeof buffer);
      if (got == kTcpWouldBlock) continue;
      if (got <= 0) break;
      response.append(buffer, std::size_t(got));
    }
  }
  platform_socket_close(fd);
  return response;
}

// Pages per second of `clients` threads each asking `pages` pages of `path`; -1 when one
// is not the expected page.
double pages_per_second(uint16_t port, const std::string& path, int clients, int pages) {
  std::atomic<bool> wrong = false;
  std::vector<std::thread> threads;
  const int64_t start = platform_monotonic_ns();
  for (int c = 0; c < clients; ++c)
    threads.emplace_back([&] {
      for (int i = 0; i < pages && !wrong; ++i)
        if (!http_get(port, path).ends_with(kPage)) wrong = true;
    });
  for (std::thread& thread : threads) thread.join();
  const double seconds = double(platform_monotonic_ns() - start) / 1e9;
  return wrong ? -1 : clients * pages / seconds;
}

// The pages of the gateway and of the trivial CGI, taken in turns, one client at a time;
// then 8 clients at once.
int compare(ApacheGateway& site, int pages) {
  const std::string trivial = site.cgi->folder() + "nph-trivial";
  test::GwFolder::write_file(trivial, kTrivialCgi);
  std::filesystem::permissions(trivial, std::filesystem::perms(0755));
  const uint16_t port = site.apache->port();
  const std::string page = "/kwa/direct/bench.kwa", cgi = "/trivial";
  if (pages_per_second(port, page, 1, 1) < 0 || pages_per_second(port, cgi, 1, 1) < 0) {
    std::fprintf(stderr, "gateway_pages: the direct page or the trivial CGI is not the expected page\n");
    return 1;
  }
  std::vector<double> page_ms, cgi_ms;
  for (int round = 0; round < 5; ++round) {
    page_ms.push_back(1e3 / pages_per_second(port, page, 1, pages / 5));
    cgi_ms.push_back(1e3 / pages_per_second(port, cgi, 1, pages / 5));
  }
  std::sort(page_ms.begin(), page_ms.end());
  std::sort(cgi_ms.begin(), cgi_ms.end());
  const double page_median = page_ms[2], cgi_median = cgi_ms[2];
  const double parallel = pages_per_second(port, page, kParallelClients, pages / kParallelClients);
  std::printf("gateway_pages: one-tag page %.2f ms, trivial CGI %.2f ms (medians of 5 rounds, one client): %.2fx\n",
              page_median, cgi_median, page_median / cgi_median);
  std::printf("gateway_pages: %d clients at once: %.1f pages/s\n", kParallelClients, parallel);
  std::printf("gateway_pages: goal a page within 1.5x of a trivial CGI: %s\n",
              page_median <= 1.5 * cgi_median ? "met" : "missed");
  std::printf("gateway_pages: goal %d clients at once >= 200 pages/s: %s\n", kParallelClients,
              parallel >= 200 ? "met" : "missed");
  return parallel < 0 ? 1 : 0;
}

int measure(ApacheGateway& site, uint16_t instance_port, int pages) {
  int listen_fd = -1;
  if (platform_tcp_listen("127.0.0.1", 0, 16, listen_fd) != TcpListenResult::ok) {
    std::fprintf(stderr, "gateway_pages: cannot listen for the relay\n");
    return 1;
  }
  site.write_settings(test::gw_section("/site/", test::local_port(listen_fd)) +
                      test::gw_section("/direct/", instance_port));
  site.write_page("site/bench.kwa", kTemplate);
  site.write_page("direct/bench.kwa", kTemplate);
  std::atomic<bool> stop = false;
  RelayFigures figures;
  std::thread relaying(relay, listen_fd, instance_port, std::cref(stop), std::ref(figures));

  const std::string path = "/kwa/site/bench.kwa";
  int rc = 0;
  // The first page starts Apache's child and the instance's server process: not counted.
  const std::string first = http_get(site.apache->port(), path);
  if (!first.ends_with(std::string("\r\n\r\n") + kPage)) {
    std::fprintf(stderr, "gateway_pages: unexpected response:\n%s\n", first.c_str());
    rc = 1;
  }
  const long warm_trips = figures.round_trips;
  const int64_t warm_wait_ns = figures.server_wait_ns;
  const int64_t start = platform_monotonic_ns();
  for (int i = 0; i < pages && rc == 0; ++i)
    if (!http_get(site.apache->port(), path).ends_with(kPage)) {
      std::fprintf(stderr, "gateway_pages: page %d is not the expected page\n", i);
      rc = 1;
    }
  const double seconds = double(platform_monotonic_ns() - start) / 1e9;
  stop = true;
  relaying.join();
  platform_socket_close(listen_fd);
  if (rc != 0) return rc;

  const double trips = double(figures.round_trips - warm_trips);
  const double wait_s = double(figures.server_wait_ns - warm_wait_ns) / 1e9;
  std::printf("gateway_pages: %.1f pages/s (%d pages in %.3f s, one \"m\" and one \"exec\" tag each)\n",
              pages / seconds, pages, seconds);
  std::printf("gateway_pages: %.1f client-protocol round trips per page\n", trips / pages);
  std::printf("gateway_pages: server's wait %.0f us per round trip, %.1f ms per page (%.0f%% of the page's time)\n",
              wait_s / trips * 1e6, wait_s / pages * 1e3, 100.0 * wait_s / seconds);
  return compare(site, pages);
}

}  // namespace
}  // namespace kovra::bench

int main(int argc, char** argv) {
  using namespace kovra::bench;
  const int pages = argc > 1 ? std::atoi(argv[1]) : 200;
  if (!kovra::test::apache_installed()) {
    std::fprintf(stderr, "gateway_pages: apache2-bin or curl is not installed\n");
    return 1;
  }
  const uint16_t port = kovra::test::free_port();
  return bench_service_run(
      "gateway_pages",
      // Apache's children run as nobody when the bench runs as root.
      [&](const BenchService& service) { bench_service_serve_on(service, KOVRA_SERVER_SCRIPT_PATH, port, "nobody"); },
      [&](const BenchService&) {
        const bool listening = kovra::platform_poll_wait(kListenLimitMs, 50, [&] {
          const int fd = kovra::test::tcp_connect("127.0.0.1", port);
          if (fd >= 0) kovra::platform_socket_close(fd);
          return fd >= 0;
        }, [] {});
        kovra::test::ApacheGateway site;
        // The trivial CGI beside the gateway, at /trivial (compare writes it).
        if (listening) site.start("ScriptAlias /trivial \"" + site.temporary.path() + "cgi/nph-trivial\"\n");
        int rc = 1;
        if (site.apache && site.apache->started()) {
          rc = measure(site, port, pages);
        } else {
          std::fprintf(stderr, "gateway_pages: %s did not start\n", listening ? "Apache" : "the protocol server");
        }
        site.stop();
        return rc;
      });
}
