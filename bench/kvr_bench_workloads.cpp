// Whole-program workloads: a private instance started with `kvrsvc /start` as a user
// gets it (default sizes, journal on), and one M line per row run by a fresh
// `kovra -x '<line>'`, the two concurrent rows as 3 and 4 such processes at once. Every
// row runs `runs` times (default 3), the rows interleaved round by round; a row's time is
// the median of its wall times less the median of an empty run (`S x=1`), which is the
// process-start figure. Prints operations per second and microseconds per operation,
// the idle instance's processor use, and one line per goal this program can see, met or
// missed. The instance and its folder are removed at the end.
//   kovra_bench_workloads [runs]
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>
#include <vector>

#include "bench/bench_engines.h"
#include "bench/bench_service.h"
#include "platform/clock.h"
#include "platform/process.h"
#include "tests/support/process_state.h"

namespace kovra::bench {
namespace {

// Bounds that only a hang comes near, also on a loaded machine.
constexpr int64_t kRowLimitMs = 900000;
constexpr int64_t kIdleMs = 5000;

enum class GoalKind { none, rate_at_least, seconds_under };

struct Goal {
  GoalKind kind = GoalKind::none;
  double figure = 0;
  const char* text = "";
};

struct Row {
  const char* name;
  std::string shown;               // the line(s) as printed
  std::vector<std::string> lines;  // one process per line, all started at once
  long operations;                 // the loop counts of all processes together
  Goal goal;
};

std::vector<std::string> copies(int n, const std::string& line) { return std::vector<std::string>(size_t(n), line); }

std::vector<std::string> own_globals(int n, long count) {
  std::vector<std::string> lines;
  for (int k = 1; k <= n; ++k)
    lines.push_back("F i=1:1:" + std::to_string(count) + " S ^W" + std::to_string(k) + "(i)=i");
  return lines;
}

const std::string kEmptyLine = "S x=1";
// Run untimed at the end of every round, so that each round finds the same globals.
const std::string kCleanUpLine = "K ^C,^CNT,^W1,^W2,^W3,^W4,^W5";

std::vector<Row> workload_rows() {
  const std::string order = "S k=\"\",n=0 F  S k=$O(^B(k)) Q:k=\"\"  S n=n+1";
  const std::string string_keys = "K ^S F i=1:1:300000 S ^S(\"key\"_i,\"x\")=\"              \"_i";
  const std::string strings = "F i=1:1:1000000 S x=\"a^b^c^\"_i,s=i_\"a^b\"";
  return {
      {"global SET", "K ^B F i=1:1:1000000 S ^B(i)=i", {"K ^B F i=1:1:1000000 S ^B(i)=i"}, 1000000,
       {GoalKind::rate_at_least, 2e6, "sequential global SET >= 2 000 000/s"}},
      {"global GET", "S s=0 F i=1:1:1000000 S s=s+^B(i)", {"S s=0 F i=1:1:1000000 S s=s+^B(i)"}, 1000000,
       {GoalKind::rate_at_least, 4e6, "global GET >= 4 000 000/s"}},
      {"$ORDER", order, {order}, 1000000, {GoalKind::rate_at_least, 6e6, "$ORDER steps >= 6 000 000/s"}},
      {"string-key SET", string_keys, {string_keys}, 300000,
       {GoalKind::rate_at_least, 1e6, "string-key SET >= 1 000 000/s"}},
      {"string SETs", strings, {strings}, 1000000, {}},
      {"arithmetic FOR", "S s=0 F i=1:1:5000000 S s=s+(i#7*2)", {"S s=0 F i=1:1:5000000 S s=s+(i#7*2)"}, 5000000,
       {GoalKind::rate_at_least, 2e7, "arithmetic FOR >= 20 000 000 iterations/s"}},
      {"local array SET", "K a F i=1:1:1000000 S a(i#1000,i)=i", {"K a F i=1:1:1000000 S a(i#1000,i)=i"}, 1000000,
       {GoalKind::rate_at_least, 3e6, "local array SET >= 3 000 000/s"}},
      {"KILL ^B,^S", "K ^B,^S (1 300 000 nodes)", {"K ^B,^S"}, 1300000,
       {GoalKind::seconds_under, 0.1, "KILL of 1 000 000 nodes (here 1 300 000) < 0.1 s"}},
      {"3 writers, one global", "3 x F i=1:1:300000 S ^C($J,i)=i", copies(3, "F i=1:1:300000 S ^C($J,i)=i"), 900000,
       {}},
      {"4 x $INCREMENT, one node", "4 x F i=1:1:200000 I $I(^CNT)", copies(4, "F i=1:1:200000 I $I(^CNT)"), 800000,
       {}},
      {"1 writer, own global", "F i=1:1:300000 S ^W5(i)=i", {"F i=1:1:300000 S ^W5(i)=i"}, 300000, {}},
      {"4 writers, own globals", "4 x F i=1:1:300000 S ^Wk(i)=i, k = 1..4", own_globals(4, 300000), 1200000, {}},
  };
}
// The rows the scaling goal compares.
constexpr size_t kOneWriterRow = 10;
constexpr size_t kFourWritersRow = 11;

// Runs the lines as processes started at once; the wall time in nanoseconds, or -1.
int64_t run_at_once(const BenchService& service, const std::vector<std::string>& lines) {
  return bench_engines_run(service, lines, {}, kRowLimitMs, "workloads");
}

double median_seconds(const std::vector<int64_t>& ns) {
  return bench_median(std::vector<double>(ns.begin(), ns.end())) / 1e9;
}

// The idle instance's processor time over kIdleMs, as a percentage of one CPU; -1
// when no process of it is running.
double idle_cpu_percent(const BenchService& service) {
  const std::vector<pid_t> pids = bench_service_processes(service);
  if (pids.empty()) return -1;
  std::vector<long> before;
  for (const pid_t pid : pids) before.push_back(test::stat_cpu_ticks(test::process_stat(pid)));
  const int64_t start = platform_monotonic_ns();
  platform_sleep_ms(kIdleMs);
  long ticks = 0;
  std::string names;
  for (size_t k = 0; k < pids.size(); ++k) {
    ticks += std::max(0L, test::stat_cpu_ticks(test::process_stat(pids[k])) - before[k]);
    names += (names.empty() ? "" : ", ") + platform_process_name(pids[k]);
  }
  const double seconds = double(platform_monotonic_ns() - start) / 1e9;
  const double percent = 100.0 * double(ticks) / double(sysconf(_SC_CLK_TCK)) / seconds;
  std::printf("workloads: idle instance (%s): %.2f %% of one CPU over %.1f s\n", names.c_str(), percent, seconds);
  std::fflush(stdout);
  return percent;
}

void print_goal(const char* goal, bool met, const std::string& figure) {
  std::printf("goal: %-52s %-22s %s\n", goal, figure.c_str(), met ? "met" : "missed");
}

std::string format(const char* pattern, double value) {
  char text[64];
  std::snprintf(text, sizeof text, pattern, value);
  return text;
}

int bench(const BenchService& service, int runs) {
  if (run_at_once(service, {kEmptyLine}) < 0) return 1;  // the instance serves engines
  const double idle = idle_cpu_percent(service);

  const std::vector<Row> rows = workload_rows();
  std::vector<int64_t> empty;
  std::vector<std::vector<int64_t>> walls(rows.size());
  for (int round = 1; round <= runs; ++round) {
    const int64_t round_start = platform_monotonic_ns();
    const int64_t e = run_at_once(service, {kEmptyLine});
    if (e < 0) return 1;
    empty.push_back(e);
    for (size_t r = 0; r < rows.size(); ++r) {
      const int64_t ns = run_at_once(service, rows[r].lines);
      if (ns < 0) return 1;
      walls[r].push_back(ns);
    }
    if (run_at_once(service, {kCleanUpLine}) < 0) return 1;
    std::fprintf(stderr, "workloads: round %d of %d done in %.1f s\n", round, runs,
                 double(platform_monotonic_ns() - round_start) / 1e9);
  }

  const double start_s = median_seconds(empty);
  std::printf("workloads: instance %s, default sizes, journal on; medians of %d runs\n", service.instance.c_str(),
              runs);
  std::printf("workloads: %-26s %14s %12s %10s  %s\n", "row", "ops/s", "us/op", "seconds", "line");
  std::printf("workloads: %-26s %14s %12s %10.3f  %s (not subtracted)\n", "process start to exit", "", "", start_s,
              kEmptyLine.c_str());
  std::vector<double> rates(rows.size(), 0);
  std::vector<double> seconds(rows.size(), 0);
  for (size_t r = 0; r < rows.size(); ++r) {
    const double wall = median_seconds(walls[r]);
    seconds[r] = wall - start_s;
    if (seconds[r] > 0) {
      rates[r] = double(rows[r].operations) / seconds[r];
      std::printf("workloads: %-26s %12.0f/s %12.3f %10.3f  %s\n", rows[r].name, rates[r],
                  seconds[r] * 1e6 / double(rows[r].operations), seconds[r], rows[r].shown.c_str());
    } else {
      std::printf("workloads: %-26s %14s %12s %10.3f  %s (wall %.3f s: within the start time)\n", rows[r].name, "-",
                  "-", seconds[r], rows[r].shown.c_str(), wall);
    }
  }
  std::fflush(stdout);

  print_goal("engine start to exit (S x=1) < 20 ms", start_s < 0.020, format("%.1f ms", start_s * 1e3));
  print_goal("idle instance < 1 % of one CPU", idle >= 0 && idle < 1.0, format("%.2f %%", idle));
  for (size_t r = 0; r < rows.size(); ++r) {
    const Goal& g = rows[r].goal;
    const bool measured = seconds[r] > 0;
    if (g.kind == GoalKind::rate_at_least)
      print_goal(g.text, measured && rates[r] >= g.figure, measured ? format("%.0f/s", rates[r]) : "not measured");
    else if (g.kind == GoalKind::seconds_under)
      print_goal(g.text, seconds[r] < g.figure, format("%.3f s", seconds[r]));
  }
  const double one = rates[kOneWriterRow], four = rates[kFourWritersRow];
  const bool scaled = one > 0 && four > 0;
  print_goal("4 writers on own globals >= 3 x one writer", scaled && four >= 3 * one,
             scaled ? format("%.2f x", four / one) : "not measured");
  return 0;
}

}  // namespace
}  // namespace kovra::bench

int main(int argc, char** argv) {
  using namespace kovra::bench;
  const int runs = argc > 1 ? std::atoi(argv[1]) : 3;
  if (runs < 1 || argc > 2) {
    std::fprintf(stderr, "usage: kovra_bench_workloads [runs, at least 1]\n");
    return 2;
  }
  return bench_service_run("workloads", nullptr, [&](const BenchService& service) { return bench(service, runs); });
}
