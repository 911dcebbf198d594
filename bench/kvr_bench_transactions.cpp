// Durable transactions against an instance held by another process with the real journal
// and write daemons, all on the file system of the installation folder: the median
// fdatasync of a small append to a file there (what one commit cannot be faster than) and
// of a small write in place over zeros, and the median latency of a transaction of three
// SETs in one engine, taken in turns; then engines
// running `F i=1:1:n TS  S ^T($J,i)=i TC` each, one, four and eight at once, in turns. Every
// outermost TCOMMIT waits until the journal file is durable up to its commit record, so
// this measures durable commits; concurrent commits share one sync. KOVRA_BENCH_PROGRAMS,
// when set, names a folder whose kovra, kovrajd, kovrawd and kovraed run instead of the
// build's (the programs of an earlier build, for a figure before a change).
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "engine/storage/shared/db_event.h"
#include "engine/storage/shared/db_instance_create.h"
#include "engine/storage/shared/db_server_block.h"
#include "engine/storage/files/db_write_flush.h"
#include "platform/clock.h"
#include "platform/file_io.h"
#include "platform/process.h"
#include "tests/support/instance_holder.h"
#include "tests/support/probe_runner.h"
#include "tests/support/test_installation.h"
#include "tests/support/test_storage_instance.h"
#include "engine/runtime/session/rt_install_upcalls.h"

