// The interpreter's rows of the performance table, each a direct-mode line run once in
// process (its compile left out): a string-building loop, an arithmetic FOR loop and
// local array SETs. Prints passes per second and nanoseconds per pass, by the wall clock
// and by the processor time the process used (which other work on a loaded machine
// changes less). Needs the process's local-variable area, so it makes a private instance
// like a test process.
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>

#include "bench/bench_instance.h"
#include "bench/bench_run_line.h"
#include "engine/storage/shared/db_dynmem.h"
#include "engine/runtime/session/rt_install_upcalls.h"

namespace kovra {
namespace {

void report(const std::string& line, long passes, int64_t ns, double cpu_seconds) {
  const double seconds = double(ns) / 1e9;
  std::printf("%-52s %8.3f s %12.0f passes/s %8.1f ns/pass %8.1f cpu ns/pass\n", line.c_str(), seconds,
              double(passes) / seconds, double(ns) / double(passes), cpu_seconds * 1e9 / double(passes));
}

// Runs the row unless a filter is given that its loop's text does not contain.
void run(const char* filter, const std::string& before, const std::string& loop, long passes) {
  if (filter != nullptr && loop.find(filter) == std::string::npos) return;
  const std::string line = before + "F i=1:1:" + std::to_string(passes) + " " + loop;
  const std::clock_t cpu = std::clock();
  const int64_t ns = bench_run_line(line);
  report(line, passes, ns, double(std::clock() - cpu) / CLOCKS_PER_SEC);
}

int bench(long scale, const char* filter) {
  dynmem_local_area_open();
  run(filter, "", "S x=\"a^b^c^\"_i,s=i_\"a^b\"", scale);
  run(filter, "S s=0 ", "S s=s+(i#7*2)", 5 * scale);
  run(filter, "K a ", "S a(i#1000,i)=i", scale);
  return 0;
}

}  // namespace
}  // namespace kovra

int main(int argc, char** argv) {
  using namespace kovra;
  rt_install_upcalls();
  const long scale = argc > 1 ? std::atol(argv[1]) : 1000000;
  const char* filter = argc > 2 ? argv[2] : nullptr;
  return bench_in_private_instance([&] { return bench(scale, filter); });
}
