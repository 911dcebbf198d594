#include "engine/compiler/kvr_parser_commands.h"

#include <cstring>

#include "engine/compiler/kvr_parser_chars.h"
#include "engine/compiler/kvr_parser_expr.h"
#include "engine/compiler/kvr_parser_lex.h"
#include "engine/runtime/kvr_opcodes.h"
#include "engine/runtime/rt_error.h"

namespace kovra {

namespace {

constexpr const char* kModule = "kvr_parser";
constexpr const char* kSetModule = "kvr_parser_set";
// Command errors have no source line of their own.
constexpr int kCommandLine = 0;
// op_set counts its targets in one byte.
constexpr int kMaxSetTargets = 255;

enum ArgumentRule {
  ar_syntax,     // an argument raises SYNTAX with the command's word
  ar_tx_unimpl,  // an argument turns the whole command into op_tx_args; the rest of the line is skipped
  ar_list,       // arguments through the command's argument compiler
};

enum ListRule {
  lr_strict,   // after an argument only ",", white space or the end
  lr_lenient,  // anything but "," ends the list; the line rules judge the rest
  lr_single,   // one argument, then only white space or the end
};

using ArgumentCompiler = int (*)(ParserContext& context);

struct CommandForm {
  const char* full;
  const char* abbreviation;  // null: the full name only
  Opcode argumentless;
  bool arguments_required;
  bool postcond;
  ArgumentRule arguments;
  ArgumentCompiler argument;
  ListRule list;
  SyntaxWord word;
};

int compile_quit_arg(ParserContext& context);

constexpr CommandForm kElse{"ELSE", "E", Opcode::op_else, false, false, ar_syntax, nullptr, lr_strict, sw_else};
constexpr CommandForm kHalt{"HALT", nullptr, Opcode::op_halt, false, true, ar_syntax, nullptr, lr_strict, sw_h};
constexpr CommandForm kHang{"HANG",    nullptr,  Opcode::op_hang, true, true, ar_list, kvr_parser_compile_hang_arg,
                            lr_strict, sw_hang};
constexpr CommandForm kH{nullptr, "H", Opcode::op_halt, false, true, ar_list, kvr_parser_compile_hang_arg, lr_strict, sw_h};
constexpr CommandForm kQuit{"QUIT", "Q", Opcode::op_quit, false, true, ar_list, compile_quit_arg, lr_single, sw_quit};
constexpr CommandForm kSet{"SET",      "S",   Opcode::op_nop, true, true, ar_list, kvr_parser_compile_set_arg,
                           lr_lenient, sw_set};
constexpr CommandForm kWrite{"WRITE",    "W",     Opcode::op_zwrite_all, false, true, ar_list, kvr_parser_compile_write_arg,
                             lr_lenient, sw_write};
constexpr CommandForm kTcommit{"TCOMMIT", "TC",    Opcode::op_tcommit, false, true, ar_tx_unimpl, nullptr,
                               lr_strict, sw_tcommit};
constexpr CommandForm kTrestart{"TRESTART", "TRE",     Opcode::op_trestart, false, true, ar_tx_unimpl, nullptr,
                                lr_strict,  sw_trestart};
constexpr CommandForm kTrollback{"TROLLBACK", "TRO",      Opcode::op_trollback, false, true, ar_tx_unimpl, nullptr,
                                 lr_strict,   sw_trollback};
constexpr CommandForm kTstart{"TSTART", "TS", Opcode::op_tstart, false, true, ar_tx_unimpl, nullptr, lr_strict, sw_tstart};

std::size_t text_length(const char* s) { return s == nullptr ? 0 : std::strlen(s); }

bool at_end(const ParserContext& context) { return kvr_parser_remaining(context) == 0; }

bool at_char(const ParserContext& context, char c) { return !at_end(context) && *context.cursor == c; }

bool at_white(const ParserContext& context) {
  return !at_end(context) && kvr_char_is(static_cast<unsigned char>(*context.cursor), cc_white);
}

// Where an argument may end: the end of the line, "," or white space.
bool at_argument_end(const ParserContext& context) {
  return at_end(context) || at_char(context, ',') || at_white(context);
}

void put_op(ParserContext& context, Opcode op) { rt_op_lenta_put_byte(context.line, kvr_op_byte(op)); }

void put_ext(ParserContext& context, OpcodeExt op) {
  put_op(context, Opcode::op_prefix);
  rt_op_lenta_put_byte(context.line, static_cast<uint8_t>(op));
}

// Puts the cursor and the line tape back; the result for a form that does not fit.
int fail(ParserContext& context, const ParserMark& saved) {
  kvr_parser_restore(context, saved);
  return 0;
}

[[noreturn]] void raise_command(const ParserContext& context, SyntaxWord word) {
  kvr_parser_raise_syntax(word, kModule, kCommandLine, kvr_parser_whole_line(context));
}

// An argument form that is broken beyond retrying: the context is put back first, so
// that a stored line in error keeps the argument's text.
[[noreturn]] void raise_argument(ParserContext& context, const ParserMark& saved, SyntaxWord word) {
  fail(context, saved);
  raise_command(context, word);
}

// "@" and an atom ending the argument: the atom and the command's indirection op.
// 0 when the form does not fit; the atom's own failure is left to the caller.
int compile_indirect_arg(ParserContext& context, OpcodeExt indirection) {
  if (!at_char(context, '@')) return 0;
  const ParserMark saved = kvr_parser_mark(context);
  ++context.cursor;
  if (kvr_parser_compile_expratom(context) <= 0 || !at_argument_end(context)) return fail(context, saved);
  put_ext(context, indirection);
  return kvr_parser_consumed(context, saved);
}

// ---- WRITE ----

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

// ---- SET ----

// A variable in write context; "$" targets fail here.
int compile_set_target(ParserContext& context) {
  if (at_char(context, '$')) return 0;
  return kvr_parser_compile_glvn(context, false);
}

// One target or a parenthesised list: the count, or 0 when none fits.
int compile_set_targets(ParserContext& context) {
  if (!at_char(context, '(')) return compile_set_target(context) > 0 ? 1 : 0;
  const ParserMark saved = kvr_parser_mark(context);
  ++context.cursor;
  int count = 0;
  for (;;) {
    if (compile_set_target(context) <= 0 || ++count > kMaxSetTargets) return fail(context, saved);
    if (at_char(context, ')')) break;
    if (!at_char(context, ',')) return fail(context, saved);
    ++context.cursor;
  }
  ++context.cursor;
  return count;
}

int compile_set_normal(ParserContext& context) {
  const ParserMark saved = kvr_parser_mark(context);
  const int count = compile_set_targets(context);
  if (count <= 0 || !at_char(context, '=')) return fail(context, saved);
  ++context.cursor;
  if (kvr_parser_compile_expr(context) <= 0) return fail(context, saved);
  put_op(context, Opcode::op_set);
  rt_op_lenta_put_byte(context.line, static_cast<uint8_t>(count));
  return kvr_parser_consumed(context, saved);
}

// ---- QUIT ----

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
    fail(context, saved);  // subscript indirection: the whole is an expression
  }
  if (kvr_parser_compile_expr(context) <= 0) return fail(context, saved);
  put_op(context, Opcode::op_quit_value);
  return kvr_parser_consumed(context, saved);
}

