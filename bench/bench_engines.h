// Engines of a benchmark's installation: M lines each run by a fresh `kovra -x '<line>'`,
// started at once and waited for; and the processor time of processes that run.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

#include "bench/bench_service.h"

namespace kovra::bench {

// Runs the lines as processes of `service` started at once, process k pinned to
// `cpus[k % size]` (none when `cpus` is empty). Returns the wall time from the first
// start to the last end in nanoseconds, or -1 when one failed or ran longer than
// `limit_ms` (said on standard error with what the process printed, after `name`).
int64_t bench_engines_run(const BenchService& service, const std::vector<std::string>& lines,
                          const std::vector<int>& cpus, int64_t limit_ms, const char* name);

// The median of the figures (the mean of the middle two of an even count); 0 of none.
double bench_median(std::vector<double> figures);

// Processor time the processes have spent, every thread of each, in nanoseconds (a
// process already gone counts nothing).
int64_t bench_processes_cpu_ns(const std::vector<pid_t>& pids);

}  // namespace kovra::bench
