// The compiler on lines of nested indirection: for each form, lines nested 50 to 800
// deep are compiled again and again, and the time of one compile printed with the time
// per source character, which stays level when the compile time grows with the line's
// length and no faster. Lines that do not compile (a row of "@" alone) count with the
// M error they raise. No instance is needed.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "engine/compiler/kvr_parser_line.h"
#include "engine/core/rt_error.h"
#include "platform/clock.h"

namespace kovra {
namespace {

struct Form {
  const char* name;
  const char* open;
  const char* inner;
  const char* close;
};

constexpr Form kForms[] = {
    {"W @@...@X", "@", "X", ""},
    {"W @@...@ (SYNTAX)", "@", "", ""},
    {"W @(@(...X))", "@(", "X", ")"},
    {"W @(@(...X)@(1))@(1)", "@(", "X", ")@(1)"},
    {"W $$@$$@...X", "$$@", "X", ""},
    {"W $T(@$T(@...X+1)+1)", "$T(@", "X", "+1)"},
    {"W $LB(@$LB(@...X+1)+1)", "$LB(@", "X", "+1)"},
};

std::string nested(const Form& form, int depth) {
  std::string text = form.inner;
  for (int i = 0; i < depth; ++i) text = form.open + text + form.close;
  return "W " + text;
}

// Nanoseconds of one compile of the line, over at least a tenth of a second.
double compile_ns(const std::string& line) {
  const ParserContextPtr parser = kvr_parser_new_context();
  long runs = 0;
  const int64_t start = platform_monotonic_ns();
  int64_t elapsed = 0;
  do {
    const StringStackMark mark;
    try {
      kvr_parser_compile_line_text(rt_var_push_bytes(line.size(), line.data()), *parser);
    } catch (const mexception&) {
    }
    ++runs;
    elapsed = platform_monotonic_ns() - start;
  } while (elapsed < 100000000);
  return double(elapsed) / double(runs);
}

}  // namespace
}  // namespace kovra

int main() {
  using namespace kovra;
  rt_error_state().ecode_recording = false;
  std::printf("%-26s %6s %7s %12s %10s\n", "form", "depth", "chars", "us/compile", "ns/char");
  for (const Form& form : kForms) {
    for (int depth = 50; depth <= 800; depth *= 2) {
      const std::string line = nested(form, depth);
      const double ns = compile_ns(line);
      std::printf("%-26s %6d %7zu %12.2f %10.1f\n", form.name, depth, line.size(), ns / 1000, ns / double(line.size()));
    }
  }
  return 0;
}