// ---- the common command pattern ----

void patch_postcond(ParserContext& context, int32_t placeholder) {
  if (placeholder < 0) return;
  const auto distance = static_cast<uint16_t>(context.line.length - placeholder);
  context.line.data[placeholder] = static_cast<uint8_t>(distance);
  context.line.data[placeholder + 1] = static_cast<uint8_t>(distance >> 8);
}

void emit_argumentless(ParserContext& context, const CommandForm& form) {
  if (form.arguments_required) raise_command(context, form.word);
  put_op(context, form.argumentless);
}

void compile_arguments(ParserContext& context, const CommandForm& form) {
  for (;;) {
    if (form.argument(context) <= 0) raise_command(context, form.word);
    if (at_char(context, ',')) {
      if (form.list == lr_single) raise_command(context, form.word);
      ++context.cursor;
      continue;
    }
    if (form.list != lr_lenient && !at_end(context) && !at_white(context)) raise_command(context, form.word);
    return;
  }
}

// Keyword, postconditional, then the argumentless form or the arguments.
int compile_form(ParserContext& context, const CommandForm& form) {
  const ParserMark start = kvr_parser_mark(context);
  const int matched = kvr_parser_match_keyword(form.full, text_length(form.full), form.abbreviation,
                                               text_length(form.abbreviation), start.cursor,
                                               kvr_parser_remaining(context));
  if (matched < 0) return 0;
  context.cursor += matched;
  int32_t placeholder = -1;
  if (form.postcond && kvr_parser_compile_postcond(context) > 0) placeholder = context.line.length - 2;
  if (at_end(context)) {
    emit_argumentless(context, form);
    patch_postcond(context, placeholder);
    return kvr_parser_consumed(context, start);
  }
  if (!at_white(context)) raise_command(context, form.word);
  const char* space = context.cursor++;
  if (at_end(context) || at_char(context, ';') || at_white(context)) {
    context.cursor = space;  // the line rules skip the spaces and a comment
    emit_argumentless(context, form);
    patch_postcond(context, placeholder);
    return kvr_parser_consumed(context, start);
  }
  switch (form.arguments) {
    case ar_syntax: raise_command(context, form.word);
    case ar_tx_unimpl:
      kvr_parser_restore(context, start);
      put_op(context, Opcode::op_tx_args);
      context.cursor += kvr_parser_remaining(context);
      return kvr_parser_consumed(context, start);
    case ar_list: compile_arguments(context, form); break;
  }
  patch_postcond(context, placeholder);
  return kvr_parser_consumed(context, start);
}

