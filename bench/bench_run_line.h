// Times one direct-mode line run by the interpreter, its compile left out.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "engine/compiler/kvr_parser_line.h"
#include "engine/runtime/interp/kvr_runtime.h"
#include "platform/clock.h"

namespace kovra {

// Nanoseconds the line took to run.
inline int64_t bench_run_line(const std::string& text) {
  ParserContextPtr parser = kvr_parser_new_context();
  auto exec = std::make_unique<ExecContext>();
  StackMarks marks{};
  kvr_runtime_util_init_context(*exec, parser.get(), &marks);
  const StringStackMark mark;
  const Value* source = rt_var_push_bytes(text.size(), text.data());
  kvr_parser_compile_line_text(source, *parser);
  const int64_t start = platform_monotonic_ns();
  kvr_runtime_execute(*exec, em_new_run, source);
  return platform_monotonic_ns() - start;
}

}  // namespace kovra
