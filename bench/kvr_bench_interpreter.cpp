// Opcodes per second of the bytecode interpreter: each case is a line compiled once and
// run again and again in direct mode (mode 1), as the read-execute loop runs a line;
// the time of a run includes its start-up and end. No instance is needed: the run stays
// at level 0 and the device is the one without operations.
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "engine/compiler/kvr_parser_line.h"
#include "engine/runtime/interp/kvr_bytecode_check.h"
#include "engine/runtime/interp/kvr_runtime.h"
#include "engine/core/rt_error.h"
#include "platform/clock.h"
#include "engine/runtime/session/rt_install_upcalls.h"

namespace kovra {
namespace {

struct Case {
  const char* name;
  std::vector<uint8_t> code;
};

std::string repeated(const std::string& piece, const std::string& joint, int times) {
  std::string text = piece;
  for (int i = 1; i < times; ++i) text += joint + piece;
  return text;
}

Case compiled(const char* name, const std::string& line) {
  ParserContextPtr parser = kvr_parser_new_context();
  const StringStackMark mark;
  kvr_parser_compile_line_text(rt_var_push_bytes(line.size(), line.data()), *parser);
  return {name, std::vector<uint8_t>(parser->line.data, parser->line.data + parser->line.length)};
}

// Pushes of inline integers folded by additions and subtractions, then IF.
Case hand_made() {
  std::vector<uint8_t> code = {218, 0xFF, 0xFF, 1, 0, 0, 0};
  for (int i = 0; i < 1500; ++i) {
    const uint8_t operand[] = {218, 0xFF, 0xFF, uint8_t(i % 7 + 1), 0, 0, 0, uint8_t(i % 2 ? 15 : 16)};
    code.insert(code.end(), std::begin(operand), std::end(operand));
  }
  code.push_back(215);
  code.push_back(205);
  return {"hand-made tape: integer pushes, + and -", code};
}

// The cases have no jumps that are taken, so every instruction on the tape runs once.
std::size_t instructions(const std::vector<uint8_t>& code) {
  std::size_t count = 0;
  for (const uint8_t* at = code.data(); at < code.data() + code.size(); ++count) {
    const std::size_t size = kvr_bytecode_instruction_size(at, code.data() + code.size());
    if (size == 0) break;
    at += size;
  }
  return count;
}

void measure(const Case& c, double seconds) {
  ParserContextPtr parser = kvr_parser_new_context();
  auto exec = std::make_unique<ExecContext>();
  StackMarks marks{};
  kvr_runtime_util_init_context(*exec, parser.get(), &marks);
  std::copy(c.code.begin(), c.code.end(), parser->line.data);
  parser->line.length = int32_t(c.code.size());

  const std::size_t per_run = instructions(c.code);
  const int64_t budget = int64_t(seconds * 1e9);
  const int64_t start = platform_monotonic_ns();
  int64_t elapsed = 0;
  uint64_t runs = 0;
  while (elapsed < budget) {
    for (int i = 0; i < 100; ++i) kvr_runtime_execute(*exec, em_new_run, nullptr);
    runs += 100;
    elapsed = platform_monotonic_ns() - start;
  }
  const double ops = double(per_run) * double(runs);
  std::printf("%-48s %6zu ops/run %9llu runs %8.1f M ops/s %8.1f ns/op\n", c.name, per_run,
              static_cast<unsigned long long>(runs), ops / (double(elapsed) / 1e9) / 1e6, double(elapsed) / ops);
}

}  // namespace
}  // namespace kovra

int main(int argc, char** argv) {
  using namespace kovra;
  rt_install_upcalls();
  const double seconds = argc > 1 ? std::atof(argv[1]) : 1.0;
  try {
    const std::vector<Case> cases = {
        compiled("integer arithmetic: I 1+2-3*1+...", "I " + repeated("1+2-3*1", "+", 600)),
        compiled("mixed arithmetic: I 1+2*3-4\\5#7+8/2+...", "I " + repeated("1+2*3-4\\5#7+8/2", "+", 300)),
        compiled("comparisons: I 1<2&(3>2)!(4=4)...", "I " + repeated("(1<2&(3>2)!(4=4)&(\"a\"]]\"b\"))", "&", 200)),
        compiled("short circuits: I 1&&2||0...", "I " + repeated("1&&2||0", "&&", 400)),
        compiled("strings: I \"ab\"_\"cd\"_...", "I " + repeated("\"ab\"_\"cd\"", "_", 300)),
        hand_made(),
    };
    for (const Case& c : cases) measure(c, seconds);
  } catch (const mexception& e) {
    std::fprintf(stderr, "M error %s at %s*%d\n", rt_error_kind_name(e.kind), e.module, e.line);
    return 1;
  }
  return 0;
}
