// The interpreter's rows of the performance table, each a direct-mode line run once in
// process (its compile left out): a string-building loop, two loops of string functions
// ($PIECE, $EXTRACT, $LENGTH, $FIND, $TRANSLATE, $JUSTIFY), an arithmetic FOR loop, local
// array SETs, and the $ORDER walk of a local array and of a global filled by an untimed
// line before it. Prints passes per second and nanoseconds per pass, by the wall clock
// and by the processor time the process used (which other work on a loaded machine
// changes less). Needs the process's local-variable area and global B-trees, so it makes
// a private storage instance like a test process. The timed run is `timed_line` alone,
// so that callgrind can count it by itself (--toggle-collect=*timed_line*).
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <exception>
#include <string>

#include "bench/bench_installation.h"
#include "bench/bench_run_line.h"
#include "engine/core/rt_error.h"
#include "engine/runtime/session/rt_install_upcalls.h"
#include "engine/storage/shared/db_dynmem.h"
#include "tests/support/test_installation.h"
#include "tests/support/test_storage_instance.h"
#include "tests/support/value_helpers.h"

namespace kovra {
namespace {

void report(const std::string& line, long passes, int64_t ns, double cpu_seconds) {
  const double seconds = double(ns) / 1e9;
  std::printf("%-52s %8.3f s %12.0f passes/s %8.1f ns/pass %8.1f cpu ns/pass\n", line.c_str(), seconds,
              double(passes) / seconds, double(ns) / double(passes), cpu_seconds * 1e9 / double(passes));
}

// The one timed run of a row, kept out of line for callgrind's toggle.
[[gnu::noipa]] int64_t timed_line(const std::string& line) { return bench_run_line(line); }

void timed(const std::string& line, long passes) {
  const std::clock_t cpu = std::clock();
  const int64_t ns = timed_line(line);
  report(line, passes, ns, double(std::clock() - cpu) / CLOCKS_PER_SEC);
}

// Runs the row unless a filter is given that its loop's text does not contain.
void run(const char* filter, const std::string& before, const std::string& loop, long passes) {
  if (filter != nullptr && loop.find(filter) == std::string::npos) return;
  timed(before + "F i=1:1:" + std::to_string(passes) + " " + loop, passes);
}

// A $ORDER walk over the nodes 1 to `passes` of `array`, which an untimed line sets first.
void walk(const char* filter, const std::string& array, long passes) {
  const std::string loop = "S k=\"\",n=0 F  S k=$O(" + array + "(k)) Q:k=\"\"  S n=n+1";
  if (filter != nullptr && loop.find(filter) == std::string::npos) return;
  bench_run_line("K " + array + " F i=1:1:" + std::to_string(passes) + " S " + array + "(i)=i");
  timed(loop, passes);
}

int bench(long scale, const char* filter) {
  dynmem_local_area_open();
  test::set_current_namespace("USER");
  run(filter, "", "S x=\"a^b^c^\"_i,s=i_\"a^b\"", scale);
  run(filter, "", "S x=\"a^b^c^\"_i,s=$P(x,\"^\",4)_$E(x,1,3)", scale);
  run(filter, "",
      "S x=\"alpha^beta^gamma^\"_i,a=$P(x,\"^\",3),b=$E(x,2,5),c=$L(x),d=$F(x,\"gam\"),"
      "e=$TR(x,\"abg\",\"ABG\"),f=$J(i,12)",
      scale);
  run(filter, "S s=0 ", "S s=s+(i#7*2)", 5 * scale);
  run(filter, "K a ", "S a(i#1000,i)=i", scale);
  walk(filter, "a", scale);
  walk(filter, "^B", scale);
  // The database grows first, untimed: a growth waits for the expand daemon.
  if (filter == nullptr || std::string("S ^G(i)=i").find(filter) != std::string::npos)
    bench_run_line("F i=1:1:" + std::to_string(scale) + " S ^G(i)=i K ^G");
  run(filter, "K ^G ", "S ^G(i)=i", scale);
  // The GET row alone (a filter that leaves the SET row out) reads nodes an untimed line sets.
  if (filter != nullptr && std::string("S ^G(i)=i").find(filter) == std::string::npos &&
      std::string("S s=s+^G(i)").find(filter) != std::string::npos)
    bench_run_line("K ^G F i=1:1:" + std::to_string(scale) + " S ^G(i)=i");
  run(filter, "S s=0 ", "S s=s+^G(i)", scale);
  return 0;
}

}  // namespace
}  // namespace kovra

int main(int argc, char** argv) {
  using namespace kovra;
  rt_install_upcalls();
  const long scale = argc > 1 ? std::atol(argv[1]) : 1000000;
  const char* filter = argc > 2 ? argv[2] : nullptr;
  return bench_in_installation(kBenchLocalArea, [&] {
    test::StorageOptions options;
    // No journal daemon runs here: the filling SETs write no records.
    options.databases = {{"USER", {0}, false}, {"%SYS"}};
    options.pages = 4096;
    const test::TestStorageInstance instance(options);
    const test::FakeExpandDaemon expand;
    return bench(scale, filter);
  });
}
