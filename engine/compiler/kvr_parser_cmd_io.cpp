// The argument compilers of the device commands: WRITE.
#include "engine/compiler/kvr_parser_command_form.h"
#include "engine/compiler/kvr_parser_commands.h"
#include "engine/compiler/kvr_parser_expr.h"

namespace kovra {

namespace {

// "?" and the column expression: op 6; a missing expression raises SYNTAX "WRITE TAB".
void compile_write_tab(ParserContext& context, const ParserMark& argument) {
  ++context.cursor;
  if (kvr_parser_compile_expr(context) <= 0) raise_argument(context, argument, sw_write_tab);
  put_op(context, Opcode::op_write_tab);
}

// After "!" or "#": more "!" and "#", and a "?" column that ends the sequence.
void compile_format_seq(ParserContext& context, const ParserMark& argument) {
  for (;;) {
    if (at_char(context, '!')) {
      put_op(context, Opcode::op_write_newline);
    } else if (at_char(context, '#')) {
      put_op(context, Opcode::op_write_formfeed);
    } else if (at_char(context, '?')) {
      compile_write_tab(context, argument);
      break;
    } else {
      break;
    }
    ++context.cursor;
  }
}

}  // namespace

int kvr_parser_compile_write_arg(ParserContext& context) {
  if (const int n = compile_indirect_arg(context, OpcodeExt::op_write_indirect); n > 0) return n;
  const ParserMark saved = kvr_parser_mark(context);
  switch (at_end(context) ? '\0' : *context.cursor) {
    case '!':
    case '#':
      compile_format_seq(context, saved);
      return kvr_parser_consumed(context, saved);
    case '*':
      ++context.cursor;
      if (kvr_parser_compile_expr(context) <= 0) raise_argument(context, saved, sw_write_char);
      put_op(context, Opcode::op_write_char);
      return kvr_parser_consumed(context, saved);
    case '?':
      compile_write_tab(context, saved);
      return kvr_parser_consumed(context, saved);
    default:
      if (kvr_parser_compile_expr(context) <= 0) return fail(context, saved);
      put_op(context, Opcode::op_write_expr);
      return kvr_parser_consumed(context, saved);
  }
}

}  // namespace kovra
