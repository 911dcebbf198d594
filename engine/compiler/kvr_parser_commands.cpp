#include "engine/compiler/kvr_parser_commands.h"

#include <cstring>

#include "engine/compiler/kvr_parser_chars.h"
#include "engine/compiler/kvr_parser_entryref.h"
#include "engine/compiler/kvr_parser_expr.h"
#include "engine/compiler/kvr_parser_lex.h"
#include "engine/runtime/kvr_opcodes.h"
#include "engine/runtime/rt_error.h"

namespace kovra {

namespace {

constexpr const char* kModule = "kvr_parser";
constexpr const char* kSetModule = "kvr_parser_set";
constexpr const char* kKillModule = "kvr_parser_kill";
// Command errors have no source line of their own.
constexpr int kCommandLine = 0;
// op_for_begin counts its parameters in one byte and their code length in a uint16.
constexpr int kMaxForParameters = 255;
constexpr int32_t kMaxForCode = 0xFFFF;
// Name lists count their names in one byte.
constexpr int kMaxNames = 255;
// References one LOCK argument may name.
constexpr int kMaxLockRefs = 256;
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

enum ArgumentlessRule {
  al_code,          // the argumentless code
  al_required,      // SYNTAX with the command's word
  al_routine_only,  // the code in routine mode, SYNTAX "DO ARGUMENTLESS" at run time
};

// One opcode, or op_prefix with its extended code.
struct Code {
  Opcode op;
  OpcodeExt ext;
};
constexpr Code plain(Opcode op) { return {op, OpcodeExt::op_zabs}; }
constexpr Code extended(OpcodeExt ext) { return {Opcode::op_prefix, ext}; }
constexpr Code kNoCode = plain(Opcode::op_nop);

using ArgumentCompiler = int (*)(ParserContext& context);

struct CommandForm {
  const char* full;
  const char* abbreviation;  // null: the full name only
  Code argumentless;
  ArgumentlessRule no_arguments;
  bool postcond;
  ArgumentRule arguments;
  ArgumentCompiler argument;
  ListRule list;
  SyntaxWord word;
  const char* unworded_module = nullptr;  // set: SYNTAX in this module, without the word
};

int compile_quit_arg(ParserContext& context);

constexpr CommandForm kDo{"DO",      "D",   plain(Opcode::op_do_block), al_routine_only, true, ar_list,
                          kvr_parser_compile_do_arg, lr_strict, sw_do};
constexpr CommandForm kElse{"ELSE", "E", plain(Opcode::op_else), al_code, false, ar_syntax, nullptr, lr_strict, sw_else};
constexpr CommandForm kGoto{"GOTO", "G", kNoCode, al_required, true, ar_list, kvr_parser_compile_goto_arg, lr_strict,
                            sw_goto};
constexpr CommandForm kHalt{"HALT", nullptr, plain(Opcode::op_halt), al_code, true, ar_syntax, nullptr, lr_strict, sw_h};
constexpr CommandForm kHang{"HANG",    nullptr,  kNoCode, al_required, true, ar_list, kvr_parser_compile_hang_arg,
                            lr_strict, sw_hang};
constexpr CommandForm kH{nullptr,   "H",  plain(Opcode::op_halt), al_code, true, ar_list, kvr_parser_compile_hang_arg,
                         lr_strict, sw_h};
constexpr CommandForm kIf{"IF",      "I",  plain(Opcode::op_if_test), al_code, false, ar_list, kvr_parser_compile_if_arg,
                          lr_strict, sw_if};
constexpr CommandForm kKill{"KILL", "K", plain(Opcode::op_kill_all), al_code, true, ar_list, kvr_parser_compile_kill_arg,
                            lr_lenient, sw_kill};
constexpr CommandForm kKsubscripts{"KSUBSCRIPTS", "KS",       extended(OpcodeExt::op_ksubscripts_all), al_code,
                                   true,          ar_list,    kvr_parser_compile_ksubscripts_arg,      lr_lenient,
                                   sw_kill,       kKillModule};
constexpr CommandForm kKvalue{"KVALUE", "KV",       extended(OpcodeExt::op_kvalue_all), al_code, true, ar_list,
                              kvr_parser_compile_kvalue_arg, lr_lenient, sw_kill, kKillModule};
constexpr CommandForm kLock{"LOCK", "L", plain(Opcode::op_lock_release_all), al_code, true, ar_list,
                            kvr_parser_compile_lock_arg, lr_strict, sw_lock};
constexpr CommandForm kMerge{"MERGE", "M", kNoCode, al_required, true, ar_list, kvr_parser_compile_merge_arg, lr_strict,
                             sw_merge};
constexpr CommandForm kNew{"NEW", "N", plain(Opcode::op_new_all), al_code, true, ar_list, kvr_parser_compile_new_arg,
                           lr_lenient, sw_new};
constexpr CommandForm kQuit{"QUIT",    "Q",  plain(Opcode::op_quit), al_code, true, ar_list, compile_quit_arg,
                            lr_single, sw_quit};
constexpr CommandForm kSet{"SET", "S", kNoCode, al_required, true, ar_list, kvr_parser_compile_set_arg, lr_lenient, sw_set};
constexpr CommandForm kWrite{"WRITE",    "W",      plain(Opcode::op_zwrite_all), al_code, true, ar_list,
                             kvr_parser_compile_write_arg, lr_lenient, sw_write};
constexpr CommandForm kXecute{"XECUTE",  "X",       kNoCode, al_required, true, ar_list, kvr_parser_compile_xecute_arg,
                              lr_strict, sw_xecute};
constexpr CommandForm kTcommit{"TCOMMIT", "TC",    plain(Opcode::op_tcommit), al_code, true, ar_tx_unimpl, nullptr,
                               lr_strict, sw_tcommit};
constexpr CommandForm kTrestart{"TRESTART", "TRE",     plain(Opcode::op_trestart), al_code, true, ar_tx_unimpl, nullptr,
                                lr_strict,  sw_trestart};
constexpr CommandForm kTrollback{"TROLLBACK", "TRO",      plain(Opcode::op_trollback), al_code, true, ar_tx_unimpl,
                                 nullptr,     lr_strict, sw_trollback};
constexpr CommandForm kTstart{"TSTART", "TS",     plain(Opcode::op_tstart), al_code, true, ar_tx_unimpl, nullptr,
                              lr_strict, sw_tstart};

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

void put_code(ParserContext& context, Code code) {
  if (code.op == Opcode::op_prefix) put_ext(context, code.ext);
  else put_op(context, code.op);
}

// Puts the cursor and the line tape back; the result for a form that does not fit.
int fail(ParserContext& context, const ParserMark& saved) {
  kvr_parser_restore(context, saved);
  return 0;
}

[[noreturn]] void raise_command(const ParserContext& context, SyntaxWord word) {
  kvr_parser_raise_syntax(word, kModule, kCommandLine, kvr_parser_whole_line(context));
}

[[noreturn]] void raise_form(const ParserContext& context, const CommandForm& form) {
  if (form.unworded_module == nullptr) raise_command(context, form.word);
  rt_raise_kind_text(ek_syntax, kCommandLine, form.unworded_module, "", kvr_parser_whole_line(context));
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

// ---- KILL, NEW, MERGE, LOCK ----

void put_count(ParserContext& context, int count) { rt_op_lenta_put_byte(context.line, static_cast<uint8_t>(count)); }

// "(" local names ")": the names and their count, or 0 when the form does not fit.
int compile_lname_list(ParserContext& context) {
  if (!at_char(context, '(') || kvr_parser_remaining(context) < 3) return 0;
  const ParserMark saved = kvr_parser_mark(context);
  ++context.cursor;
  int count = 0;
  for (;;) {
    if (kvr_parser_compile_lname(context) <= 0 || ++count > kMaxNames) return fail(context, saved);
    if (at_char(context, ')')) break;
    if (!at_char(context, ',')) return fail(context, saved);
    ++context.cursor;
  }
  ++context.cursor;
  return count;
}

// A name list with its op and count, or a variable with its op.
int compile_kill_form(ParserContext& context, Code except, Code one) {
  const ParserMark saved = kvr_parser_mark(context);
  if (const int count = compile_lname_list(context); count > 0) {
    put_code(context, except);
    put_count(context, count);
    return kvr_parser_consumed(context, saved);
  }
  if (kvr_parser_compile_glvn(context, false) <= 0) return fail(context, saved);
  put_code(context, one);
  return kvr_parser_consumed(context, saved);
}

// "$" and a special variable NEW may stack, optionally "=" a value.
struct NewSpecial {
  const char* full;
  const char* abbreviation;
  OpcodeExt plain;
  OpcodeExt with_value;
  bool value_allowed;
};
constexpr NewSpecial kNewSpecials[] = {
    {"TEST", "T", OpcodeExt::op_new_test, OpcodeExt::op_new_test_value, true},
    {"REFERENCE", "R", OpcodeExt::op_new_reference, OpcodeExt::op_new_reference_value, true},
    {"ESTACK", "ES", OpcodeExt::op_new_estack, OpcodeExt::op_new_estack, false},
    {"ETRAP", "ET", OpcodeExt::op_new_etrap, OpcodeExt::op_new_etrap_value, true},
};

int compile_new_special(ParserContext& context) {
  const ParserMark saved = kvr_parser_mark(context);
  ++context.cursor;
  for (const NewSpecial& special : kNewSpecials) {
    const int matched = kvr_parser_match_keyword(special.full, std::strlen(special.full), special.abbreviation,
                                                 std::strlen(special.abbreviation), context.cursor,
                                                 kvr_parser_remaining(context));
    if (matched < 0) continue;
    context.cursor += matched;
    if (!special.value_allowed || !at_char(context, '=')) {
      put_ext(context, special.plain);
      return kvr_parser_consumed(context, saved);
    }
    ++context.cursor;
    if (kvr_parser_compile_expr(context) <= 0) return fail(context, saved);
    put_ext(context, special.with_value);
    return kvr_parser_consumed(context, saved);
  }
  return fail(context, saved);
}

// A local or global reference (no naked reference), or @atom, then op 111.
int compile_lock_ref(ParserContext& context) {
  const ParserMark saved = kvr_parser_mark(context);
  const int n = at_char(context, '^') ? kvr_parser_compile_gvn(context, false)
                                      : kvr_parser_compile_lvn_or_indirect(context, false);
  if (n <= 0) return fail(context, saved);
  put_op(context, Opcode::op_mark_lock_name);
  return kvr_parser_consumed(context, saved);
}

// One reference or "(" references ")": the count, or 0.
int compile_lock_refs(ParserContext& context) {
  if (!at_char(context, '(')) return compile_lock_ref(context) > 0 ? 1 : 0;
  const ParserMark saved = kvr_parser_mark(context);
  ++context.cursor;
  int count = 0;
  for (;;) {
    if (compile_lock_ref(context) <= 0) return fail(context, saved);
    if (++count > kMaxLockRefs) rt_raise_kind(ek_syntax_index_limit, kModule, kCommandLine);
    if (at_char(context, ')')) break;
    if (!at_char(context, ',')) return fail(context, saved);
    ++context.cursor;
  }
  ++context.cursor;
  return count;
}

// ":" and an expression, or op 107; false when ":" has no expression after it.
bool compile_timeout(ParserContext& context) {
  if (!at_char(context, ':')) {
    put_op(context, Opcode::op_push_null);
    return true;
  }
  ++context.cursor;
  return kvr_parser_compile_expr(context) > 0;
}

// ---- the common command pattern ----

void patch_postcond(ParserContext& context, int32_t placeholder) {
  if (placeholder < 0) return;
  const auto distance = static_cast<uint16_t>(context.line.length - placeholder);
  context.line.data[placeholder] = static_cast<uint8_t>(distance);
  context.line.data[placeholder + 1] = static_cast<uint8_t>(distance >> 8);
}

void emit_argumentless(ParserContext& context, const CommandForm& form) {
  switch (form.no_arguments) {
    case al_code: break;
    case al_required: raise_form(context, form);
    case al_routine_only:
      if (context.mode != pm_routine) raise_command(context, sw_do_argumentless);
      break;
  }
  put_code(context, form.argumentless);
}

void compile_arguments(ParserContext& context, const CommandForm& form) {
  for (;;) {
    if (form.argument(context) <= 0) raise_form(context, form);
    if (at_char(context, ',')) {
      if (form.list == lr_single) raise_form(context, form);
      ++context.cursor;
      continue;
    }
    if (form.list != lr_lenient && !at_end(context) && !at_white(context)) raise_form(context, form);
    return;
  }
}

// The keyword's length at the cursor, or -1.
int match_form(const ParserContext& context, const CommandForm& form) {
  return kvr_parser_match_keyword(form.full, text_length(form.full), form.abbreviation, text_length(form.abbreviation),
                                  context.cursor, kvr_parser_remaining(context));
}

// Keyword, postconditional, then the argumentless form or the arguments.
int compile_form(ParserContext& context, const CommandForm& form) {
  const ParserMark start = kvr_parser_mark(context);
  const int matched = match_form(context, form);
  if (matched < 0) return 0;
  context.cursor += matched;
  int32_t placeholder = -1;
  if (form.postcond && kvr_parser_compile_postcond(context) > 0) placeholder = context.line.length - 2;
  if (at_end(context)) {
    emit_argumentless(context, form);
    patch_postcond(context, placeholder);
    return kvr_parser_consumed(context, start);
  }
  if (!at_white(context)) raise_form(context, form);
  const char* space = context.cursor++;
  if (at_end(context) || at_char(context, ';') || at_white(context)) {
    context.cursor = space;  // the line rules skip the spaces and a comment
    emit_argumentless(context, form);
    patch_postcond(context, placeholder);
    return kvr_parser_consumed(context, start);
  }
  switch (form.arguments) {
    case ar_syntax: raise_form(context, form);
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

// ---- FOR ----

constexpr CommandForm kFor{"FOR", "F", plain(Opcode::op_for_forever), al_code, false, ar_syntax, nullptr, lr_strict,
                           sw_for};

// start[:increment[:limit]]: the expressions and op 220, 221 or 222.
void compile_for_parameter(ParserContext& context) {
  if (kvr_parser_compile_expr(context) <= 0) raise_command(context, sw_for);
  Opcode op = Opcode::op_for_value;
  for (const Opcode next : {Opcode::op_for_step, Opcode::op_for_range}) {
    if (!at_char(context, ':')) break;
    ++context.cursor;
    if (kvr_parser_compile_expr(context) <= 0) raise_command(context, sw_for);
    op = next;
  }
  put_op(context, op);
}

// The control variable, "=", op 223 with its count and length, then the parameters.
void compile_for_parameters(ParserContext& context) {
  if (kvr_parser_compile_lvn_or_indirect(context, false) <= 0 || !at_char(context, '=')) raise_command(context, sw_for);
  ++context.cursor;
  put_op(context, Opcode::op_for_begin);
  const int32_t placeholder = context.line.length;
  rt_op_lenta_put_byte(context.line, 0);
  rt_op_lenta_put_word(context.line, 0);
  int count = 0;
  for (;;) {
    if (++count > kMaxForParameters) raise_command(context, sw_for_argument_limit);
    compile_for_parameter(context);
    if (!at_char(context, ',')) break;
    ++context.cursor;
  }
  const int32_t length = context.line.length - placeholder - 3;
  if (length > kMaxForCode) raise_command(context, sw_for_argument_limit);
  context.line.data[placeholder] = static_cast<uint8_t>(count);
  context.line.data[placeholder + 1] = static_cast<uint8_t>(length);
  context.line.data[placeholder + 2] = static_cast<uint8_t>(length >> 8);
}

char upper_at(const ParserContext& context, std::size_t i) {
  if (kvr_parser_remaining(context) <= i) return '\0';
  const char c = context.cursor[i];
  return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}

CommandCompiler find_k_command(const ParserContext& context) {
  switch (upper_at(context, 1)) {
    case 'S': return kvr_parser_compile_ksubscripts;
    case 'V': return kvr_parser_compile_kvalue;
    default: return kvr_parser_compile_kill;
  }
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
    case 'D': return kvr_parser_compile_do;
    case 'E': return kvr_parser_compile_else;
    case 'F': return kvr_parser_compile_for;
    case 'G': return kvr_parser_compile_goto;
    case 'H': return kvr_parser_compile_h;
    case 'I': return kvr_parser_compile_if;
    case 'K': return find_k_command(context);
    case 'L': return kvr_parser_compile_lock;
    case 'M': return kvr_parser_compile_merge;
    case 'N': return kvr_parser_compile_new;
    case 'Q': return kvr_parser_compile_quit;
    case 'S': return kvr_parser_compile_set;
    case 'T': return find_t_command(context);
    case 'W': return kvr_parser_compile_write;
    case 'X': return kvr_parser_compile_xecute;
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

int kvr_parser_compile_if_arg(ParserContext& context) {
  if (const int n = compile_indirect_arg(context, OpcodeExt::op_if_indirect); n > 0) return n;
  const ParserMark saved = kvr_parser_mark(context);
  if (kvr_parser_compile_expr(context) <= 0) return fail(context, saved);
  put_op(context, Opcode::op_if);
  return kvr_parser_consumed(context, saved);
}

int kvr_parser_compile_do_arg(ParserContext& context) {
  if (const int n = compile_indirect_arg(context, OpcodeExt::op_do_indirect); n > 0) return n;
  const ParserMark saved = kvr_parser_mark(context);
  const bool with_actuals = kvr_parser_compile_entryref_args(context) > 0 && at_char(context, '(');
  if (with_actuals) {
    if (kvr_parser_compile_actuals(context) <= 0) return fail(context, saved);
  } else {
    kvr_parser_restore(context, saved);
    if (kvr_parser_compile_entryref(context) <= 0) return fail(context, saved);
  }
  if (!at_char(context, ':')) {
    put_op(context, Opcode::op_do_call);
    return kvr_parser_consumed(context, saved);
  }
  ++context.cursor;
  if (kvr_parser_compile_expr(context) <= 0) return fail(context, saved);
  put_op(context, Opcode::op_do_call_if);
  return kvr_parser_consumed(context, saved);
}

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

int kvr_parser_compile_xecute_arg(ParserContext& context) {
  if (const int n = compile_indirect_arg(context, OpcodeExt::op_xecute_indirect); n > 0) return n;
  const ParserMark saved = kvr_parser_mark(context);
  if (kvr_parser_compile_expr(context) <= 0) return fail(context, saved);
  if (at_char(context, ':')) {
    ++context.cursor;
    if (kvr_parser_compile_expr(context) <= 0) return fail(context, saved);
    put_op(context, Opcode::op_if_then);  // its operand is the op below, run when the condition holds
  }
  put_op(context, Opcode::op_xecute);
  return kvr_parser_consumed(context, saved);
}

int kvr_parser_compile_lname(ParserContext& context) {
  const ParserMark saved = kvr_parser_mark(context);
  if (at_char(context, '@')) {
    ++context.cursor;
    if (kvr_parser_compile_expratom(context) <= 0) return fail(context, saved);
    put_op(context, Opcode::op_local_ref_indirect);
    return kvr_parser_consumed(context, saved);
  }
  const std::size_t n = kvr_parser_name_length(kvr_parser_remaining(context), context.cursor).count;
  if (n == 0) return 0;
  kvr_parser_emit_literal(context.cursor, n, kTripleLocalRef, context);
  context.cursor += n;
  return kvr_parser_consumed(context, saved);
}

int kvr_parser_compile_kill_arg(ParserContext& context) {
  if (const int n = compile_indirect_arg(context, OpcodeExt::op_kill_indirect); n > 0) return n;
  return compile_kill_form(context, plain(Opcode::op_kill_except), plain(Opcode::op_kill));
}

int kvr_parser_compile_kvalue_arg(ParserContext& context) {
  if (const int n = compile_indirect_arg(context, OpcodeExt::op_kvalue_indirect); n > 0) return n;
  return compile_kill_form(context, extended(OpcodeExt::op_kvalue_except), extended(OpcodeExt::op_kvalue));
}

int kvr_parser_compile_ksubscripts_arg(ParserContext& context) {
  if (const int n = compile_indirect_arg(context, OpcodeExt::op_ksubscripts_indirect); n > 0) return n;
  return compile_kill_form(context, extended(OpcodeExt::op_ksubscripts_except), extended(OpcodeExt::op_ksubscripts));
}

int kvr_parser_compile_new_arg(ParserContext& context) {
  if (const int n = compile_indirect_arg(context, OpcodeExt::op_new_indirect); n > 0) return n;
  const ParserMark saved = kvr_parser_mark(context);
  if (const int count = compile_lname_list(context); count > 0) {
    put_op(context, Opcode::op_new_except);
    put_count(context, count);
    return kvr_parser_consumed(context, saved);
  }
  if (at_char(context, '$')) return compile_new_special(context);
  if (kvr_parser_compile_lname(context) <= 0) return fail(context, saved);
  if (!at_char(context, '=')) {
    put_op(context, Opcode::op_new_name);
    return kvr_parser_consumed(context, saved);
  }
  ++context.cursor;
  if (kvr_parser_compile_expr(context) <= 0) return fail(context, saved);
  put_op(context, Opcode::op_new_name_value);
  return kvr_parser_consumed(context, saved);
}

int kvr_parser_compile_merge_arg(ParserContext& context) {
  if (const int n = compile_indirect_arg(context, OpcodeExt::op_merge_indirect); n > 0) return n;
  const ParserMark saved = kvr_parser_mark(context);
  if (kvr_parser_compile_glvn(context, false) <= 0 || !at_char(context, '=')) return fail(context, saved);
  ++context.cursor;
  if (kvr_parser_compile_glvn(context, false) <= 0) return fail(context, saved);
  put_op(context, Opcode::op_merge);
  return kvr_parser_consumed(context, saved);
}

int kvr_parser_compile_lock_arg(ParserContext& context) {
  if (const int n = compile_indirect_arg(context, OpcodeExt::op_lock_indirect); n > 0) return n;
  const ParserMark saved = kvr_parser_mark(context);
  Opcode op = Opcode::op_lock;
  if (at_char(context, '+') || at_char(context, '-')) {
    op = *context.cursor == '+' ? Opcode::op_lock_add : Opcode::op_lock_remove;
    ++context.cursor;
  }
  put_op(context, Opcode::op_mark_lock_list);
  if (compile_lock_refs(context) <= 0 || !compile_timeout(context)) return fail(context, saved);
  put_op(context, op);
  return kvr_parser_consumed(context, saved);
}

int kvr_parser_compile_do(ParserContext& context) { return compile_form(context, kDo); }
int kvr_parser_compile_else(ParserContext& context) { return compile_form(context, kElse); }

int kvr_parser_compile_for(ParserContext& context) {
  const ParserMark start = kvr_parser_mark(context);
  const int matched = match_form(context, kFor);
  if (matched < 0) return 0;
  context.cursor += matched;
  if (!at_end(context)) {
    if (!at_white(context)) raise_command(context, sw_for);
    const char* space = context.cursor++;
    if (at_end(context) || at_char(context, ';') || at_white(context)) {
      context.cursor = space;
    } else {
      compile_for_parameters(context);
      return kvr_parser_consumed(context, start);
    }
  }
  put_op(context, Opcode::op_for_forever);
  return kvr_parser_consumed(context, start);
}

int kvr_parser_compile_goto(ParserContext& context) { return compile_form(context, kGoto); }

int kvr_parser_compile_h(ParserContext& context) {
  for (const CommandForm* form : {&kHalt, &kHang, &kH})
    if (const int n = compile_form(context, *form); n > 0) return n;
  return 0;
}

// A character other than white space right after the keyword: no IF (IF takes no postconditional).
int kvr_parser_compile_if(ParserContext& context) {
  const int matched = match_form(context, kIf);
  if (matched < 0) return 0;
  if (static_cast<std::size_t>(matched) < kvr_parser_remaining(context) &&
      !kvr_char_is(static_cast<unsigned char>(context.cursor[matched]), cc_white))
    return 0;
  return compile_form(context, kIf);
}

int kvr_parser_compile_kill(ParserContext& context) { return compile_form(context, kKill); }
int kvr_parser_compile_ksubscripts(ParserContext& context) { return compile_form(context, kKsubscripts); }
int kvr_parser_compile_kvalue(ParserContext& context) { return compile_form(context, kKvalue); }
int kvr_parser_compile_lock(ParserContext& context) { return compile_form(context, kLock); }
int kvr_parser_compile_merge(ParserContext& context) { return compile_form(context, kMerge); }
int kvr_parser_compile_new(ParserContext& context) { return compile_form(context, kNew); }
int kvr_parser_compile_quit(ParserContext& context) { return compile_form(context, kQuit); }
int kvr_parser_compile_set(ParserContext& context) { return compile_form(context, kSet); }
int kvr_parser_compile_tcommit(ParserContext& context) { return compile_form(context, kTcommit); }
int kvr_parser_compile_trestart(ParserContext& context) { return compile_form(context, kTrestart); }
int kvr_parser_compile_trollback(ParserContext& context) { return compile_form(context, kTrollback); }
int kvr_parser_compile_tstart(ParserContext& context) { return compile_form(context, kTstart); }
int kvr_parser_compile_write(ParserContext& context) { return compile_form(context, kWrite); }
int kvr_parser_compile_xecute(ParserContext& context) { return compile_form(context, kXecute); }

}  // namespace kovra
