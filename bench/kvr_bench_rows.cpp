// The speed table's rows as whole programs, for two sets of binaries: those of another
// build given by their folder ("before") and this build's ("after"). Each set gets a
// private instance started by `kvrsvc /start` with its own shipped settings (8 KB
// blocks, a 128 MB pool, the journal on); a second phase runs the rows that have one
// again with `Journal=0` for USER. Every row is one M line per process, each a fresh
// `kovra -x '<line>'` pinned to a processor of its own; its set-up lines run untimed
// before each timed run. Runs alternate between the sets (before, after, before...),
// medians of five (three for the long rows). Prints per row the time before and after
// and the speed-up, then one line per goal, met or missed. The instances and their
// folders are removed at the end.
//   kovra_bench_rows <before-folder> [--after=<folder>] [--rows=name,...] [--scale=N] [--runs=N]
//                    [--journal=on|off|both]
// --after takes the "after" binaries from a folder like the "before" one instead of this
// build, --rows picks rows by name (`--rows=list` prints the names), --scale divides
// every count by N for a quick run, --runs sets the number of runs of every row.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "bench/bench_engines.h"
#include "bench/bench_service.h"
#include "platform/clock.h"
#include "platform/process.h"
#include "tests/support/cpu_calls.h"

namespace kovra::bench {
namespace {

// A run's bound: only a hang comes near it, also on a loaded machine.
constexpr int64_t kRunLimitMs = 1800000;
// The start and stop of an instance (the stop writes out the pool).
constexpr int64_t kStartLimitMs = 180000;
constexpr int64_t kStopLimitMs = 600000;
// Process start: one run is this many engines one after another.
constexpr int kStartsPerRun = 20;
// The daemons' work after a build counts until their processor time has risen by less
// than kSettledNs per look of kSettleLookMs for kSettleQuietMs, longer than the timers
// of the write and journal daemons (a bound: kSettleLimitMs).
constexpr int64_t kSettledNs = 5000000;
constexpr int64_t kSettleLookMs = 250;
constexpr int64_t kSettleQuietMs = 3000;
constexpr int64_t kSettleLimitMs = 120000;

enum class Figure { wall, cpu };  // cpu: the engines' processor time and the instance's

struct Row {
  std::string name;                 // what --rows picks
  std::string shown;                // the M line as printed
  std::vector<std::string> once;    // untimed, once per instance, unless already run there
  std::vector<std::string> setup;   // untimed, before every timed run, one after another
  std::vector<std::string> lines;   // timed: one process each, started at once
  int repeat = 1;                   // the timed lines run this many times back to back
  bool long_row = false;            // three runs, not five
  bool with_off = true;             // also with the journal off
  Figure figure = Figure::wall;
  double goal_on = 0, goal_off = 0;  // speed-up goals (after over before); 0: none
};

// One set of binaries in one phase: its instance and what has run there.
struct Installation {
  std::string label;
  BenchServiceOptions options;
  BenchService service;
  bool started = false;
  std::set<std::string> lines_run;
  std::string built;        // the global of the last 10M-node build, for the random GET
  double bytes_per_node = 0;  // the data file's growth by the first build, in bytes
  // Each build's processor seconds of the engine and the journal daemon alone: the part
  // of the build's figure that the journal setting changes, without the other daemons'
  // and the service's, which move from run to run by more than the journal costs.
  std::vector<double> journal_side;
};

struct Options {
  std::string before_folder;
  std::string after_folder;    // empty: this build
  std::set<std::string> rows;  // empty: all
  long scale = 1;
  int runs = 0;                // 0: five, three for the long rows
  bool journal_on = true, journal_off = true;
};

// A count of the table divided by the scale.
std::string count(long n, const Options& o) { return std::to_string(std::max(1L, n / o.scale)); }

std::string replaced(std::string text, const std::string& what, const std::string& by) {
  for (size_t at = 0; (at = text.find(what, at)) != std::string::npos; at += by.size())
    text.replace(at, what.size(), by);
  return text;
}

// The line for writer j of `writers` on one global.
std::vector<std::string> writers_of_one_global(int writers, const Options& o) {
  std::vector<std::string> lines;
  for (int j = 1; j <= writers; ++j)
    lines.push_back("F i=1:1:" + count(300000, o) + " S ^WS(" + std::to_string(j) + ",i)=i");
  return lines;
}

// "{R}" in a line stands for the run's number, "{G}" for the last build's global.
std::vector<Row> table_rows(const Options& o) {
  const std::string load_b = "K ^B F i=1:1:" + count(1000000, o) + " S ^B(i)=i";
  const std::string load_s = "K ^S F i=1:1:" + count(300000, o) + " S ^S(\"key\"_i,\"x\")=$J(i,20)";
  const std::string load_r = "K ^R S x=12345 F i=1:1:" + count(1000000, o) + " S x=(x*69069+1)#4294967296,^R(x)=i";
  const std::string load_g = "K ^G F a=1:1:" + count(100, o) + " F b=1:1:100 F c=1:1:100 S ^G(a,b,c)=a*b+c";
  const std::string load_v =
      "K ^V S v=$J(\"\",1000) F i=1:1:" + count(200000, o) + " S ^V($TR($J(i,30),\" \",\"x\"))=v";
  const std::string load_s_spaces =
      "K ^S F i=1:1:" + count(300000, o) + " S ^S(\"key\"_i,\"x\")=\"              \"_i";
  const std::string order = "S k=\"\",n=0 F  S k=$O(^B(k)) Q:k=\"\"  S n=n+1";
  const std::string get = "S s=0 F i=1:1:" + count(1000000, o) + " S s=s+^B(i)";
  const std::string build = "F i=1:1:" + count(10000000, o) + " S ^Z{R}(i)=i_\"-abcdefghijklmnopqrst\"";
  const std::string random_get = "S x=12345,s=0 F j=1:1:" + count(1000000, o) +
                                 " S x=(x*69069+1)#4294967296,s=s+^{G}(x#" + count(10000000, o) + "+1)";
  const std::string incr = "F i=1:1:" + count(200000, o) + " I $I(^CNT)";
  const std::string concat = "F i=1:1:" + count(1000000, o) + " S x=\"a^b^c^\"_i,s=$P(x,\"^\",4)_$E(x,1,3)";
  const std::string strfun = "F i=1:1:" + count(1000000, o) +
                             " S x=\"alpha^beta^gamma^\"_i,a=$P(x,\"^\",3),b=$E(x,2,5),c=$L(x),d=$F(x,\"gam\"),"
                             "e=$TR(x,\"abg\",\"ABG\"),f=$J(i,12)";
  const std::string kill_1 = "K ^B,^S";
  const std::string kill_2 = "K ^R,^V,^G";
  const std::string lock = "F i=1:1:" + count(1000000, o) + " L +^LK(i) L -^LK(i)";
  std::vector<Row> rows;
  rows.reserve(32);  // room for every row: the references below stay valid
  // A row of the table: its name, the line as printed and the timed lines; the caller
  // sets the rest.
  const auto add = [&rows](const std::string& name, const std::string& shown, std::vector<std::string> lines) -> Row& {
    rows.push_back(Row{});
    rows.back().name = name;
    rows.back().shown = shown;
    rows.back().lines = std::move(lines);
    return rows.back();
  };
  Row& built = add("build", "10M-node build: " + build + " (the CPU of engine and instance)", {build});
  built.long_row = true;
  built.figure = Figure::cpu;
  Row& random = add("random-get", random_get + " over the build", {random_get});
  random.long_row = true;
  random.goal_on = 2;
  add("get", get, {get}).once = {load_b};
  add("set", load_b, {load_b});
  add("order", order, {order}).once = {load_b};
  add("string-key-set", load_s, {load_s});
  add("random-set", load_r, {load_r});
  add("three-subscripts", load_g, {load_g});
  add("values-1000", load_v, {load_v});
  add("lock", lock, {lock});
  for (Row& row : rows)
    if (row.name != "build" && row.name != "random-get") row.goal_on = 1.4;
  Row& increment = add("increment-1", incr, {incr});
  increment.setup = {"K ^CNT"};
  increment.goal_on = 2;
  Row& increments = add("increment-8", "8 x " + incr, std::vector<std::string>(8, incr));
  increments.setup = {"K ^CNT"};
  increments.goal_on = 2;
  Row& start = add("start", "S x=1 (per process)", {"S x=1"});
  start.repeat = kStartsPerRun;
  start.goal_on = 1.4;
  add("concat", concat, {concat}).goal_on = 2.5;
  add("string-functions", strfun, {strfun}).goal_on = 4.5;
  Row& kill_small = add("kill-1.3m", kill_1 + " after " + load_b + " and " + load_s_spaces, {kill_1});
  kill_small.setup = {load_b, load_s_spaces};
  Row& kill_large = add("kill-2.2m", kill_2 + " after the random-set, values-1000, three-subscripts loads", {kill_2});
  kill_large.setup = {load_r, load_v, load_g};
  kill_large.long_row = true;
  for (Row* kill : {&kill_small, &kill_large}) {
    kill->goal_on = 5;
    kill->goal_off = 10;
  }
  const std::string writer = "F i=1:1:" + count(300000, o) + " S ^WS(j,i)=i";
  Row& two = add("writers-2", "2 x " + writer + ", j = 1, 2", writers_of_one_global(2, o));
  two.setup = {"K ^WS"};
  two.goal_on = 2.5;
  Row& one = add("writers-1", "F i=1:1:" + count(300000, o) + " S ^WS(1,i)=i", writers_of_one_global(1, o));
  Row& eight = add("writers-8", "8 x " + writer + ", j = 1..8", writers_of_one_global(8, o));
  for (Row* writers : {&one, &eight}) {
    writers->setup = {"K ^WS"};
    writers->with_off = false;
  }
  return rows;
}

// Rows not of the table: figures of the instance.
const char* const kIdleRow = "idle";
const char* const kBytesRow = "bytes-per-node";
const char* const kJournalWorkRow = "journal-work";

bool picked(const Options& o, const std::string& name) { return o.rows.empty() || o.rows.count(name) > 0; }

int64_t data_file_size(const Installation& in) {
  std::error_code missing;
  const auto size = std::filesystem::file_size(in.service.home + "data/USER.kdb", missing);
  return missing ? 0 : int64_t(size);
}

// Runs untimed lines one after another; false when one failed.
bool run_untimed(Installation& in, const std::vector<std::string>& lines, const std::vector<int>& cpus) {
  for (const std::string& line : lines) {
    if (bench_engines_run(in.service, {line}, cpus, kRunLimitMs, in.label.c_str()) < 0) return false;
    in.lines_run.insert(line);
  }
  return true;
}

// The instance's processes' processor time once it has stopped rising (their work after
// the engine ended counts).
int64_t settled_cpu_ns(const std::vector<pid_t>& pids) {
  int64_t ns = bench_processes_cpu_ns(pids);
  const int64_t deadline = platform_monotonic_ms() + kSettleLimitMs;
  int64_t quiet_since = platform_monotonic_ms();
  while (platform_monotonic_ms() < deadline) {
    platform_sleep_ms(kSettleLookMs);
    const int64_t now = bench_processes_cpu_ns(pids);
    if (now - ns >= kSettledNs) quiet_since = platform_monotonic_ms();
    ns = now;
    if (platform_monotonic_ms() - quiet_since >= kSettleQuietMs) break;
  }
  return ns;
}

// One timed run of the row in the installation: seconds (wall, per repeat) or the
// processor seconds of engines and instance; -1 when a line failed.
double timed_run(const Row& row, Installation& in, int run, const std::vector<int>& cpus) {
  const auto expand = [&](const std::string& line) {
    return replaced(replaced(line, "{R}", std::to_string(run)), "{G}", in.built);
  };
  std::vector<std::string> setup, lines;
  for (const std::string& line : row.setup) setup.push_back(expand(line));
  for (const std::string& line : row.lines) lines.push_back(expand(line));
  if (!run_untimed(in, setup, cpus)) return -1;
  const std::vector<pid_t> instance = bench_service_processes(in.service);
  std::vector<pid_t> journal_daemon;
  for (const pid_t pid : instance)
    if (platform_process_name(pid) == "kovrajd") journal_daemon.push_back(pid);
  const int64_t instance_before = bench_processes_cpu_ns(instance);
  const int64_t journal_daemon_before = bench_processes_cpu_ns(journal_daemon);
  const int64_t engines_before = test::reaped_children_cpu_ns();
  const int64_t size_before = data_file_size(in);
  int64_t wall = 0;
  for (int k = 0; k < row.repeat; ++k) {
    const int64_t ns = bench_engines_run(in.service, lines, cpus, kRunLimitMs, in.label.c_str());
    if (ns < 0) return -1;
    wall += ns;
  }
  for (const std::string& line : lines) in.lines_run.insert(line);
  if (row.figure == Figure::wall) return double(wall) / 1e9 / row.repeat;
  const int64_t engines = test::reaped_children_cpu_ns() - engines_before;
  const int64_t instance_ns = settled_cpu_ns(instance) - instance_before;
  if (row.name == "build") {
    if (in.built.empty()) in.bytes_per_node = double(data_file_size(in) - size_before);
    in.built = "Z" + std::to_string(run);
    in.journal_side.push_back(double(engines + bench_processes_cpu_ns(journal_daemon) - journal_daemon_before) / 1e9);
  }
  return double(engines + instance_ns) / 1e9;
}

struct Figures {
  double before = 0, after = 0;  // medians; 0: not measured
};

void print_goal(const std::string& goal, bool measured, bool met, const std::string& figure) {
  std::printf("goal: %-62s %-14s %s\n", goal.c_str(), measured ? figure.c_str() : "not measured",
              measured ? (met ? "met" : "missed") : "-");
}

std::string format(const char* pattern, double value) {
  char text[64];
  std::snprintf(text, sizeof text, pattern, value);
  return text;
}

// The instances' processor use while no engine runs, measured side by side.
void measure_idle(std::vector<Installation>& sets, const Options& o, std::map<std::string, double>& idle) {
  const int64_t window_ms = std::max<int64_t>(3000, 20000 / o.scale);
  std::vector<std::vector<pid_t>> pids;
  std::vector<int64_t> before;
  for (Installation& in : sets) {
    pids.push_back(bench_service_processes(in.service));
    before.push_back(bench_processes_cpu_ns(pids.back()));
  }
  const int64_t start = platform_monotonic_ns();
  platform_sleep_ms(window_ms);
  const double seconds = double(platform_monotonic_ns() - start) / 1e9;
  for (size_t k = 0; k < sets.size(); ++k) {
    const double spent = double(bench_processes_cpu_ns(pids[k]) - before[k]) / 1e9;
    idle[sets[k].label] = 100.0 * spent / seconds;
    std::printf("rows: idle instance, %-6s %zu processes: %.3f %% of one CPU over %.1f s\n", sets[k].label.c_str(),
                pids[k].size(), idle[sets[k].label], seconds);
  }
  std::fflush(stdout);
}

struct Phase {
  bool journal = true;
  std::map<std::string, Figures> figures;  // by row name
  std::map<std::string, double> bytes_per_node, idle;  // by set label
  Figures journal_side;  // the build's engine and journal daemon, on less off (the "on" phase)
};

bool start_sets(std::vector<Installation>& sets) {
  for (Installation& in : sets) {
    try {
      bench_service_make(in.service, in.options);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "rows: %s: %s\n", in.label.c_str(), e.what());
      return false;
    }
    std::string failure;
    if (!bench_service_start(in.service, kStartLimitMs, failure)) {
      std::fprintf(stderr, "rows: the %s instance did not start: %s\n", in.label.c_str(), failure.c_str());
      return false;
    }
    in.started = true;
  }
  return true;
}

bool stop_sets(std::vector<Installation>& sets) {
  bool ok = true;
  for (Installation& in : sets) {
    std::string failure;
    if (in.started && !bench_service_stop(in.service, kStopLimitMs, failure)) {
      std::fprintf(stderr, "rows: %s: %s\n", in.label.c_str(), failure.c_str());
      ok = false;
    }
    bench_service_remove(in.service);
  }
  return ok;
}

Installation installation(const std::string& label, const std::string& folder, bool journal, const char* tag) {
  Installation in;
  in.label = label;
  in.options = {.programs_folder = folder, .user_journal = journal, .tag = tag};
  return in;
}

// The row's set-up once per installation, then its runs taken in turns over the
// installations; the median of each, or an empty list when a line failed.
std::vector<double> time_row(const Row& row, std::vector<Installation>& sets, const Options& o,
                             const std::vector<int>& cpus, const char* mode) {
  const std::vector<int> row_cpus(cpus.end() - std::min(cpus.size(), row.lines.size()), cpus.end());
  bool ok = true;
  for (Installation& in : sets) {
    std::vector<std::string> once;
    for (const std::string& line : row.once)
      if (!in.lines_run.count(line)) once.push_back(line);
    if (row.name == "random-get" && in.built.empty() && ok) ok = timed_run(table_rows(o).front(), in, 1, row_cpus) >= 0;
    ok = ok && run_untimed(in, once, row_cpus);
  }
  const int runs = o.runs > 0 ? o.runs : row.long_row ? 3 : 5;
  std::vector<std::vector<double>> times(sets.size());
  const int64_t row_start = platform_monotonic_ns();
  for (int run = 1; ok && run <= runs; ++run)
    for (size_t k = 0; ok && k < sets.size(); ++k) {
      const double t = timed_run(row, sets[k], run, row_cpus);
      ok = t >= 0;
      times[k].push_back(t);
    }
  if (!ok) return {};
  std::fprintf(stderr, "rows: %s, journal %s: %d runs in %.1f s\n", row.name.c_str(), mode, runs,
               double(platform_monotonic_ns() - row_start) / 1e9);
  std::vector<double> medians;
  for (const std::vector<double>& t : times) medians.push_back(bench_median(t));
  return medians;
}

void print_row(const char* mode, const Row& row, const Figures& f) {
  std::printf("rows: %-3s %-17s %9.3f s %9.3f s %7.2fx  %s\n", mode, row.name.c_str(), f.before, f.after,
              f.after > 0 ? f.before / f.after : 0, row.shown.c_str());
  std::fflush(stdout);
}

bool build_needed(const Options& o) { return picked(o, "build") || picked(o, kJournalWorkRow) || picked(o, kBytesRow); }

// The 10M-node build with the journal on and off in one round of four instances, so that
// the journal's own work (on less off) compares runs taken side by side.
bool run_builds(std::vector<Phase>& phases, const Options& o, const std::vector<int>& cpus) {
  std::vector<Installation> sets = {installation("before", o.before_folder, true, "bn"),
                                    installation("after", o.after_folder, true, "an"),
                                    installation("before", o.before_folder, false, "bf"),
                                    installation("after", o.after_folder, false, "af")};
  bool ok = start_sets(sets);
  std::printf("rows: the build, journal on and off side by side\n");
  const Row build = table_rows(o).front();
  const std::vector<double> medians = ok ? time_row(build, sets, o, cpus, "on and off") : std::vector<double>{};
  ok = ok && !medians.empty();
  for (size_t k = 0; ok && k < phases.size(); ++k) {
    const size_t first = phases[k].journal ? 0 : 2;
    Figures& f = phases[k].figures[build.name];
    f.before = medians[first];
    f.after = medians[first + 1];
    print_row(phases[k].journal ? "on" : "off", build, f);
  }
  for (size_t k = 0; ok && k < 2; ++k)
    phases.front().bytes_per_node[sets[k].label] = sets[k].bytes_per_node / double(std::stol(count(10000000, o)));
  if (ok) {
    std::vector<double> side;
    for (const Installation& in : sets) side.push_back(bench_median(in.journal_side));
    phases.front().journal_side = {side[0] - side[2], side[1] - side[3]};
  }
  return stop_sets(sets) && ok;
}

bool run_phase(Phase& phase, const Options& o, const std::vector<int>& cpus) {
  std::vector<Installation> sets = {installation("before", o.before_folder, phase.journal, "b"),
                                    installation("after", o.after_folder, phase.journal, "a")};
  bool ok = start_sets(sets);
  const char* mode = phase.journal ? "on" : "off";
  std::printf("rows: journal %s\n", mode);
  for (Installation& in : sets) ok = ok && run_untimed(in, {"S x=1"}, cpus);
  if (ok && phase.journal && picked(o, kIdleRow)) measure_idle(sets, o, phase.idle);
  for (const Row& row : table_rows(o)) {
    // The build has a round of its own.
    if (!ok || row.name == "build" || !picked(o, row.name) || (!phase.journal && !row.with_off)) continue;
    const std::vector<double> medians = time_row(row, sets, o, cpus, mode);
    ok = !medians.empty();
    if (!ok) break;
    Figures& f = phase.figures[row.name];
    f.before = medians[0];
    f.after = medians[1];
    print_row(mode, row, f);
  }
  return stop_sets(sets) && ok;
}

void print_results(const std::vector<Phase>& phases, const Options& o) {
  std::printf("\nrows: %-3s %-17s %11s %11s %8s\n", "jn", "row", "before", "after", "speed-up");
  for (const Phase& phase : phases)
    for (const auto& [name, f] : phase.figures)
      std::printf("rows: %-3s %-17s %9.3f s %9.3f s %7.2fx\n", phase.journal ? "on" : "off", name.c_str(), f.before,
                  f.after, f.after > 0 ? f.before / f.after : 0);
  for (const Phase& phase : phases) {
    for (const auto& [label, bytes] : phase.bytes_per_node)
      std::printf("rows: bytes per node of the build's global, %s: %.1f\n", label.c_str(), bytes);
  }
  std::printf("\n");
  for (const Row& row : table_rows(o))
    for (const Phase& phase : phases) {
      const double goal = phase.journal ? row.goal_on : row.goal_off;
      if (goal == 0 || !picked(o, row.name)) continue;
      const auto found = phase.figures.find(row.name);
      const bool measured = found != phase.figures.end() && found->second.after > 0;
      const double speed_up = measured ? found->second.before / found->second.after : 0;
      print_goal(row.name + ", journal " + (phase.journal ? "on" : "off") + ": speed-up >= " + format("%.1f", goal),
                 measured, speed_up >= goal, format("%.2fx", speed_up));
    }
  for (const Phase& phase : phases) {
    if (!phase.journal) continue;
    const auto one = phase.figures.find("writers-1"), eight = phase.figures.find("writers-8");
    const bool measured = one != phase.figures.end() && eight != phase.figures.end() && eight->second.after > 0;
    const double scaling = measured ? 8 * one->second.after / eight->second.after : 0;
    if (picked(o, "writers-1") || picked(o, "writers-8"))
      print_goal("8 writers on one global >= 4x one writer's throughput (after)", measured, scaling >= 4,
                 format("%.2fx", scaling));
    if (picked(o, kIdleRow)) {
      const auto idle = phase.idle.find("after");
      const bool measured_idle = idle != phase.idle.end();
      print_goal("idle instance < 0.2 % of one CPU (after)", measured_idle, measured_idle && idle->second < 0.2,
                 measured_idle ? format("%.3f %%", idle->second) : "");
    }
  }
  if (picked(o, kJournalWorkRow)) {
    const Figures* on = nullptr;
    const Figures* off = nullptr;
    for (const Phase& phase : phases) {
      const auto found = phase.figures.find("build");
      if (found != phase.figures.end()) (phase.journal ? on : off) = &found->second;
    }
    const bool measured = on != nullptr && off != nullptr && on->before > off->before;
    const double before = measured ? on->before - off->before : 0, after = measured ? on->after - off->after : 0;
    if (measured)
      std::printf("rows: the journal's own work (build CPU on - off): before %.2f s, after %.2f s\n", before, after);
    print_goal("the journal's own CPU of the build <= half of before's", measured, after <= before / 2,
               format("%.2fx", before > 0 ? after / before : 0));
    const Figures side = phases.front().journal_side;
    const bool side_measured = measured && side.before > 0;
    if (side_measured)
      std::printf("rows: the journal's own work (engine and journal daemon, on - off): before %.2f s, after %.2f s\n",
                  side.before, side.after);
    print_goal("the same, engine and journal daemon alone <= half of before's", side_measured,
               side.after <= side.before / 2, format("%.2fx", side.before > 0 ? side.after / side.before : 0));
  }
}

bool parse(int argc, char** argv, Options& o) {
  if (argc < 2) return false;
  o.before_folder = argv[1];
  for (int k = 2; k < argc; ++k) {
    const std::string arg = argv[k];
    if (arg.starts_with("--after=")) {
      o.after_folder = arg.substr(8);
    } else if (arg.starts_with("--rows=")) {
      std::istringstream names(arg.substr(7));
      for (std::string name; std::getline(names, name, ',');) o.rows.insert(name);
    } else if (arg.starts_with("--scale=")) {
      o.scale = std::atol(arg.c_str() + 8);
      if (o.scale < 1) return false;
    } else if (arg.starts_with("--runs=")) {
      o.runs = std::atoi(arg.c_str() + 7);
      if (o.runs < 1) return false;
    } else if (arg == "--journal=on" || arg == "--journal=off" || arg == "--journal=both") {
      o.journal_on = arg != "--journal=off";
      o.journal_off = arg != "--journal=on";
    } else {
      return false;
    }
  }
  return true;
}

void print_row_names(const Options& o) {
  for (const Row& row : table_rows(o)) std::printf("%-17s %s\n", row.name.c_str(), row.shown.c_str());
  std::printf("%-17s the service and daemons with no engine, %% of one CPU\n", kIdleRow);
  std::printf("%-17s the data file's growth by the first build, per node\n", kBytesRow);
  std::printf("%-17s the build's CPU with the journal on less off\n", kJournalWorkRow);
}

}  // namespace
}  // namespace kovra::bench

int main(int argc, char** argv) {
  using namespace kovra::bench;
  Options o;
  if (!parse(argc, argv, o)) {
    std::fprintf(stderr,
                 "usage: kovra_bench_rows <before-folder> [--after=<folder>] [--rows=name,...|--rows=list] "
                 "[--scale=N] [--runs=N] [--journal=on|off|both]\n");
    return 2;
  }
  if (o.rows.count("list")) {
    print_row_names(o);
    return 0;
  }
  const std::vector<int> cpus = kovra::test::allowed_cpus();
  std::printf("rows: before = %s, after = %s; processors %zu; scale 1/%ld\n", o.before_folder.c_str(),
              o.after_folder.empty() ? "this build" : o.after_folder.c_str(), cpus.size(), o.scale);
  std::vector<Phase> phases;
  if (o.journal_on) phases.emplace_back().journal = true;
  if (o.journal_off) phases.emplace_back().journal = false;
  bool ok = !build_needed(o) || run_builds(phases, o, cpus);
  for (size_t k = 0; ok && k < phases.size(); ++k) ok = run_phase(phases[k], o, cpus);
  print_results(phases, o);
  return ok ? 0 : 1;
}
