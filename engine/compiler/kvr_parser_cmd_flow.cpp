// The argument compilers of the flow and process commands: IF, DO, GOTO, XECUTE, FOR, QUIT, HANG,
// JOB, VIEW, BREAK.
#include "engine/compiler/kvr_parser_command_form.h"
#include "engine/compiler/kvr_parser_commands.h"
#include "engine/compiler/kvr_parser_entryref.h"
#include "engine/compiler/kvr_parser_expr.h"
#include "engine/core/rt_error.h"

namespace kovra {

namespace {

// op_for_begin counts its parameters in one byte and their code length in a uint16.
constexpr int kMaxForParameters = 255;
// compile_for_parameters stores the length in two bytes, so 65535 is the largest that fits. The
// int32_t type matches the length it is compared with, before that length is narrowed.
constexpr int32_t kMaxForCode = 0xFFFF;
// Values one VIEW or BREAK argument may carry.
constexpr int kMaxViewValues = 64;
// Positions of a JOB parameter list.
constexpr int kMaxJobParams = 254;

// expr{:expr}: the values, the op and their count; too many raise SYNTAX in module.
int compile_value_list(ParserContext& context, OpcodeExt op, const char* module) {
  const ParserMark saved = kvr_parser_mark(context);
  int count = 0;
  for (;;) {
    // The count goes up before the value is compiled, so it already includes the value about to be
    // read: the 64th passes and a 65th raises.
    if (++count > kMaxViewValues) {
      fail(context, saved);
      rt_raise_kind_text(ek_syntax, kCommandLine, module, "", kvr_parser_whole_line(context));
    }
    // A value is required after each ":" as well as at the start, so "a:" fails as a whole instead
    // of passing as one value.
    if (kvr_parser_compile_expr(context) <= 0) return fail(context, saved);
    if (!at_char(context, ':')) break;
    ++context.cursor;
  }
  put_ext(context, op);
  put_count(context, count);
  return kvr_parser_consumed(context, saved);
}

// One value, or "(" positions separated by ":" ")" with 107 for an empty one: the count,
// or -1. None (count 0) where the time-out's ":" follows at once.
int compile_jobparams(ParserContext& context) {
  // The caller has stepped over the first ":", so a ":" here is the second of "::". It stays
  // unread for compile_timeout, and no code is emitted for it.
  if (at_char(context, ':')) return 0;
  if (!at_char(context, '(')) return kvr_parser_compile_expr(context) > 0 ? 1 : -1;
  const ParserMark saved = kvr_parser_mark(context);
  ++context.cursor;
  int count = 0;
  for (;;) {
    if (++count > kMaxJobParams) return fail(context, saved);
    // An empty position leaves its ":" or ")" unread for the tests below. "(a::b)" gives a, null,
    // b and count 3, while "()" gives one null and count 1.
    if (at_char(context, ':') || at_char(context, ')')) put_op(context, Opcode::op_push_null);
    else if (kvr_parser_compile_expr(context) <= 0) return fail(context, saved);
    if (at_char(context, ')')) break;
    if (!at_char(context, ':')) return fail(context, saved);
    ++context.cursor;
  }
  ++context.cursor;
  return count;
}

// start[:increment[:limit]]: the expressions and op 220, 221 or 222.
void compile_for_parameter(ParserContext& context) {
  // This function returns nothing, so a missing expression has to be raised here; the caller has
  // no result to test.
  if (kvr_parser_compile_expr(context) <= 0) raise_command(context, sw_for);
  Opcode op = Opcode::op_for_value;
  // The loop adds at most two parts, and op follows the last one compiled: "1" keeps op_for_value,
  // "1:2" ends with op_for_step and "1:2:10" with op_for_range. A further ":" stays unread.
  for (const Opcode next : {Opcode::op_for_step, Opcode::op_for_range}) {
    if (!at_char(context, ':')) break;
    ++context.cursor;
    if (kvr_parser_compile_expr(context) <= 0) raise_command(context, sw_for);
    op = next;
  }
  put_op(context, op);
}

}  // namespace

// "@" atom not followed by "@" is QUIT indirection; otherwise an expression and op 225.
int compile_quit_arg(ParserContext& context) {
  const ParserMark saved = kvr_parser_mark(context);
  if (at_char(context, '@')) {
    ++context.cursor;
    if (kvr_parser_compile_expratom(context) <= 0) raise_argument(context, saved, sw_quit_argument);
    if (!at_char(context, '@')) {
      put_ext(context, OpcodeExt::op_quit_indirect);
      return kvr_parser_consumed(context, saved);
    }
    // The atom's code has already been emitted, and the expression below compiles the same text
    // again from the first "@". Without going back to the mark first, the atom would be compiled
    // twice.
    fail(context, saved);  // subscript indirection: the whole is an expression
  }
  if (kvr_parser_compile_expr(context) <= 0) return fail(context, saved);
  put_op(context, Opcode::op_quit_value);
  return kvr_parser_consumed(context, saved);
}

// The control variable, "=", op 223 with its count and length, then the parameters.
void compile_for_parameters(ParserContext& context) {
  if (kvr_parser_compile_lvn_or_indirect(context, false) <= 0 || !at_char(context, '=')) raise_command(context, sw_for);
  ++context.cursor;
  put_op(context, Opcode::op_for_begin);
  // The count and length are known only once the parameters are compiled, so three bytes are
  // reserved here, one for the count and two for the length. Their offset in the line is kept for
  // filling them in at the end.
  const int32_t placeholder = context.line.length;
  rt_op_lenta_put_byte(context.line, 0);
  rt_op_lenta_put_word(context.line, 0);
  int count = 0;
  for (;;) {
    // The limit is tested before the parameter is compiled: the 255th passes and the 256th raises,
    // so the count still fits its byte.
    if (++count > kMaxForParameters) raise_command(context, sw_for_argument_limit);
    compile_for_parameter(context);
    if (!at_char(context, ',')) break;
    ++context.cursor;
  }
  // The 3 takes off the reserved bytes, leaving the parameters' code alone. With the placeholder
  // at 10 and the line now 33 long, the length is 20.
  const int32_t length = context.line.length - placeholder - 3;
  // This test must come before the narrowing below, where a length of 65536 would be stored as 0.
  if (length > kMaxForCode) raise_command(context, sw_for_argument_limit);
  context.line.data[placeholder] = static_cast<uint8_t>(count);
  // The low byte comes first: a length of 300, 0x012C, is stored as 0x2C and then 0x01.
  context.line.data[placeholder + 1] = static_cast<uint8_t>(length);
  context.line.data[placeholder + 2] = static_cast<uint8_t>(length >> 8);
}

// DO and JOB both get their target here. The form with an actual list is tried first, and if no
// "(" follows the reference, the text is compiled again as a plain entryref.
int compile_call_target(ParserContext& context) {
  const ParserMark saved = kvr_parser_mark(context);
  if (kvr_parser_compile_entryref_args(context) > 0 && at_char(context, '(')) {
    // Once "(" has been seen there is no way back to the plain form: a bad actual list fails the
    // whole target.
    if (kvr_parser_compile_actuals(context) <= 0) return fail(context, saved);
    return kvr_parser_consumed(context, saved);
  }
  // This is also reached when the reference compiled but no "(" followed, so the first attempt's
  // code has to be dropped before the second one starts from the same place.
  kvr_parser_restore(context, saved);
  if (kvr_parser_compile_entryref(context) <= 0) return fail(context, saved);
  return kvr_parser_consumed(context, saved);
}

// Indirection is tried first, and only a positive result accepts it; otherwise the argument is
// compiled as an ordinary expression. The other argument compilers that begin with
// compile_indirect_arg work the same way.
int kvr_parser_compile_hang_arg(ParserContext& context) {
  if (const int n = compile_indirect_arg(context, OpcodeExt::op_hang_indirect); n > 0) return n;
  const ParserMark saved = kvr_parser_mark(context);
  if (kvr_parser_compile_expr(context) <= 0) return fail(context, saved);
  put_op(context, Opcode::op_hang);
  return kvr_parser_consumed(context, saved);
}

int kvr_parser_compile_if_arg(ParserContext& context) {
  if (const int n = compile_indirect_arg(context, OpcodeExt::op_if_indirect); n > 0) return n;
  const ParserMark saved = kvr_parser_mark(context);
  if (kvr_parser_compile_expr(context) <= 0) return fail(context, saved);
  put_op(context, Opcode::op_if);
  return kvr_parser_consumed(context, saved);
}

// A postcondition is compiled after the target and changes the op: "a" gives the target and
// op_do_call, "a:x" gives the target, x and op_do_call_if.
int kvr_parser_compile_do_arg(ParserContext& context) {
  if (const int n = compile_indirect_arg(context, OpcodeExt::op_do_indirect); n > 0) return n;
  const ParserMark saved = kvr_parser_mark(context);
  if (compile_call_target(context) <= 0) return fail(context, saved);
  if (!at_char(context, ':')) {
    put_op(context, Opcode::op_do_call);
    return kvr_parser_consumed(context, saved);
  }
  ++context.cursor;
  // A ":" with no condition after it fails the argument, including the target already compiled.
  // GOTO raises in the same place.
  if (kvr_parser_compile_expr(context) <= 0) return fail(context, saved);
  put_op(context, Opcode::op_do_call_if);
  return kvr_parser_consumed(context, saved);
}

// Unlike DO and JOB, this goes straight to the plain entryref and never tries the form with
// actuals.
int kvr_parser_compile_goto_arg(ParserContext& context) {
  if (const int n = compile_indirect_arg(context, OpcodeExt::op_goto_indirect); n > 0) return n;
  const ParserMark saved = kvr_parser_mark(context);
  if (kvr_parser_compile_entryref(context) <= 0) return fail(context, saved);
  if (!at_char(context, ':')) {
    put_op(context, Opcode::op_goto);
    return kvr_parser_consumed(context, saved);
  }
  ++context.cursor;
  if (kvr_parser_compile_expr(context) <= 0) raise_argument(context, saved, sw_goto);
  put_op(context, Opcode::op_goto_if);
  return kvr_parser_consumed(context, saved);
}

// The code expression comes before its condition, so "x:c" emits x, c, op_if_then and op_xecute.
int kvr_parser_compile_xecute_arg(ParserContext& context) {
  if (const int n = compile_indirect_arg(context, OpcodeExt::op_xecute_indirect); n > 0) return n;
  const ParserMark saved = kvr_parser_mark(context);
  if (kvr_parser_compile_expr(context) <= 0) return fail(context, saved);
  if (at_char(context, ':')) {
    ++context.cursor;
    if (kvr_parser_compile_expr(context) <= 0) return fail(context, saved);
    put_op(context, Opcode::op_if_then);  // its operand is the op below, run when the condition holds
  }
  // This op must directly follow op_if_then when there is a condition; anything emitted between
  // the two would become the operand instead.
  put_op(context, Opcode::op_xecute);
  return kvr_parser_consumed(context, saved);
}

int kvr_parser_compile_job_arg(ParserContext& context) {
  if (const int n = compile_indirect_arg(context, OpcodeExt::op_job_indirect); n > 0) return n;
  const ParserMark saved = kvr_parser_mark(context);
  if (compile_call_target(context) <= 0) return fail(context, saved);
  int count = 0;
  // With no ":" compile_timeout is not called, so the null that stands for the time-out is pushed
  // here.
  if (!at_char(context, ':')) {
    put_op(context, Opcode::op_push_null);
  } else {
    ++context.cursor;
    count = compile_jobparams(context);
    // A count of 0 is valid, since a time-out may follow with no parameters, as in "::5" after the
    // target. Only a negative count fails.
    if (count < 0 || !compile_timeout(context)) return fail(context, saved);
  }
  put_op(context, Opcode::op_job);
  put_count(context, count);
  return kvr_parser_consumed(context, saved);
}

// The module name passed on is used only when the argument has too many values; it does not affect
// the emitted code.
int kvr_parser_compile_view_arg(ParserContext& context) {
  if (const int n = compile_indirect_arg(context, OpcodeExt::op_view_indirect); n > 0) return n;
  return compile_value_list(context, OpcodeExt::op_view, "kvr_parser_view");
}

int kvr_parser_compile_break_arg(ParserContext& context) {
  if (const int n = compile_indirect_arg(context, OpcodeExt::op_break_indirect); n > 0) return n;
  return compile_value_list(context, OpcodeExt::op_break_args, "kvr_parser_break");
}

}  // namespace kovra
