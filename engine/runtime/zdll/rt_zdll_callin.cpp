#include "engine/runtime/zdll/rt_zdll_callin.h"

#include <memory>
#include <optional>
#include <string>

#include "engine/compiler/kvr_parser_line.h"
#include "engine/core/rt_error.h"
#include "engine/core/rt_stack.h"
#include "engine/runtime/interp/kvr_runtime.h"
#include "engine/core/kvr_opcodes.h"
#include "engine/runtime/interp/kvr_runtime_state.h"
#include "engine/runtime/interp/kvr_runtime_util.h"
#include "engine/runtime/interp/rt_frame.h"
#include "engine/runtime/zdll/rt_zdll_value.h"
#include "engine/storage/base/db_log.h"
#include "engine/storage/base/db_util_time.h"
#include "platform/process.h"

namespace kovra {

namespace {

constexpr const char* kModule = "rt_zdll";
constexpr int kLineExpressionSyntax = 850;
constexpr int kExitInsideLibrary = 255;

int32_t code_of_last_error() {
  switch (rt_error_state().kind) {
    case ek_syntax:
      return KOVRA_ZDLL_BAD_NAME;
    case ek_undefined:
      return KOVRA_ZDLL_UNDEFINED;
    default:
      return KOVRA_ZDLL_M_ERROR;
  }
}

// The calling level as a nested run finds it: its place and marks, the routine it runs
// and the interpreter's position in it, put back when the run is over. Its $ETRAP and
// its FOR loops are set aside meanwhile, so that the run's end cannot end them.
class KeptLevel {
 public:
  KeptLevel() : level_(rt_frame_level()), frame_(*rt_frame_current()) {
    const InterpreterState& s = kvr_runtime_state();
    code_offset_ = s.code_offset;
    trap_stored_ = s.trap_stored;
    StackFrame& frame = *rt_frame_current();
    kvr_runtime_save_routine(frame);
    frame.etrap = rt_var_shared_empty();
    frame.for_list = nullptr;
  }
  ~KeptLevel() {
    while (rt_frame_level() > level_) rt_func_stack_pop();
    StackFrame& frame = *rt_frame_current();
    rt_var_heap_free(frame.etrap);
    frame.etrap = frame_.etrap;
    kvr_runtime_util_pop_all_nested(&frame);
    frame.for_list = frame_.for_list;
    try {
      kvr_runtime_resume_routine(false);
    } catch (const mexception&) {
      // The routine could not be loaded again: the level meets that when it goes on.
    }
    frame.label = frame_.label;
    frame.routine = frame_.routine;
    frame.nspace = frame_.nspace;
    frame.line_offset = frame_.line_offset;
    frame.kind = frame_.kind;
    frame.caller_tape_pos = frame_.caller_tape_pos;
    frame.caller_tape_length = frame_.caller_tape_length;
    frame.trap_line = frame_.trap_line;
    frame.caller_routine = frame_.caller_routine;
    frame.caller_namespace = frame_.caller_namespace;
    frame.caller_code_offset = frame_.caller_code_offset;
    frame.caller_crc = frame_.caller_crc;
    frame.pending_call = frame_.pending_call;
    frame.dot_level = frame_.dot_level;
    frame.goto_lines = frame_.goto_lines;
    frame.saved_string_top = frame_.saved_string_top;
    frame.saved_eval_depth = frame_.saved_eval_depth;
    frame.trap_flag = frame_.trap_flag;
    InterpreterState& s = kvr_runtime_state();
    s.code_offset = code_offset_;
    s.trap_stored = trap_stored_;
  }
  KeptLevel(const KeptLevel&) = delete;
  KeptLevel& operator=(const KeptLevel&) = delete;

