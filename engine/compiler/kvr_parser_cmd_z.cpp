// The Z commands: the built-in ones' argument compilers and the call of %ZCMD for any other.
#include "engine/compiler/kvr_parser_command_form.h"
#include "engine/compiler/kvr_parser_commands.h"
#include "engine/compiler/kvr_parser_entryref.h"
#include "engine/compiler/kvr_parser_expr.h"
#include "engine/compiler/rt_sym_tab.h"

namespace kovra {

namespace {

// An expression and its extended op.
int compile_expr_arg(ParserContext& context, OpcodeExt op) {
  const ParserMark saved = kvr_parser_mark(context);
  if (kvr_parser_compile_expr(context) <= 0) return fail(context, saved);
  put_ext(context, op);
  return kvr_parser_consumed(context, saved);
}

// literal(name), 254 124: the call record of label name in %ZCMD.
void put_zcmd_record(ParserContext& context, const char* name, std::size_t length) {
  kvr_parser_emit_literal(name, length, kTripleLiteral, context);
  put_ext(context, OpcodeExt::op_zcmd);
}

// One form serves all the commands that kvr_parser_compile_zcommand handles. It is handed to
// compile_postcond_of and arguments_follow, while the arguments themselves are compiled in that
// function's own loop.
constexpr CommandForm kZcommand{"", nullptr, kNoCode, al_code, true, ar_list, nullptr, lr_lenient, sw_zcommand};

}  // namespace

int kvr_parser_compile_znspace_arg(ParserContext& context) {
  if (const int n = compile_indirect_arg(context, OpcodeExt::op_znspace_indirect); n > 0) return n;
  return compile_expr_arg(context, OpcodeExt::op_znspace);
}

int kvr_parser_compile_zzdump_arg(ParserContext& context) {
  if (const int n = compile_indirect_arg(context, OpcodeExt::op_zzdump_indirect); n > 0) return n;
  return compile_expr_arg(context, OpcodeExt::op_zzdump);
}

int kvr_parser_compile_ztrap_arg(ParserContext& context) {
  if (const int n = compile_indirect_arg(context, OpcodeExt::op_ztrap_indirect); n > 0) return n;
  return compile_expr_arg(context, OpcodeExt::op_ztrap);
}

// The argument has to be a variable reference, so this does not go through compile_expr_arg, which
// would take any expression.
int kvr_parser_compile_zwrite_arg(ParserContext& context) {
  if (const int n = compile_indirect_arg(context, OpcodeExt::op_zwrite_indirect); n > 0) return n;
  const ParserMark saved = kvr_parser_mark(context);
  if (kvr_parser_compile_glvn(context, false) <= 0) return fail(context, saved);
  put_ext(context, OpcodeExt::op_zwrite);
  return kvr_parser_consumed(context, saved);
}

int kvr_parser_compile_znew_arg(ParserContext& context) {
  if (const int n = compile_indirect_arg(context, OpcodeExt::op_znew_indirect); n > 0) return n;
  const ParserMark saved = kvr_parser_mark(context);
  // The list form is tried first and carries its count. A plain name goes on from the same cursor
  // with no restore in between, so compile_lname_list must leave the context as it was when no
  // list fits.
  if (const int count = compile_lname_list(context); count > 0) {
    put_ext(context, OpcodeExt::op_znew_except);
    put_count(context, count);
    return kvr_parser_consumed(context, saved);
  }
  if (kvr_parser_compile_lname(context) <= 0) return fail(context, saved);
  put_ext(context, OpcodeExt::op_znew);
  return kvr_parser_consumed(context, saved);
}

// The code has a fixed layout whatever was written: the first place, two values for the end of the
// range, two nulls, and then the two ops. Parts left out are filled with nulls to keep it so.
int kvr_parser_compile_zprint_arg(ParserContext& context) {
  if (const int n = compile_indirect_arg(context, OpcodeExt::op_zprint_indirect); n > 0) return n;
  const ParserMark saved = kvr_parser_mark(context);
  if (kvr_parser_compile_place(context) <= 0) return fail(context, saved);
  if (!at_char(context, ':')) {
    put_op(context, Opcode::op_push_null);
    put_op(context, Opcode::op_push_null);
  } else {
    ++context.cursor;
    // The label and the offset are chosen separately, and each gives one value: ":a" gives a and
    // null, ":+3" gives null and 3, ":a+3" gives a and 3. With neither, the label part fails and
    // so does the argument.
    if (at_char(context, '+')) put_op(context, Opcode::op_push_null);
    else if (kvr_parser_compile_label_part(context) <= 0) return fail(context, saved);
    if (!at_char(context, '+')) {
      put_op(context, Opcode::op_push_null);
    } else {
      ++context.cursor;
      if (kvr_parser_compile_expr(context) <= 0) return fail(context, saved);
    }
  }
  put_op(context, Opcode::op_push_null);
  put_op(context, Opcode::op_push_null);
  put_op(context, Opcode::op_call_record_offset);
  put_ext(context, OpcodeExt::op_zprint);
  return kvr_parser_consumed(context, saved);
}

int kvr_parser_compile_zcommand(ParserContext& context) {
  const ParserMark start = kvr_parser_mark(context);
  const char* name = context.cursor;
  const std::size_t length = kvr_parser_name_length(kvr_parser_remaining(context), name).count;
  // With no name at the cursor nothing has been consumed or emitted, so 0 is returned without a
  // restore.
  if (length == 0) return 0;
  context.cursor += length;
  // The postcondition's jump is left open here and closed by patch_postcond after the last call,
  // on both paths below, so one condition governs all the calls.
  const int32_t placeholder = compile_postcond_of(context, kZcommand);
  // Without arguments there is still one call, made with the bare record and no actuals.
  if (!arguments_follow(context, kZcommand)) {
    put_zcmd_record(context, name, length);
    put_op(context, Opcode::op_do_call);
    patch_postcond(context, placeholder);
    return kvr_parser_consumed(context, start);
  }
  for (;;) {  // each argument is one call with one actual
    // The record is emitted afresh in each round because each op_do_call needs its own: "a,b"
    // gives two complete calls of the same label, a first. The name still points at the source
    // text, which the moving cursor does not change.
    put_zcmd_record(context, name, length);
    // A missing expression raises at once, also after a trailing ",", instead of returning a
    // failure to the caller.
    if (kvr_parser_compile_expr(context) <= 0) raise_command(context, sw_zcommand);
    put_op(context, Opcode::op_arg_value);
    put_op(context, Opcode::op_skip8);
    // The count is fixed at 1 because each round compiles exactly one expression as the actual.
    put_count(context, 1);
    put_op(context, Opcode::op_do_call);
    if (!at_char(context, ',')) break;
    ++context.cursor;
  }
  patch_postcond(context, placeholder);
  return kvr_parser_consumed(context, start);
}

}  // namespace kovra
