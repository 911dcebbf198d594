/*
 * Runs one session line through two reused contexts: the text is pushed as a value, compiled into
 * the parser context, then executed. Errors travel as exceptions, so the string stack is put back
 * on both exits, and the stage set before each phase tells the catcher where it stopped.
 */
#include "engine/runtime/session/kvr_session_line.h"

#include <string>

#include "engine/compiler/kvr_parser_line.h"
#include "engine/core/kvr_scope_guard.h"
#include "engine/devices/rt_dev.h"
#include "engine/core/rt_error.h"
#include "engine/core/rt_stack.h"
#include "engine/runtime/interp/rt_error_trap.h"
#include "engine/runtime/interp/kvr_debug_upcalls.h"

namespace kovra {

namespace {

// The start of a refused line shown in $ZERROR.
constexpr std::size_t kShownPrefix = 40;

}  // namespace

SessionLine::SessionLine() : parser_(kvr_parser_new_context()), exec_(std::make_unique_for_overwrite<ExecContext>()) {}

void SessionLine::run(std::string_view text, LineStage& stage) {
  const StackMark top = rt_var_stack_mark();
  {
    const OnError undo([&] { rt_var_stack_restore(top); });
    stage = ls_compile;
    const Value* line = rt_var_push_bytes(text.size(), text.data());
    kvr_parser_init(*parser_);
    // Empty text compiles and runs nothing, and leaves `stage` at ls_compile.
    if (!text.empty()) {
      kvr_parser_compile_line_text(line, *parser_);
      // Taken after compiling, so the marks lie above the pushed line. The context receives their
      // address, hence a member rather than a local.
      marks_ = {rt_var_stack_mark(), rt_stack_depth()};
      kvr_runtime_util_init_context(*exec_, parser_.get(), &marks_);
      kvr_debug_attach();  // the run reports its start to the debugger itself
      stage = ls_run;
      kvr_runtime_execute(*exec_, em_new_run, line);
    }
  }
  rt_var_stack_restore(top);
}

void kvr_session_raise_too_long(std::string_view text) {
  const std::string shown(text.substr(0, kShownPrefix));
  rt_raise_kind_text(ek_syntax, 1, "kvr_session", "LINE TOO LONG", shown + "...");
}

bool kvr_session_show_error(bool unless_trapped) {
  // Both conditions are needed: a trap in effect but not stored during this line still lets the
  // error be shown.
  if (unless_trapped && rt_error_etrap_active() && kvr_runtime_state().trap_stored) return false;
  const StackMark top = rt_var_stack_mark();
  rt_dev_write_newline();
  rt_dev_write_string(rt_zerror_get());
  rt_dev_write_newline();
  rt_var_stack_restore(top);
  return true;
}

}  // namespace kovra