namespace kovra {
namespace {

// The sync probes and the one-process transactions are taken in this many turns.
constexpr int kRounds = 5;
// The runs of one, four and eight engines in this many, each run of the full count.
constexpr int kRunRounds = 3;

// The program `name` of KOVRA_BENCH_PROGRAMS when that is set, else `built`.
std::string program(const char* name, const char* built) {
  const char* folder = std::getenv("KOVRA_BENCH_PROGRAMS");
  return folder && *folder ? std::string(folder) + "/" + name : std::string(built);
}

std::string engine_path() { return program("kovra", KOVRA_ENGINE_PATH); }

pid_t start_engine(long count) {
  SpawnRequest request;
  request.program = engine_path();
  request.args = {"-x", "F i=1:1:" + std::to_string(count) + " TS  S ^T($J,i)=i TC"};
  std::string error;
  const pid_t pid = platform_spawn(request, error);
  if (pid < 0) std::fprintf(stderr, "kovra not started: %s\n", error.c_str());
  return pid;
}

// Runs `engines` engines of `count` transactions each, their transactions per second in
// `rate`; false when one fails.
bool run(int engines, long count, double& rate) {
  const uint32_t flushes_before = db_write_flush_counters().done;
  const int64_t start = platform_monotonic_ns();
  std::vector<pid_t> pids;
  for (int i = 0; i < engines; ++i) pids.push_back(start_engine(count));
  bool ok = true;
  for (const pid_t pid : pids) {
    if (pid <= 0) {
      ok = false;
      continue;
    }
    const ChildExit exit = platform_wait_child(pid, -1);
    if (!exit.success()) {
      // A failed engine ends the run: say how, since its error went to its own output.
      std::fprintf(stderr, "engine %d of %d ended by %s %d\n", int(&pid - pids.data()) + 1, engines,
                   exit.signaled ? "signal" : "exit code", exit.code);
      ok = false;
    }
  }
  const double seconds = double(platform_monotonic_ns() - start) / 1e9;
  const long total = long(engines) * count;
  rate = double(total) / seconds;
  std::printf("transactions: %d process%s %10.0f/s  (%ld transactions, %u write flushes, %.3f s)\n", engines,
              engines == 1 ? " " : "es", rate, total, db_write_flush_counters().done - flushes_before, seconds);
  std::fflush(stdout);
  return ok;
}

double median(std::vector<double> samples) {
  if (samples.empty()) return 0;
  std::sort(samples.begin(), samples.end());
  return samples[samples.size() / 2];
}

// Times in microseconds of `samples` 64-byte writes to a file in `folder`, each followed
// by its fdatasync: appends that grow the file, or with `in_place` writes over zeros
// written and synced first (what a journal file written ahead would see). None when the
// file cannot be made or written.
void sync_latencies_us(const std::string& folder, int samples, bool in_place, std::vector<double>& times) {
  const std::string path = folder + "sync-probe";
  int error = 0;
  const int fd = platform_file_create(path, error);
  if (fd < 0) return;
  const char bytes[64] = {};
  const std::vector<char> zeros(size_t(samples) * sizeof bytes);
  if (!in_place || (platform_file_write_at(fd, 0, zeros.data(), zeros.size(), error) && platform_file_sync(fd, error))) {
    for (int k = 0; k < samples; ++k) {
      const int64_t start = platform_monotonic_ns();
      if (!platform_file_write_at(fd, uint64_t(k) * sizeof bytes, bytes, sizeof bytes, error) ||
          !platform_file_sync(fd, error))
        break;
      times.push_back(double(platform_monotonic_ns() - start) / 1e3);
    }
  }
  platform_file_close(fd);
  platform_file_remove(path, error);
}

// Latencies in microseconds of `count` transactions of three SETs, each timed by the
// engine itself from before its TSTART to after its TCOMMIT; false when it fails.
bool transaction_latencies_us(long count, std::vector<double>& times) {
  const std::string line = "F i=1:1:" + std::to_string(count) +
                           " S t=$ZH TS  S ^A($J,i)=i,^B($J,i)=i,^C($J,i)=i TC  W $ZH-t*1E6\\1,!";
  const test::ProbeResult r = test::run_program(engine_path(), {"-x", line}, 600000);
  if (!r.exit.success()) {
    std::fprintf(stderr, "the three-SET transactions failed: %s\n", r.err.c_str());
    return false;
  }
  for (size_t at = 0, end; (end = r.out.find('\n', at)) != std::string::npos; at = end + 1)
    times.push_back(std::atof(r.out.substr(at, end - at).c_str()));
  return true;
}

int bench(long count) {
  const test::TestInstallation& home = test::test_installation();
  test::write_home_file("kovra.ini", "[Server]\r\nInstallName=" + home.instance +
                                         "\r\nSpinTimeout=1\r\n[Process]\r\nNamespace=USER\r\n");
  test::StorageOptions options;
  options.pages = 1024;
  const test::InstanceHolder holder(options);
  const test::AttachedInstance attached;
  if (!attached.ok()) return 1;
  db_instance_set_start_phase(start_phase_running);
  const pid_t jd = test::start_program(program("kovrajd", KOVRA_JD_PATH));
  const pid_t wd = test::start_program(program("kovrawd", KOVRA_WD_PATH));
  // Eight engines of a long run grow the database.
  const pid_t ed = test::start_program(program("kovraed", KOVRA_ED_PATH));
  while (std::atomic_ref<int32_t>(shm_server_block_held()->wd_replay_done).load() != 1) platform_sleep_ms(10);
  // Taken in turns, so that a load that comes and goes on a shared machine weighs on
  // the syncs and the transactions alike.
  std::vector<double> syncs, in_place_syncs, transactions;
  bool ok = true;
  for (int round = 0; round < kRounds && ok; ++round) {
    sync_latencies_us(home.home, 200 / kRounds, false, syncs);
    sync_latencies_us(home.home, 200 / kRounds, true, in_place_syncs);
    ok = transaction_latencies_us(std::max(count / kRounds, 1L), transactions);
  }
  const double sync_us = median(syncs), transaction_us = median(transactions);
  std::printf("fdatasync of a 64-byte append: median %8.1f us\n", sync_us);
  std::printf("fdatasync of a 64-byte write in place: median %8.1f us\n", median(in_place_syncs));
  std::printf("three-SET transaction, one process: median %8.1f us  (%.2f times the sync)\n", transaction_us,
              sync_us > 0 ? transaction_us / sync_us : 0.0);
  std::fflush(stdout);
  // One, four and eight engines taken in turns as well: the disk a shared machine lends
  // changes its pace from minute to minute, and a ratio of two runs far apart in time
  // measures that change more than the commits. Each round's eight against its own one.
  const int counts[3] = {1, 4, 8};
  std::vector<double> rates[3], ratios;
  ok = ok && transaction_us > 0;
  for (int round = 0; round < kRunRounds && ok; ++round) {
    double rate[3] = {};
    for (int k = 0; k < 3 && ok; ++k) ok = run(counts[k], count, rate[k]);
    if (!ok) break;
    for (int k = 0; k < 3; ++k) rates[k].push_back(rate[k]);
    ratios.push_back(rate[2] / rate[0]);
  }
  if (ok) {
    std::printf("medians of %d rounds: 1 process %.0f/s, 4 processes %.0f/s, 8 processes %.0f/s\n", kRunRounds,
                median(rates[0]), median(rates[1]), median(rates[2]));
    std::printf("eight processes: %.2f times one process (the median of the rounds' ratios)\n", median(ratios));
  }
  test::stop_program(ed, ev_ed_stop, 10000);
  test::stop_program(wd, ev_wd_stop, 10000);
  test::stop_program(jd, ev_jd_exit, 10000);
  return ok ? 0 : 1;
}

}  // namespace
}  // namespace kovra

int main(int argc, char** argv) {
  kovra::rt_install_upcalls();
  const long count = argc > 1 ? std::atol(argv[1]) : 500;
  int rc = 1;
  try {
    rc = kovra::bench(count);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
  }
  kovra::test::test_installation_remove();
  return rc;
}
