// The run of compiled code: start-up by mode, the fetch loop, the catch of M errors, and
// the end of a run, which puts the stacks back however the run ends.
#include "engine/runtime/interp/kvr_runtime.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <string_view>

#include "engine/compiler/kvr_parser_entryref.h"
#include "engine/compiler/kvr_parser_expr.h"
#include "engine/compiler/kvr_parser_lex.h"
#include "engine/core/kvr_scope_guard.h"
#include "engine/devices/rt_dev.h"
#include "engine/runtime/interp/kvr_f_svn.h"
#include "engine/runtime/interp/kvr_runtime_ops.h"
#include "engine/runtime/interp/rt_error_trap.h"
#include "engine/runtime/interp/rt_frame.h"
#include "engine/storage/shared/db_stat.h"
#include "engine/storage/shared/db_wait_checks.h"
#include "engine/runtime/interp/kvr_debug_upcalls.h"

namespace kovra {

namespace {

// True when the whole text is one entry reference (label, offset, environment, routine).
bool is_entry_ref(ParserContext& parser, const Value* text) {
  const StringStackMark mark;
  kvr_parser_init(parser);
  kvr_parser_set_source(parser, text);
  try {
    const int consumed = kvr_parser_compile_entryref(parser);
    return consumed > 0 && consumed == int(rt_var_string_length(text));
  } catch (const mexception&) {
    return false;
  }
}

const Value* push_text(std::string_view text) { return rt_var_push_bytes(text.size(), text.data()); }

// The parts of an entry reference text label+offset^|"env"|routine into the record; the
// offset is decimal digits, the environment a quoted name. False for another text.
bool read_entry_ref(std::string_view text, CallRecord& call) {
  std::size_t at = 0;
  if (!text.starts_with('+') && !text.starts_with('^')) {
    at = kvr_parser_label_length(text.data(), text.size());
    if (at == 0) return false;
    call.label = push_text(text.substr(0, at));
  }
  if (text.substr(at).starts_with('+')) {
    int64_t offset = 0;
    const std::size_t digits = kvr_parser_scan_integer(text.data() + at + 1, text.size() - at - 1, &offset);
    if (digits == 0) return false;
    call.offset = rt_var_push_int64(offset);
    at += 1 + digits;
  }
  if (at == text.size()) return call.label != nullptr || call.offset != nullptr;
  if (text[at] != '^') return false;
  ++at;
  if (text.substr(at).starts_with('|') || text.substr(at).starts_with('[')) {
    const char close = text[at] == '|' ? '|' : ']';
    const std::size_t end = text.find('"', at + 2);
    if (!text.substr(at + 1).starts_with('"') || end == std::string_view::npos ||
        !text.substr(end + 1).starts_with(close))
      return false;
    call.environment = push_text(text.substr(at + 2, end - at - 2));
    at = end + 2;
  }
  const std::size_t name = kvr_parser_name_length(text.size() - at, text.data() + at).count;
  if (name == 0 || at + name != text.size()) return false;
  call.routine = push_text(text.substr(at));
  return true;
}

// Mode 4: the entry reference runs as DO, then QUIT, with the kept arguments.
void start_call(RunState& r, StackFrame& frame, const Value* entry_text) {
  frame.line_offset = 0;
  rt_op_lenta_reset(*r.tape);
  frame.kind = fk_do;
  CallRecord* call = kvr_runtime_push_call();
  call->count = -1;
  if (entry_text == nullptr || !kvr_runtime_entry_ref(*r.context->runtime_parser, entry_text, *call))
    rt_raise_kind(ek_job, "kvr_runtime", rl_job_entry, entry_text);
  const JobArguments& arguments = kvr_runtime_job_arguments();
  const int count = std::min(arguments.count, kMaxCallActuals);
  for (int i = 0; i < count; ++i) {
    const bool absent = rt_var_kind(arguments.values[i]) == vk_none;
    call->actuals[i] = absent ? nullptr : arguments.values[i];
    call->modes[i] = kvr_op_byte(absent ? Opcode::op_arg_absent : Opcode::op_arg_value);
  }
  if (arguments.count >= 0) call->count = count;
  rt_op_lenta_put_byte(*r.tape, kvr_op_byte(Opcode::op_do_call));
  rt_op_lenta_put_byte(*r.tape, kvr_op_byte(Opcode::op_quit));
  r.tape->read_pos = 0;
  rt_stack_push(rt_var_at(call));
  kvr_debug_place(0);
}

void start(RunState& r, const Value* entry_text) {
  StackFrame& frame = *rt_frame_current();
  if (r.entry_level == 0) {
    // Direct mode has no routine loaded: the slot counts as free.
    RoutineSlot& slot = kvr_runtime_current_slot();
    slot.routine.length = 0;
    slot.nspace.length = 0;
  }
  OpLenta& tape = *r.tape;
  switch (r.mode) {
    case em_new_run:
      frame.line_offset = 0;
      rt_op_lenta_reset(tape);
      kvr_f_frame_text_set(entry_text != nullptr ? entry_text : r.context->parser->source);
      frame.kind = fk_xecute;
      frame.caller_routine = frame.caller_namespace = CountedName{};
      frame.label = frame.routine = frame.nspace = CountedName{};
      frame.pending_call = nullptr;
      rt_op_lenta_append(tape, r.context->parser->line);
      kvr_debug_place(0);
      kvr_runtime_state().trap_stored = false;
      break;
    case em_append:
    case em_append_2:
      tape.read_pos = tape.length;
      rt_op_lenta_append(tape, r.context->parser->line);
      break;
    case em_call:
      start_call(r, frame, entry_text);
      break;
  }
  r.line_end = tape.length;
  // The line on the tape is the run's, not trap code left by an earlier one.
  frame.trap_line = 0;
  // Cuts inside the run never reach below what the caller left on either stack.
  frame.saved_string_top = rt_var_stack_mark();
  frame.saved_eval_depth = int32_t(rt_stack_depth());
  if (r.principal) kvr_debug_attach();
}

// Dispatches until the tape is used up or a handler ends the run.
void fetch_loop(RunState& r) {
  r.lines = 0;
  if (r.opcode == kOpTrap && !kvr_op_trap(r)) return;
  OpLenta& tape = *r.tape;
  const Handler* table = kvr_runtime_main_table.data();
  while (tape.read_pos < tape.length) {
    const uint8_t op = tape.data[tape.read_pos++];
    r.opcode = op;
    if (!table[op](r)) return;
  }
}

// An M error inside the loop: the trap logic when a trap may take it, else it leaves.
void catch_error(RunState& r, const mexception& e) {
  r.error = e;
  try {
    db_check_interrupt();
  } catch (const mexception&) {
    // The interrupt is recorded; the error at hand is the one handled.
  }
  kvr_runtime_reset_stacks();
  const StackFrame& frame = *rt_frame_current();
  if (rt_frame_level() != r.entry_level || (frame.trap_flag == 0 && rt_error_etrap_active()))
    r.opcode = kOpTrap;
  else
    r.pass_on = true;
}

void drive(RunState& r) {
  for (;;) {
    try {
      fetch_loop(r);
      return;
    } catch (const mexception& e) {
      catch_error(r, e);
      if (r.pass_on) return;
    }
  }
}

// The error leaves the run with no trap having taken it; no trap runs at its level now.
void pass_on(RunState&) {
  StackFrame& frame = *rt_frame_current();
  frame.trap_flag = 0;
  frame.trap_line = 0;
  kvr_runtime_util_pop_all_nested(&frame);
  kvr_runtime_state().trap_stored = false;
  kvr_runtime_reset_stacks();
  rt_error_count_next();
}

void finish(RunState& r) {
  stat_flush_batched();
  rt_dev_use_principal(&r.principal);
  kvr_runtime_restore_marks(r.entry);
}

// Mode 3: the value on top of the EvalStack, fetched, as the run leaves it; empty when
// there is none.
std::string expression_value() {
  if (rt_stack_depth() == 0) return {};
  const Value* v = kvr_runtime_util_get(rt_stack_top());
  return std::string(reinterpret_cast<const char*>(rt_var_raw(v)), rt_var_size(v));
}

JobArguments g_job_arguments;

// The run of kvr_runtime_execute; with `keep_value`, a run that ends well then pushes the
// value on top of the EvalStack as the run left it, fetched, as a new value.
void run_code(ExecContext& context, int mode, const Value* entry_text, bool keep_value) {
  if (mode < em_new_run || mode > em_call) return;
  RunState r{};
  r.context = &context;
  r.tape = &context.tape;
  r.mode = mode;
  r.entry_level = rt_frame_level();
  r.principal = mode == em_new_run || mode == em_call ? 1 : 0;
  r.entry = {rt_var_stack_mark(), rt_stack_depth()};
  std::string value;
  {
    const OnError undo([&] { finish(r); });
    start(r, entry_text);
    drive(r);
    if (r.pass_on) pass_on(r);
    else if (keep_value) value = expression_value();
  }
  finish(r);
  if (r.pass_on) throw mexception(r.error);
  if (!value.empty()) {
    unsigned char* copy = rt_var_reserve(value.size());
    std::memcpy(copy, value.data(), value.size());
    rt_stack_push(rt_var_at(copy));
  }
}

}  // namespace

void kvr_runtime_util_init_context(ExecContext& context, ParserContext* parser, StackMarks* marks) {
  context.parser = parser;
  rt_op_lenta_reset(context.tape);
  context.marks = marks;
  context.runtime_parser = parser;
}

void kvr_runtime_execute(ExecContext& context, int mode, const Value* entry_text) {
  run_code(context, mode, entry_text, false);
}

void kvr_runtime_evaluate(ExecContext& context) { run_code(context, em_append_2, nullptr, true); }

bool kvr_runtime_entry_ref(ParserContext& parser, const Value* text, CallRecord& call) {
  return rt_var_is_string(text) && is_entry_ref(parser, text) && read_entry_ref(rt_var_string_view(text), call);
}

void kvr_runtime_reset_stacks() { kvr_runtime_reset_stacks_to(*rt_frame_current()); }

void kvr_runtime_restore_marks(const StackMarks& marks) {
  rt_var_stack_restore(marks.string_top);
  rt_stack_set_depth(marks.eval_depth);
}

int kvr_runtime_trap_pending(int level) {
  for (int l = rt_frame_level() - 1; l >= level; --l)
    if (rt_frame_at(l)->trap_flag != 0) return 1;
  return 0;
}

JobArguments& kvr_runtime_job_arguments() { return g_job_arguments; }

}  // namespace kovra