char upper_at(const ParserContext& context, std::size_t i) {
  if (kvr_parser_remaining(context) <= i) return '\0';
  const char c = context.cursor[i];
  return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}

CommandCompiler find_t_command(const ParserContext& context) {
  switch (upper_at(context, 1)) {
    case 'C': return kvr_parser_compile_tcommit;
    case 'S': return kvr_parser_compile_tstart;
    case 'R':
      if (upper_at(context, 2) == 'O') return kvr_parser_compile_trollback;
      if (upper_at(context, 2) == 'E') return kvr_parser_compile_trestart;
      return nullptr;
    default: return nullptr;
  }
}

}  // namespace

CommandCompiler kvr_parser_find_command(const ParserContext& context) {
  switch (upper_at(context, 0)) {
    case 'E': return kvr_parser_compile_else;
    case 'H': return kvr_parser_compile_h;
    case 'Q': return kvr_parser_compile_quit;
    case 'S': return kvr_parser_compile_set;
    case 'T': return find_t_command(context);
    case 'W': return kvr_parser_compile_write;
    default: return nullptr;
  }
}

int kvr_parser_compile_postcond(ParserContext& context) {
  if (at_end(context)) return -1;
  if (!at_char(context, ':')) return 0;
  const ParserMark saved = kvr_parser_mark(context);
  ++context.cursor;
  if (kvr_parser_compile_expr(context) <= 0) return fail(context, saved);
  put_op(context, Opcode::op_postcond);
  rt_op_lenta_put_word(context.line, 0);  // a jump never patched skips nothing
  return kvr_parser_consumed(context, saved);
}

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

int kvr_parser_compile_set_arg(ParserContext& context) {
  if (const int n = compile_set_normal(context); n > 0) return n;
  if (!at_char(context, '@')) return 0;
  const ParserMark saved = kvr_parser_mark(context);
  ++context.cursor;
  if (kvr_parser_compile_expratom(context) <= 0) {
    fail(context, saved);
    rt_raise_kind(ek_syntax, kSetModule, kCommandLine);
  }
  if (!at_argument_end(context)) return fail(context, saved);
  put_ext(context, OpcodeExt::op_set_indirect);
  return kvr_parser_consumed(context, saved);
}

int kvr_parser_compile_hang_arg(ParserContext& context) {
  if (const int n = compile_indirect_arg(context, OpcodeExt::op_hang_indirect); n > 0) return n;
  const ParserMark saved = kvr_parser_mark(context);
  if (kvr_parser_compile_expr(context) <= 0) return fail(context, saved);
  put_op(context, Opcode::op_hang);
  return kvr_parser_consumed(context, saved);
}

int kvr_parser_compile_else(ParserContext& context) { return compile_form(context, kElse); }

int kvr_parser_compile_h(ParserContext& context) {
  for (const CommandForm* form : {&kHalt, &kHang, &kH})
    if (const int n = compile_form(context, *form); n > 0) return n;
  return 0;
}

int kvr_parser_compile_quit(ParserContext& context) { return compile_form(context, kQuit); }
int kvr_parser_compile_set(ParserContext& context) { return compile_form(context, kSet); }
int kvr_parser_compile_tcommit(ParserContext& context) { return compile_form(context, kTcommit); }
int kvr_parser_compile_trestart(ParserContext& context) { return compile_form(context, kTrestart); }
int kvr_parser_compile_trollback(ParserContext& context) { return compile_form(context, kTrollback); }
int kvr_parser_compile_tstart(ParserContext& context) { return compile_form(context, kTstart); }
int kvr_parser_compile_write(ParserContext& context) { return compile_form(context, kWrite); }

}  // namespace kovra
