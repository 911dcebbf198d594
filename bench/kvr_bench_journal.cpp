// The journal append under concurrent writers: 1 and then 4 processes (forked from the
// bench, each attached to the instance as an engine) append the record a SET of a new
// integer node writes, ^Wk(i)=i through the data-record writer from a reference made
// ahead, as fast as they can, while the build's journal daemon drains the buffer into
// the journal file in a process of its own. The appenders start together at a gate and
// the wall time runs from the gate to the last appender's end. With `work`, each
// appender first does that many steps of arithmetic of its own before each record, as
// the rest of a SET would (about a nanosecond each). Prints appends per second for one
// appender and for each further count given (default 4), the median of `runs` rounds,
// and each count's ratio to one appender.
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench/bench_installation.h"
#include "bench/bench_journal_daemon.h"
#include "engine/core/rt_error.h"
#include "engine/core/rt_var.h"
#include "engine/runtime/session/rt_install_upcalls.h"
#include "engine/storage/journal/db_journal.h"
#include "engine/storage/shared/db_instance_create.h"
#include "engine/storage/shared/db_mutex.h"
#include "engine/storage/shared/db_name_context.h"
#include "engine/storage/shared/db_process_context.h"
#include "platform/clock.h"
#include "tests/support/instance_holder.h"
#include "tests/support/journal_writes.h"
#include "tests/support/test_installation.h"
#include "tests/support/test_storage_instance.h"

namespace kovra {
namespace {

// One appender's life after the fork: waits at the gate (the read end of a pipe whose
// write end the bench closes), appends `count` records of ^W<k>(i)=i and exits; a wait
// for room or for the mutex counts as part of the append. Never returns.
[[noreturn]] void append_records(int gate, int k, long count, long work) {
  char byte;
  const bool opened = read(gate, &byte, 1) == 0;
  int code = opened ? 0 : 1;
  try {
    rt_name_utils_context().journal_on = 1;
    const std::string name = "W" + std::to_string(k);
    alignas(8) unsigned char record[sizeof(RefRecord)] = {};
    RefRecord& ref = *reinterpret_cast<RefRecord*>(record);
    ref.header = uint16_t(vk_ref);
    ref.ref_kind = rk_global;
    ref.count = 1;
    uint64_t mixed = uint64_t(k);
    for (long i = 1; opened && i <= count; ++i) {
      for (long step = 0; step < work; ++step) mixed = mixed * 6364136223846793005ull + 1442695040888963407ull;
      const StringStackMark mark;
      ref.nspace = rt_var_push_cstr("USER");
      ref.name = rt_var_push_bytes(name.size(), name.data());
      ref.subscripts[0] = rt_var_push_int(int32_t(i));
      db_journal_write_set_new(test::journal_reference(ref), ref.subscripts[0]);
    }
    if (mixed == 0) std::printf("-\n");  // keeps the work
    mutex_table_close();
  } catch (...) {
    code = 2;
  }
  std::fflush(nullptr);
  _exit(code);
}

// Appends per second of `appenders` processes with `count` records each.
double run_round(int appenders, long count, long work) {
  int gate[2];
  if (pipe(gate) != 0) throw std::runtime_error("no pipe for the gate");
  std::fflush(nullptr);
  std::vector<pid_t> children;
  for (int k = 1; k <= appenders; ++k) {
    const pid_t pid = fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    if (pid == 0) {
      close(gate[1]);
      append_records(gate[0], k, count, work);
    }
    children.push_back(pid);
  }
  close(gate[0]);
  const int64_t start = platform_monotonic_ns();
  close(gate[1]);
  bool failed = false;
  for (const pid_t pid : children) {
    int status = 0;
    failed |= waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0;
  }
  const int64_t ns = platform_monotonic_ns() - start;
  if (failed) throw std::runtime_error("an appender failed");
  return double(appenders) * double(count) / (double(ns) / 1e9);
}

double median(std::vector<double> figures) {
  std::sort(figures.begin(), figures.end());
  return figures[figures.size() / 2];
}

}  // namespace
}  // namespace kovra

int main(int argc, char** argv) {
  using namespace kovra;
  rt_install_upcalls();
  const long count = argc > 1 ? std::atol(argv[1]) : 2000000;
  const int runs = argc > 2 ? std::atoi(argv[2]) : 3;
  const long work = argc > 3 ? std::atol(argv[3]) : 0;
  std::vector<int> counts = {1};
  for (int i = 4; i < argc; ++i) counts.push_back(std::atoi(argv[i]));
  if (argc <= 4) counts.push_back(4);
  if (count < 1 || runs < 1 || work < 0 || *std::min_element(counts.begin(), counts.end()) < 1) {
    std::fprintf(stderr, "usage: kovra_bench_journal [records per appender] [runs] [work] [appenders ...]\n");
    return 2;
  }
  return bench_in_installation(nullptr, [&] {
    const test::InstanceHolder holder;
    const test::AttachedInstance attached;
    if (!attached.ok()) throw std::runtime_error("cannot attach to the instance");
    db_instance_set_start_phase(start_phase_running);
    const BenchJournalDaemon jd(KOVRA_JD_PATH);
    std::vector<std::vector<double>> figures(counts.size());
    for (int run = 0; run < runs; ++run)
      for (size_t i = 0; i < counts.size(); ++i) figures[i].push_back(run_round(counts[i], count, work));
    const double single = median(figures[0]);
    for (size_t i = 0; i < counts.size(); ++i) {
      const double rate = median(figures[i]);
      std::printf("journal: %d appender%s %12.0f appends/s  %.2fx one  (%ld records each, work %ld, median of %d)\n",
                  counts[i], counts[i] == 1 ? " " : "s", rate, rate / single, count, work, runs);
    }
    return 0;
  });
}
