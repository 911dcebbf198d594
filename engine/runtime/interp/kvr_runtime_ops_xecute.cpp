// Code compiled while it runs: XECUTE, a level of its own whose line is the compiled
// text, and name indirection, whose reference code runs behind a return to the tape.
#include "engine/compiler/kvr_parser_expr.h"
#include "engine/compiler/kvr_parser_lex.h"
#include "engine/compiler/kvr_parser_line.h"
#include "engine/runtime/interp/kvr_f_svn.h"
#include "engine/runtime/interp/kvr_runtime_ops.h"
#include "engine/runtime/interp/rt_frame.h"

namespace kovra {

namespace {

constexpr const char* kModule = "kvr_runtime";
constexpr int kLineNameRequired = 6390;

[[noreturn]] void raise_name_required(const Value* text) {
  rt_raise_kind_text(ek_syntax, kLineNameRequired, kModule, kvr_parser_syntax_word(sw_name_required),
                     rt_error_value_text(text));
}

}  // namespace

bool kvr_op_xecute(RunState& r) {
  const Value* text = rt_var_string_of(pop_value());
  kvr_runtime_save_routine(*rt_frame_current());
  StackFrame& frame = *rt_func_stack_push();
  frame.kind = fk_xecute;
  frame.caller_tape_pos = r.tape->read_pos;
  frame.caller_tape_length = r.tape->length;
  kvr_f_frame_text_set(text);
  ParserContext& parser = *r.context->runtime_parser;
  {
    const StringStackMark mark;
    try {
      kvr_parser_compile_line_text(text, parser);
    } catch (const mexception&) {
      kvr_runtime_reset_stacks();
      throw;
    }
  }
  // The compiled line ends with op 205; the guard behind it is never reached.
  OpLenta& tape = *r.tape;
  tape.read_pos = tape.length;
  rt_op_lenta_append(tape, parser.line);
  rt_op_lenta_put_byte(tape, kvr_op_byte(Opcode::op_xecute_guard));
  db_wait_checks();
  kvr_runtime_reset_stacks();
  return true;
}

bool kvr_op_name_indirect(RunState& r) {
  const Value* text = pop_value();
  if (!rt_var_is_string(text) || rt_var_string_length(text) == 0) raise_name_required(text);
  ParserContext& parser = *r.context->runtime_parser;
  {
    const StringStackMark mark;
    kvr_parser_set_source(parser, text);
    rt_op_lenta_reset(parser.line);
    parser.mode = pm_runtime;
    if (kvr_parser_compile_glvn(parser, false) != int(rt_var_string_length(text))) raise_name_required(text);
  }
  kvr_runtime_util_append_code(*r.context);
  return true;
}

}  // namespace kovra
