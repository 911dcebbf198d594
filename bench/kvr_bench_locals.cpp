// Local variables through the interpreter: n SETs of a(i#1000,i)=i, each a compiled
// line run in direct mode as the read-execute loop runs one, then a full $ORDER walk over
// both levels of the array, one line per step. Prints operations per second. Needs the
// process's local-variable area, so it makes a private instance like a test process.
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "bench/bench_instance.h"
#include "engine/compiler/kvr_parser_line.h"
#include "engine/core/rt_reftext.h"
#include "engine/runtime/vars/kvr_local.h"
#include "engine/runtime/interp/kvr_runtime.h"
#include "engine/core/rt_error.h"
#include "platform/clock.h"
#include "engine/runtime/session/rt_install_upcalls.h"

namespace kovra {
namespace {

struct Line {
  ParserContextPtr parser = kvr_parser_new_context();
  std::unique_ptr<ExecContext> exec = std::make_unique<ExecContext>();
  StackMarks marks{};

  explicit Line(const std::string& text) {
    kvr_runtime_util_init_context(*exec, parser.get(), &marks);
    const StringStackMark mark;
    kvr_parser_compile_line_text(rt_var_push_bytes(text.size(), text.data()), *parser);
  }
  void run() { kvr_runtime_execute(*exec, em_new_run, nullptr); }
};

void report(const char* what, uint64_t operations, int64_t ns) {
  const double seconds = double(ns) / 1e9;
  std::printf("%-40s %10llu ops %8.3f s %10.0f ops/s\n", what, static_cast<unsigned long long>(operations), seconds,
              double(operations) / seconds);
}

bool x_is_empty() {
  const StringStackMark mark;
  const Value* x = kvr_local_get(*rt_var_ref(rt_linear_parse_ref(rt_var_push_cstr("x"))));
  return rt_var_is_string(x) && rt_var_string_length(x) == 0;
}

int bench(long count) {
  Line("K  S i=0").run();
  Line set("S i=i+1,a(i#1000,i)=i");
  int64_t start = platform_monotonic_ns();
  for (long n = 0; n < count; ++n) set.run();
  report("S i=i+1,a(i#1000,i)=i", uint64_t(count), platform_monotonic_ns() - start);

  Line("S x=$O(a(\"\")),y=\"\"").run();
  Line step("S y=$O(a(x,y)) I y=\"\" S x=$O(a(x))");
  uint64_t orders = 0;
  start = platform_monotonic_ns();
  while (!x_is_empty()) {
    step.run();
    ++orders;
  }
  // Every step runs one $ORDER, and one more when it leaves an x behind.
  orders += uint64_t(count < 1000 ? count : 1000);
  report("$ORDER walk of a(x,y)", orders, platform_monotonic_ns() - start);
  return 0;
}

}  // namespace
}  // namespace kovra

int main(int argc, char** argv) {
  using namespace kovra;
  rt_install_upcalls();
  const long count = argc > 1 ? std::atol(argv[1]) : 1000000;
  return bench_in_private_instance([&] { return bench(count); });
}