 private:
  int level_;
  StackFrame frame_;
  int32_t code_offset_ = 0;
  bool trap_stored_ = false;
};

enum class Halt { ends_process, is_error };

// HALT reaches a call-in only when something threw the termination past the terminate
// raiser: the library's frames cannot be unwound, so the process ends here.
[[noreturn]] void end_inside_library() {
  log_write("%s: halt in zdll context.\r\n", util_log_time_stamp().c_str());
  platform_exit_at_once(kExitInsideLibrary);
}

// Runs the code on the parser's line tape at the calling level, in `mode` (em_append_2:
// as an expression); with a buffer the value the run leaves goes there, the empty
// string after an error.
int32_t run(ParserContext& parser, int mode, Halt halt, kovra_value* buffer) {
  const uint64_t errors = rt_error_count_get();
  const StackMarks marks{rt_var_stack_mark(), rt_stack_depth()};
  int32_t code = KOVRA_ZDLL_DONE;
  {
    KeptLevel kept;
    auto context = std::make_unique<ExecContext>();
    StackMarks run_marks = marks;
    kvr_runtime_util_init_context(*context, &parser, &run_marks);
    try {
      if (mode == em_append_2)
        kvr_runtime_evaluate(*context);
      else
        kvr_runtime_execute(*context, mode, nullptr);
    } catch (const mexception&) {
      code = code_of_last_error();
    } catch (const Termination&) {
      if (halt == Halt::ends_process) end_inside_library();
      code = KOVRA_ZDLL_M_ERROR;
    } catch (...) {
      code = KOVRA_ZDLL_M_ERROR;
    }
  }
  if (code == KOVRA_ZDLL_DONE && !rt_error_state().ecode.empty() && rt_error_count_get() != errors)
    code = code_of_last_error();
  if (buffer != nullptr) {
    if (code == KOVRA_ZDLL_DONE && rt_stack_depth() > marks.eval_depth)
      rt_zdll_value_out(rt_stack_top(), buffer);
    else
      rt_zdll_value_empty(buffer);
  }
  kvr_runtime_restore_marks(marks);
  return code;
}

}  // namespace

int32_t rt_zdll_run_line(const Value* code) {
  const ParserContextPtr parser = kvr_parser_new_context();
  rt_stack_push(rt_var_string_of(code));
  rt_op_lenta_put_byte(parser->line, kvr_op_byte(Opcode::op_xecute));
  return run(*parser, em_append, Halt::ends_process, nullptr);
}

namespace {

int32_t run_expression(const Value* text, kovra_value* buffer, Halt halt) {
  if (rt_var_is_string(text) && rt_var_string_length(text) == 0) {
    // No expression at all: done, with nothing as its value.
    rt_zdll_value_empty(buffer);
    return KOVRA_ZDLL_DONE;
  }
  const ParserContextPtr parser = kvr_parser_new_context();
  const uint64_t errors = rt_error_count_get();
  int compiled = 0;
  try {
    compiled = kvr_parser_compile_expr_text(rt_var_string_of(text), *parser);
    if (compiled < 0) rt_raise_kind(ek_syntax, kModule, kLineExpressionSyntax, text);
  } catch (const mexception&) {
    rt_zdll_value_empty(buffer);
    return code_of_last_error();
  }
  if (compiled == 0) {
    // No expression: done, with nothing as its value.
    rt_zdll_value_empty(buffer);
    return rt_error_count_get() != errors ? code_of_last_error() : KOVRA_ZDLL_DONE;
  }
  return run(*parser, em_append_2, halt, buffer);
}

}  // namespace

int32_t rt_zdll_run_expression(const Value* text, kovra_value* buffer) {
  return run_expression(text, buffer, Halt::ends_process);
}

std::optional<std::string> rt_zdll_evaluate_text(const Value* text) {
  const auto buffer = std::make_unique<kovra_value>();
  const StringStackMark mark;
  if (run_expression(text, buffer.get(), Halt::is_error) != KOVRA_ZDLL_DONE) return std::nullopt;
  return std::string(rt_var_string_view(rt_var_string_of(rt_zdll_value_in(buffer.get()))));
}

int32_t rt_zdll_run_call(const Value* reference, int32_t count, const Value* const* args, kovra_value* buffer) {
  const ParserContextPtr parser = kvr_parser_new_context();
  CallRecord* call = kvr_runtime_push_call();
  call->count = count > 0 ? count : -1;
  // A text that is no entry reference is the library's mistake, not an M error.
  ErrorState saved;
  rt_error_state_save(saved);
  const bool whole = kvr_runtime_entry_ref(*parser, reference, *call);
  rt_error_state_restore(saved);
  const bool offset_refused = call->offset != nullptr && (buffer != nullptr || count > 0);
  if (!whole || offset_refused) {
    if (buffer != nullptr) rt_zdll_value_empty(buffer);
    return KOVRA_ZDLL_BAD_NAME;
  }
  for (int32_t i = 0; i < count; ++i) {
    call->actuals[i] = args[i];
    call->modes[i] = kvr_op_byte(Opcode::op_arg_value);
  }
  rt_stack_push(rt_var_at(call));
  kvr_parser_init(*parser);  // the check compiled the reference into the line tape
  const Opcode op = buffer == nullptr ? Opcode::op_do_call
                                      : count > 0 ? Opcode::op_extrinsic_args : Opcode::op_extrinsic;
  rt_op_lenta_put_byte(parser->line, kvr_op_byte(op));
  return run(*parser, buffer != nullptr ? em_append_2 : em_append, Halt::is_error, buffer);
}

}  // namespace kovra
