/*
 * Starts a batch of engine processes together, waits for them against one shared deadline and
 * gives the wall time of the whole batch. Each process writes to a file of its own in the
 * installation's folder, which is read back only when that process fails. A median for repeated
 * figures and a sum of processor time read from /proc stand beside the run. That sum sees only
 * processes still present, so it has to be taken while they run.
 */
#include "bench/bench_engines.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <sstream>

#include "platform/clock.h"
#include "platform/file_io.h"
#include "platform/process.h"
#include "tests/support/test_installation.h"

namespace kovra::bench {

namespace {

// Where process k of a run writes what it prints.
std::string output_path(const BenchService& service, size_t k) {
  return service.home + "out-" + std::to_string(k);
}

pid_t start_engine(const BenchService& service, const std::string& line, size_t k, int cpu, const char* name) {
  const std::string out = output_path(service, k);
  int error = 0;
  // Process k of an earlier run in this installation used the same name; its file goes first, so
  // that a failure prints this run's output.
  if (platform_file_exists(out)) platform_file_remove(out, error);
  const int fd = platform_file_create(out, error);
  if (fd < 0) return -1;
  SpawnRequest request;
  request.program = service.home + "kovra";
  request.args = {"-x", line};
  request.stdout_fd = fd;
  request.stderr_fd = fd;
  request.cpu = cpu;
  std::string failure;
  const pid_t pid = platform_spawn(request, failure);
  platform_file_close(fd);
  if (pid < 0) std::fprintf(stderr, "%s: kovra not started: %s\n", name, failure.c_str());
  return pid;
}

// One thread's processor time from its schedstat line (the first figure, nanoseconds).
int64_t thread_cpu_ns(const std::string& schedstat_path) {
  std::istringstream in(test::read_file(schedstat_path));
  int64_t ns = 0;
  in >> ns;
  return in ? ns : 0;
}

}  // namespace

int64_t bench_engines_run(const BenchService& service, const std::vector<std::string>& lines,
                          const std::vector<int>& cpus, int64_t limit_ms, const char* name) {
  bench_service_enter(service);
  const int64_t start = platform_monotonic_ns();
  std::vector<pid_t> pids;
  for (size_t k = 0; k < lines.size(); ++k)
    pids.push_back(start_engine(service, lines[k], k, cpus.empty() ? -1 : cpus[k % cpus.size()], name));
  // One deadline for the whole batch, set after the last start: with a limit of 5000 ms, a first
  // wait of 4000 ms leaves 1000 ms for the next process.
  const int64_t deadline = platform_monotonic_ms() + limit_ms;
  // A failed start already decides the result, yet the processes that did start are still waited
  // for below.
  bool ok = std::find(pids.begin(), pids.end(), pid_t(-1)) == pids.end();
  for (size_t k = 0; k < pids.size(); ++k) {
    if (pids[k] < 0) continue;
    // Clamped at 0 once the deadline has passed, because a negative limit is how the wait after
    // the kill asks for no bound.
    ChildExit exit = platform_wait_child(pids[k], std::max<int64_t>(0, deadline - platform_monotonic_ms()));
    if (!exit.exited) {
      std::fprintf(stderr, "%s: `%s` still running after %lld s: stopped\n", name, lines[k].c_str(),
                   static_cast<long long>(limit_ms / 1000));
      platform_kill(pids[k]);
      exit = platform_wait_child(pids[k], -1);
      ok = false;
    } else if (!exit.success()) {
      std::fprintf(stderr, "%s: `%s` failed (%s %d); it printed:\n%s\n", name, lines[k].c_str(),
                   exit.signaled ? "signal" : "exit", exit.code, test::read_file(output_path(service, k)).c_str());
      ok = false;
    }
  }
  return ok ? platform_monotonic_ns() - start : -1;
}

double bench_median(std::vector<double> figures) {
  if (figures.empty()) return 0;
  std::sort(figures.begin(), figures.end());
  const size_t n = figures.size();
  // Sorted 1, 2, 3, 4 gives n = 4 and (2 + 3) / 2 = 2.5; sorted 1, 2, 9 gives the element at index
  // 1, which is 2.
  return n % 2 ? figures[n / 2] : (figures[n / 2 - 1] + figures[n / 2]) / 2;
}

int64_t bench_processes_cpu_ns(const std::vector<pid_t>& pids) {
  int64_t ns = 0;
  for (const pid_t pid : pids) {
    try {
      for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task"))
        ns += thread_cpu_ns(task.path().string() + "/schedstat");
    } catch (const std::filesystem::filesystem_error&) {
      // Gone meanwhile: what it spent before is lost with it.
    }
  }
  return ns;
}

}  // namespace kovra::bench
