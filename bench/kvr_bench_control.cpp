// Control flow through the interpreter: a FOR loop of ten million passes run as one
// direct-mode line (lines per second: every pass ends a line), and a million DO calls of a
// label with one parameter from a routine compiled in memory (calls per second). Needs
// the process's local-variable area, so it makes a private instance like a test process.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench/bench_instance.h"
#include "bench/bench_run_line.h"
#include "engine/compiler/rt_compile_object.h"
#include "engine/runtime/interp/rt_compile_routine.h"
#include "engine/runtime/interp/kvr_routine_loader.h"
#include "engine/core/rt_error.h"
#include "engine/core/rt_reftext.h"
#include "engine/runtime/interp/rt_frame.h"
#include "engine/storage/shared/db_dynmem.h"
#include "engine/storage/shared/db_name_context.h"
#include "engine/runtime/session/rt_install_upcalls.h"
#include "tests/support/memory_routine_store.h"

namespace kovra {
namespace {

void report(const char* what, const char* unit, long count, int64_t ns) {
  const double seconds = double(ns) / 1e9;
  std::printf("%-36s %10ld %-5s %8.3f s %12.0f %s/s\n", what, count, unit, seconds, double(count) / seconds, unit);
}

int bench(long passes, long calls) {
  dynmem_local_area_open();
  report("F I=1:1:n S X=X+I", "lines", passes, bench_run_line("S X=0 F I=1:1:" + std::to_string(passes) + " S X=X+I"));

  const std::vector<std::string> lines = {"BENCH F I=1:1:" + std::to_string(calls) + " D L(I)", " Q", "L(A) Q"};
  std::vector<uint8_t> object;
  if (rt_compile_object("BENCH", lines, object, rt_compile_print_error) != 0) {
    std::fprintf(stderr, "the routine did not compile\n");
    return 1;
  }
  const ProcessContext& context = rt_name_utils_context();
  kvr_routine_store_install(&test::memory_routine_store());
  test::memory_routine_store().put(std::string(context.namespace_name, context.namespace_length), "BENCH", object);
  report("D L(I) from a FOR in the routine", "calls", calls, bench_run_line("D ^BENCH"));
  return 0;
}

}  // namespace
}  // namespace kovra

int main(int argc, char** argv) {
  using namespace kovra;
  rt_install_upcalls();
  const long passes = argc > 1 ? std::atol(argv[1]) : 10000000;
  const long calls = argc > 2 ? std::atol(argv[2]) : 1000000;
  return bench_in_private_instance([&] { return bench(passes, calls); });
}
