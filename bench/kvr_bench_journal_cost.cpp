// The journal's own processor time in whole programs: a private instance started with
// `kvrsvc /start` (default settings), one `kovra -x` building `nodes` nodes of ^Z7 with
// `F i=1:1:nodes S ^Z7(i)=i`, the processor time of the engine and of every process of
// the instance (service and daemons) over the build and until the journal daemon has
// written and synced what it took. Each round runs a fresh instance with the journal on,
// then one with USER unjournalled (Journal=0); the journal's own work is the difference.
// With a folder of other binaries (kvrsvc, kovra and the daemons), each round runs those
// too, so that builds are compared in one interleaved run. Prints per round and the
// medians: seconds on, off, the journal's work (and the part of it in the journal daemon)
// and its cost per record.
//   kovra_bench_journal_cost [nodes] [runs] [other binaries folder ...]
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "bench/bench_service.h"
#include "platform/clock.h"
#include "platform/process.h"
#include "tests/support/process_state.h"
#include "tests/support/test_installation.h"

namespace kovra::bench {
namespace {

constexpr int64_t kBuildLimitMs = 1800000;
// The journal daemon flushes records older than 2 s: after this, what the build left is
// written and synced.
constexpr int64_t kSettleMs = 3000;
constexpr const char* kPrograms[] = {"kvrsvc", "kovra", "kovrajd", "kovrawd", "kovraed"};

double children_cpu_seconds() {
  rusage usage{};
  getrusage(RUSAGE_CHILDREN, &usage);
  return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

std::map<pid_t, long> instance_ticks(const BenchService& service) {
  std::map<pid_t, long> ticks;
  for (const pid_t pid : bench_service_processes(service))
    ticks[pid] = test::stat_cpu_ticks(test::process_stat(pid));
  return ticks;
}

// Processor seconds of a build: all processes, and the journal daemon's part.
struct Cost {
  double all = -1;
  double journal_daemon = 0;
};

// USER unjournalled: Journal=0 right after its section's head.
void journal_off(const BenchService& service) {
  const std::string path = service.home + "kovradb.ini";
  std::string text = test::read_file(path);
  const std::size_t at = text.find("[USER]\n");
  if (at == std::string::npos) throw std::runtime_error("no [USER] in kovradb.ini");
  text.insert(at + 7, "Journal=0\n");
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

void use_binaries(const BenchService& service, const std::string& folder) {
  for (const char* name : kPrograms) {
    std::filesystem::remove(service.home + name);
    std::filesystem::create_symlink(folder + "/" + name, service.home + name);
  }
}

// The processor seconds of one build, `all` -1 when it failed.
Cost build_seconds(const std::string& binaries, bool journalled, long nodes) {
  Cost cost;
  const auto prepare = [&](const BenchService& service) {
    if (!binaries.empty()) use_binaries(service, binaries);
    if (!journalled) journal_off(service);
  };
  const auto measure = [&](const BenchService& service) {
    const std::map<pid_t, long> before = instance_ticks(service);
    const double engine_before = children_cpu_seconds();
    SpawnRequest request;
    request.program = service.home + "kovra";
    request.args = {"-x", "F i=1:1:" + std::to_string(nodes) + " S ^Z7(i)=i"};
    std::string failure;
    const pid_t pid = platform_spawn(request, failure);
    if (pid < 0) return 1;
    const ChildExit exit = platform_wait_child(pid, kBuildLimitMs);
    if (!exit.exited || !exit.success()) {
      if (!exit.exited) platform_kill(pid);
      std::fprintf(stderr, "journal cost: the build failed\n");
      return 1;
    }
    const double engine = children_cpu_seconds() - engine_before;
    platform_sleep_ms(kSettleMs);
    long ticks = 0, journal_daemon = 0;
    for (const auto& [p, t] : instance_ticks(service)) {
      const auto was = before.find(p);
      const long used = t - (was == before.end() ? 0 : was->second);
      ticks += used;
      if (platform_process_name(p) == "kovrajd") journal_daemon += used;
    }
    cost.all = engine + double(ticks) / double(sysconf(_SC_CLK_TCK));
    cost.journal_daemon = double(journal_daemon) / double(sysconf(_SC_CLK_TCK));
    return 0;
  };
  if (bench_service_run("journal cost", prepare, measure) != 0) cost.all = -1;
  return cost;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

}  // namespace
}  // namespace kovra::bench

int main(int argc, char** argv) {
  using namespace kovra::bench;
  const long nodes = argc > 1 ? std::atol(argv[1]) : 10000000;
  const int runs = argc > 2 ? std::atoi(argv[2]) : 3;
  std::vector<std::string> builds = {""};
  for (int i = 3; i < argc; ++i) builds.push_back(argv[i]);
  if (nodes < 1 || runs < 1) {
    std::fprintf(stderr, "usage: kovra_bench_journal_cost [nodes] [runs] [other binaries folder ...]\n");
    return 2;
  }
  std::vector<std::vector<double>> on(builds.size()), off(builds.size()), daemon(builds.size());
  for (int run = 1; run <= runs; ++run)
    for (size_t b = 0; b < builds.size(); ++b) {
      const Cost c_on = build_seconds(builds[b], true, nodes);
      const Cost c_off = build_seconds(builds[b], false, nodes);
      if (c_on.all < 0 || c_off.all < 0) return 1;
      on[b].push_back(c_on.all);
      off[b].push_back(c_off.all);
      daemon[b].push_back(c_on.journal_daemon - c_off.journal_daemon);
      std::printf("journal cost: round %d %-24s on %7.2f s  off %7.2f s  journal %6.2f s (daemon %5.2f s)\n", run,
                  builds[b].empty() ? "(this build)" : builds[b].c_str(), c_on.all, c_off.all, c_on.all - c_off.all,
                  daemon[b].back());
      std::fflush(stdout);
    }
  for (size_t b = 0; b < builds.size(); ++b) {
    const double m_on = median(on[b]), m_off = median(off[b]);
    std::printf("journal cost: %-24s %ld nodes: on %.2f s, off %.2f s, journal %.2f s (%.3f us a record; "
                "journal daemon %.2f s), medians of %d\n",
                builds[b].empty() ? "(this build)" : builds[b].c_str(), nodes, m_on, m_off, m_on - m_off,
                (m_on - m_off) * 1e6 / double(nodes), median(daemon[b]), runs);
  }
  return 0;
}
