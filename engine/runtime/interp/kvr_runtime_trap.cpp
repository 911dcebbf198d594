// Error trapping: the trap logic the catch sends an error to, which runs the $ETRAP in
// effect at the level of the error (its code takes the place of the level's line, its end
// of line turned into op 78), leaves levels around it, or passes the error on; and the
// end of that code.
#include "engine/compiler/kvr_parser_line.h"
#include "engine/runtime/interp/kvr_f_svn.h"
#include "engine/runtime/interp/kvr_runtime_ops.h"
#include "engine/runtime/interp/rt_error_trap.h"
#include "engine/runtime/interp/rt_frame.h"

namespace kovra {

namespace {

constexpr const char* kModule = "kvr_runtime";
constexpr int kLineTrapCode = 6420;

bool ecode_set() { return !rt_error_state().ecode.empty(); }

// The error leaves the run when the run ends.
bool pass_on(RunState& r) {
  r.pass_on = true;
  return false;
}

// The level's $ETRAP compiled in place of its line: at the run's own level behind the
// run's line, above it where the level's tape begins.
void run_trap(RunState& r) {
  StackFrame& frame = *rt_frame_current();
  const StringStackMark mark;
  const Value* text = rt_error_etrap();
  kvr_runtime_save_routine(frame);
  frame.trap_flag = 1;
  kvr_f_frame_text_set(text);
  ParserContext& parser = *r.context->runtime_parser;
  kvr_parser_compile_line_text(text, parser);
  OpLenta& line = parser.line;
  if (line.length == 0 || line.data[line.length - 1] != kvr_op_byte(Opcode::op_end_of_line))
    rt_raise_kind(ek_bytecode, kModule, kLineTrapCode);
  line.data[line.length - 1] = kvr_op_byte(Opcode::op_trap_end);
  OpLenta& tape = *r.tape;
  const int32_t at = rt_frame_level() == r.entry_level ? r.line_end : frame.caller_tape_length;
  tape.length = at;
  rt_op_lenta_append(tape, line);
  tape.read_pos = at;
  frame.trap_line = 1;
  db_wait_checks();
}

}  // namespace

void kvr_runtime_unwind(RunState& r) {
  const int level = rt_frame_level();
  int target = level - 1;
  for (int l = r.entry_level; l < level; ++l) {
    if (rt_frame_at(l)->trap_flag == 0) continue;
    target = l == r.entry_level ? l : l - 1;
    break;
  }
  while (rt_frame_level() > target) kvr_runtime_leave_level(r);
  // Trap code there may DO or GOTO a label of its level's routine.
  kvr_runtime_resume_routine(false);
}

bool kvr_op_trap(RunState& r) {
  for (;;) {
    r.opcode = 0;
    StackFrame& frame = *rt_frame_current();
    kvr_runtime_util_pop_all_nested(&frame);
    kvr_runtime_reset_stacks();
    const bool at_entry = rt_frame_level() == r.entry_level;
    if (frame.trap_flag && ecode_set()) {
      // An error inside trap code.
      if (at_entry) return pass_on(r);
      kvr_runtime_unwind(r);
      continue;
    }
    if (!rt_error_etrap_active()) return kvr_runtime_trap_end(r);
    if (at_entry && !kvr_runtime_state().trap_stored) return pass_on(r);
    run_trap(r);
    return true;
  }
}

bool kvr_runtime_trap_end(RunState& r) {
  kvr_runtime_reset_stacks();
  StackFrame& frame = *rt_frame_current();
  const int level = rt_frame_level();
  if (frame.trap_flag && ecode_set() && level >= r.entry_level && kvr_runtime_trap_pending(r.entry_level)) {
    kvr_runtime_unwind(r);
    return kvr_op_trap(r);
  }
  // A FOR inside the trap code runs to its end first.
  if (frame.for_list && kvr_runtime_for_continue(r, frame)) return true;
  const bool in_trap = frame.trap_flag != 0;
  const bool extrinsic = frame.kind == fk_extrinsic;
  frame.trap_flag = 0;
  frame.trap_line = 0;
  if (level == r.entry_level && in_trap && (r.mode == em_append || r.mode == em_append_2)) return false;
  const bool handled = !ecode_set();
  if (level > r.entry_level) {
    // An implicit QUIT: the caller's operands of the call are as they were, and an
    // extrinsic function gives the empty string.
    const StackMarks at_call{frame.saved_string_top, std::size_t(frame.saved_eval_depth)};
    kvr_runtime_leave_level(r);
    kvr_runtime_restore_marks(at_call);
    kvr_runtime_resume_routine(true);
    if (extrinsic) rt_stack_push(rt_var_push_bytes(0, nullptr));
    if (handled) return true;
    return kvr_op_trap(r);
  }
  if (extrinsic) rt_stack_push(rt_var_push_bytes(0, nullptr));
  if (handled || rt_error_etrap_active()) return false;
  return pass_on(r);
}

bool kvr_op_trap_end(RunState& r) { return kvr_runtime_trap_end(r); }

}  // namespace kovra
