// Processor readings that only the benchmarks take, straight from the system.
#pragma once

#include <sched.h>
#include <sys/resource.h>

#include <cstdint>
#include <vector>

namespace kovra::test {

// The processors this thread may run on, in ascending order.
inline std::vector<int> allowed_cpus() {
  cpu_set_t set;
  std::vector<int> cpus;
  if (::sched_getaffinity(0, sizeof set, &set) != 0) return cpus;
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
    if (CPU_ISSET(cpu, &set)) cpus.push_back(cpu);
  return cpus;
}

// Processor time (user and system) of this process's children that have been reaped.
inline int64_t reaped_children_cpu_ns() {
  rusage usage{};
  ::getrusage(RUSAGE_CHILDREN, &usage);
  const auto ns = [](const timeval& t) { return int64_t(t.tv_sec) * 1000000000 + int64_t(t.tv_usec) * 1000; };
  return ns(usage.ru_utime) + ns(usage.ru_stime);
}

}  // namespace kovra::test
