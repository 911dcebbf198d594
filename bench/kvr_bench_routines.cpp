// Calls into stored routines: a routine compiled from ^ROUTINE into ^rOBJ runs a FOR
// loop that DOes another stored routine n times, so that every call loads the callee
// and every return loads the caller again through the shared routine cache (each time
// the cached copy is found unchanged and nothing is copied). Prints calls per second.
// Runs a private storage instance, as a test process does.
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <string>
#include <vector>

#include "bench/bench_installation.h"
#include "bench/bench_run_line.h"
#include "engine/runtime/interp/rt_compile_routine.h"
#include "engine/runtime/vars/kvr_global.h"
#include "engine/runtime/vars/kvr_global_ref.h"
#include "engine/runtime/interp/kvr_routine_cache_store.h"
#include "engine/runtime/interp/kvr_runtime.h"
#include "engine/core/rt_error.h"
#include "engine/runtime/interp/rt_frame.h"
#include "engine/storage/shared/db_dynmem.h"
#include "platform/clock.h"
#include "tests/support/test_installation.h"
#include "tests/support/test_storage_instance.h"
#include "tests/support/value_helpers.h"
#include "engine/runtime/session/rt_install_upcalls.h"

namespace kovra {
namespace {

void store_source(const std::string& name, const std::vector<std::string>& lines) {
  const StringStackMark mark;
  const Value* routine = rt_var_push_bytes(name.size(), name.data());
  for (std::size_t n = 0; n < lines.size(); ++n)
    kvr_global_set(kvr_global_ref(nullptr, "ROUTINE", {routine, rt_var_push_int(int32_t(n + 1))}),
                   rt_var_push_bytes(lines[n].size(), lines[n].data()));
}

bool compiled(const std::string& name) {
  const StringStackMark mark;
  return rt_compile_routine(rt_var_push_bytes(name.size(), name.data())) == 0;
}

int bench(long calls) {
  dynmem_local_area_open();
  test::set_current_namespace("USER");
  kvr_routine_store_install(&kvr_routine_cache_store());
  store_source("BCALLER", {"BCALLER F I=1:1:" + std::to_string(calls) + " D ^BCALLEE", " Q"});
  store_source("BCALLEE", {"BCALLEE Q"});
  if (!compiled("BCALLER") || !compiled("BCALLEE")) {
    std::fprintf(stderr, "the routines did not compile\n");
    return 1;
  }
  const double seconds = double(bench_run_line("D ^BCALLER")) / 1e9;
  std::printf("%-36s %10ld calls %8.3f s %12.0f calls/s\n", "D ^BCALLEE from a stored routine", calls, seconds,
              double(calls) / seconds);
  return 0;
}

}  // namespace
}  // namespace kovra

int main(int argc, char** argv) {
  using namespace kovra;
  rt_install_upcalls();
  const long calls = argc > 1 ? std::atol(argv[1]) : 1000000;
  if (calls < 1) {
    std::fprintf(stderr, "usage: kovra_bench_routines [calls, at least 1]\n");
    return 2;
  }
  return bench_in_installation(kBenchLocalArea, [&] {
    test::StorageOptions options;
    options.databases = {{"USER"}, {"%SYS"}};
    options.pages = 256;
    const test::TestStorageInstance instance(options);
    const test::FakeExpandDaemon expand;
    return bench(calls);
  });
}
