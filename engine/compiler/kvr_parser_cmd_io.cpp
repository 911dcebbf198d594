// The argument compilers of the device commands: WRITE, READ, OPEN, USE, CLOSE.
#include "engine/compiler/kvr_parser_command_form.h"
#include "engine/compiler/kvr_parser_commands.h"
#include "engine/compiler/kvr_parser_entryref.h"
#include "engine/compiler/kvr_parser_expr.h"

namespace kovra {

namespace {

// The limit counts pairs, and each pair puts two values in the code.
constexpr int kMaxDevParams = opcode_layout::kMaxDeviceParamPairs;

// "?" and the column expression: op 6; a missing expression raises SYNTAX "WRITE TAB".
void compile_write_tab(ParserContext& context, const ParserMark& argument) {
  // The mark passed in is that of the whole argument, so for "!!?" with no column the error is
  // raised with the position of the first "!", not of the "?".
  ++context.cursor;
  if (kvr_parser_compile_expr(context) <= 0) raise_argument(context, argument, sw_write_tab);
  put_op(context, Opcode::op_write_tab);
}

// After "!" or "#": more "!" and "#", and a "?" column that ends the sequence.
void compile_format_seq(ParserContext& context, const ParserMark& argument) {
  // Each round emits one op, so "!!#?10" gives two newlines, a form feed, and then the column with
  // op_write_tab.
  for (;;) {
    if (at_char(context, '!')) {
      put_op(context, Opcode::op_write_newline);
    } else if (at_char(context, '#')) {
      put_op(context, Opcode::op_write_formfeed);
    } else if (at_char(context, '?')) {
      compile_write_tab(context, argument);
      // compile_write_tab has already moved past the "?" and its expression, so the loop must end
      // without the cursor step below, which would skip a character of what follows.
      break;
    } else {
      break;
    }
    ++context.cursor;
  }
}

// "/" name and op 36 with no list, or "(" expressions ")" and op 36 with their count + 1.
// The expressions become actuals of a call record: more than it holds raise PARAMLIMIT.
int compile_mnemonic(ParserContext& context) {
  const ParserMark saved = kvr_parser_mark(context);
  ++context.cursor;
  const std::size_t n = kvr_parser_name_length(kvr_parser_remaining(context), context.cursor).count;
  if (n == 0) return fail(context, saved);
  kvr_parser_emit_literal(context.cursor, n, kTripleLiteral, context);
  context.cursor += n;
  int count = 0;
  if (at_char(context, '(')) {
    ++context.cursor;
    for (;;) {
      // The count holds the expressions compiled so far, so the test stops one more from being
      // added to a full record.
      if (count == kMaxActuals) kvr_parser_raise_paramlimit();
      // An expression is required after "(" and after each ",", so "/x()" and "/x(a,)" both fail.
      if (kvr_parser_compile_expr(context) <= 0) return fail(context, saved);
      ++count;
      if (at_char(context, ')')) break;
      if (!at_char(context, ',')) return fail(context, saved);
      ++context.cursor;
    }
    ++context.cursor;
    // Counting the name keeps the two forms apart: "/x" emits 0, "/x(a)" emits 2 and "/x(a,b)"
    // emits 3, so a count of 1 does not occur.
    ++count;  // the name
  }
  put_op(context, Opcode::op_write_mnemonic);
  put_count(context, count);
  return kvr_parser_consumed(context, saved);
}

// A pair: "/" keyword and "=" value or 107, or 107 and a positional value.
int compile_devparam(ParserContext& context) {
  const ParserMark saved = kvr_parser_mark(context);
  // Every successful path leaves exactly two values, keyword then value, with a null for the one
  // not given. "/k=v" gives k and v, "/k" gives k and null, and a plain v gives null and v.
  if (!at_char(context, '/')) {
    put_op(context, Opcode::op_push_null);
    if (kvr_parser_compile_expr(context) <= 0) return fail(context, saved);
    return kvr_parser_consumed(context, saved);
  }
  ++context.cursor;
  const std::size_t n = kvr_parser_name_length(kvr_parser_remaining(context), context.cursor).count;
  if (n == 0) return fail(context, saved);
  kvr_parser_emit_literal(context.cursor, n, kTripleLiteral, context);
  context.cursor += n;
  if (!at_char(context, '=')) {
    put_op(context, Opcode::op_push_null);
    return kvr_parser_consumed(context, saved);
  }
  ++context.cursor;
  if (kvr_parser_compile_expr(context) <= 0) return fail(context, saved);
  return kvr_parser_consumed(context, saved);
}

// One pair, or "(" pairs separated by ":" ")" with 107 107 for an empty position: the
// number of positions, or 0 when none fits.
int compile_devparams(ParserContext& context) {
  // A single pair without parentheses counts as one position, and a failure becomes 0, which
  // callers may read as no parameters.
  if (!at_char(context, '(')) return compile_devparam(context) > 0 ? 1 : 0;
  const ParserMark saved = kvr_parser_mark(context);
  ++context.cursor;
  int count = 0;
  for (;;) {
    if (++count > kMaxDevParams) return fail(context, saved);
    // An empty position still takes a full pair, so that later ones keep their place: "(a::b)"
    // counts 3 positions and emits six values, the middle two null. The separator is left for the
    // tests below.
    if (at_char(context, ':') || at_char(context, ')')) {
      put_op(context, Opcode::op_push_null);
      put_op(context, Opcode::op_push_null);
    } else if (compile_devparam(context) <= 0) {
      return fail(context, saved);
    }
    if (at_char(context, ')')) break;
    if (!at_char(context, ':')) return fail(context, saved);
    ++context.cursor;
  }
  ++context.cursor;
  return count;
}

// At "::": 107 for the timeout, then the mnemonic space.
bool compile_mnemonic_space_only(ParserContext& context) {
  // The length test must come before cursor[1] is read, as the first ":" may be the last character
  // of the line.
  if (!at_char(context, ':') || kvr_parser_remaining(context) < 2 || context.cursor[1] != ':') return false;
  // Only the first ":" is stepped over. The second is left for compile_timeout, which here
  // compiles the mnemonic space with the same ":" expression form.
  ++context.cursor;
  put_op(context, Opcode::op_push_null);
  return compile_timeout(context);
}

// After the ":" that follows the device: the parameter count, or -1 when nothing fits.
// Tried in turn: params[:timeout[:space]], [params]::space, :timeout[:space].
int compile_open_params(ParserContext& context) {
  const ParserMark saved = kvr_parser_mark(context);
  // The first compile_timeout takes the time-out and the second the mnemonic space. The code for
  // both follows the parameters, in that order.
  if (const int count = compile_devparams(context);
      count > 0 && compile_timeout(context) && compile_timeout(context))
    return count;
  // A failed attempt may have emitted part of its code, so each new form starts from the mark;
  // otherwise values would appear twice.
  kvr_parser_restore(context, saved);
  const int count = compile_devparams(context);
  // The count may be 0 here, when the space is given without parameters. That is a success, which
  // is why failure is reported as -1.
  if (compile_mnemonic_space_only(context)) return count;
  kvr_parser_restore(context, saved);
  // compile_timeout also succeeds when there is no ":", so without this test text that fits no
  // form would be accepted as having no parameters.
  if (at_char(context, ':') && compile_timeout(context) && compile_timeout(context)) return 0;
  kvr_parser_restore(context, saved);
  return -1;
}

}  // namespace

int kvr_parser_compile_write_arg(ParserContext& context) {
  if (const int n = compile_indirect_arg(context, OpcodeExt::op_write_indirect); n > 0) return n;
  const ParserMark saved = kvr_parser_mark(context);
  // At the end of the line the cursor is not read; the zero character stands in and leads to the
  // default case.
  switch (at_end(context) ? '\0' : *context.cursor) {
    case '!':
    case '#':
      compile_format_seq(context, saved);
      return kvr_parser_consumed(context, saved);
    case '*':
      ++context.cursor;
      // The leading "*" already settles the form, so a missing expression raises an error of its
      // own. In the default case nothing is settled and the argument merely fails.
      if (kvr_parser_compile_expr(context) <= 0) raise_argument(context, saved, sw_write_char);
      put_op(context, Opcode::op_write_char);
      return kvr_parser_consumed(context, saved);
    case '?':
      compile_write_tab(context, saved);
      return kvr_parser_consumed(context, saved);
    case '/':
      if (compile_mnemonic(context) <= 0) raise_argument(context, saved, sw_write_mnemonic);
      return kvr_parser_consumed(context, saved);
    default:
      if (kvr_parser_compile_expr(context) <= 0) return fail(context, saved);
      put_op(context, Opcode::op_write_expr);
      return kvr_parser_consumed(context, saved);
  }
}

int kvr_parser_compile_read_arg(ParserContext& context) {
  if (const int n = compile_indirect_arg(context, OpcodeExt::op_read_indirect); n > 0) return n;
  const ParserMark saved = kvr_parser_mark(context);
  switch (at_end(context) ? '\0' : *context.cursor) {
    case '!':
    case '#':
      compile_format_seq(context, saved);
      return kvr_parser_consumed(context, saved);
    case '*':
      ++context.cursor;
      // READ stores into its target, so a variable is required here where WRITE takes any
      // expression.
      if (kvr_parser_compile_glvn(context, false) <= 0) raise_argument(context, saved, sw_read_char);
      if (!compile_timeout(context)) return fail(context, saved);
      put_op(context, Opcode::op_read_char);
      return kvr_parser_consumed(context, saved);
    case '?':
      ++context.cursor;
      // The column is compiled here and not through compile_write_tab so that the error is READ's
      // own; the op emitted is the same.
      if (kvr_parser_compile_expr(context) <= 0) raise_argument(context, saved, sw_read_tab);
      put_op(context, Opcode::op_write_tab);
      return kvr_parser_consumed(context, saved);
    case '/':
      if (compile_mnemonic(context) <= 0) raise_argument(context, saved, sw_read_mnemonic);
      return kvr_parser_consumed(context, saved);
    case '"':
      // Only a string literal can be a prompt. Text that starts in any other way than the cases
      // above is taken as the variable to read into.
      if (kvr_parser_compile_string(context, false) <= 0) return fail(context, saved);
      put_op(context, Opcode::op_write_expr);  // the prompt
      return kvr_parser_consumed(context, saved);
    default: break;
  }
  if (kvr_parser_compile_glvn(context, false) <= 0) return fail(context, saved);
  // The length limit always has a value in the code, null when no "#" is given, so op_read finds
  // the same layout either way. "x#5:10" emits x, 5, 10 and op_read.
  if (!at_char(context, '#')) {
    put_op(context, Opcode::op_push_null);
  } else {
    ++context.cursor;
    if (kvr_parser_compile_expr(context) <= 0) return fail(context, saved);
  }
  if (!compile_timeout(context)) return fail(context, saved);
  put_op(context, Opcode::op_read);
  return kvr_parser_consumed(context, saved);
}

int kvr_parser_compile_open_arg(ParserContext& context) {
  if (const int n = compile_indirect_arg(context, OpcodeExt::op_open_indirect); n > 0) return n;
  const ParserMark saved = kvr_parser_mark(context);
  if (kvr_parser_compile_expr(context) <= 0) return fail(context, saved);
  int count = 0;
  // The two nulls stand for the time-out and the mnemonic space, which compile_open_params would
  // otherwise have emitted, so op_open has both in every case.
  if (!at_char(context, ':')) {
    put_op(context, Opcode::op_push_null);
    put_op(context, Opcode::op_push_null);
  } else {
    ++context.cursor;
    count = compile_open_params(context);
    if (count < 0) return fail(context, saved);
  }
  put_op(context, Opcode::op_open);
  put_count(context, count);
  return kvr_parser_consumed(context, saved);
}

namespace {

// USE and CLOSE: the device, then ":" and its parameters; USE may go on with ":" and
// a mnemonic space instead of parameters.
int compile_device_arg(ParserContext& context, OpcodeExt indirect, Opcode op, bool mnemonic_space) {
  if (const int n = compile_indirect_arg(context, indirect); n > 0) return n;
  const ParserMark saved = kvr_parser_mark(context);
  if (kvr_parser_compile_expr(context) <= 0) return fail(context, saved);
  int count = 0;
  if (at_char(context, ':')) {
    ++context.cursor;
    count = compile_devparams(context);
    // A count of 0 is accepted only for USE with a second ":", as in "d::s", where the space
    // follows directly. A lone "d:" fails, and so does "d::s" for CLOSE.
    if (count == 0 && !(mnemonic_space && at_char(context, ':'))) return fail(context, saved);
  }
  // For USE this compiles the mnemonic space through the time-out's ":" form. It runs even when no
  // ":" was given, so that the space has its place before op_use.
  if (mnemonic_space && !compile_timeout(context)) return fail(context, saved);
  put_op(context, op);
  put_count(context, count);
  return kvr_parser_consumed(context, saved);
}

}  // namespace

int kvr_parser_compile_use_arg(ParserContext& context) {
  return compile_device_arg(context, OpcodeExt::op_use_indirect, Opcode::op_use, true);
}

// With the last argument false no mnemonic space is compiled, so only the device and its
// parameters come before op_close, and a further ":" is left unread.
int kvr_parser_compile_close_arg(ParserContext& context) {
  return compile_device_arg(context, OpcodeExt::op_close_indirect, Opcode::op_close, false);
}

}  // namespace kovra
