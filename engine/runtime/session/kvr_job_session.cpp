/*
 * Builds a parser and an interpreter context for a single call, then executes the entry text in
 * them.
 */
#include "engine/runtime/session/kvr_job_session.h"

#include <memory>

#include "engine/compiler/kvr_parser_context.h"
#include "engine/core/rt_stack.h"
#include "engine/runtime/interp/kvr_runtime.h"

namespace kovra {

// The context is allocated without zeroing, so it must be initialised before execution; marks are
// taken before the entry text is pushed above them.
void kvr_job_session_run(const std::string& entry_text) {
  const StringStackMark mark;
  const ParserContextPtr parser = kvr_parser_new_context();
  const auto exec = std::make_unique_for_overwrite<ExecContext>();
  StackMarks marks{rt_var_stack_mark(), rt_stack_depth()};
  kvr_runtime_util_init_context(*exec, parser.get(), &marks);
  kvr_runtime_execute(*exec, em_call, rt_var_push_bytes(entry_text.size(), entry_text.data()));
}

}  // namespace kovra
