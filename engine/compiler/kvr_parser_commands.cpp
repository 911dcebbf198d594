#include "engine/compiler/kvr_parser_commands.h"

#include <cstring>

#include "engine/compiler/kvr_parser_chars.h"
#include "engine/compiler/kvr_parser_lex.h"
#include "engine/runtime/kvr_opcodes.h"

namespace kovra {

namespace {

constexpr const char* kModule = "kvr_parser";
// Command errors have no source line of their own.
constexpr int kCommandLine = 0;

enum ArgumentRule {
  ar_syntax,     // an argument raises SYNTAX with the command's word
  ar_tx_unimpl,  // an argument turns the whole command into op_tx_args; the rest of the line is skipped
};

struct CommandForm {
  const char* full;
  const char* abbreviation;  // null: the full name only
  Opcode argumentless;
  bool arguments_required;
  ArgumentRule arguments;
  SyntaxWord word;
};

constexpr CommandForm kElse{"ELSE", "E", Opcode::op_else, false, ar_syntax, sw_else};
constexpr CommandForm kHalt{"HALT", nullptr, Opcode::op_halt, false, ar_syntax, sw_h};
constexpr CommandForm kHang{"HANG", nullptr, Opcode::op_hang, true, ar_syntax, sw_hang};
constexpr CommandForm kH{nullptr, "H", Opcode::op_halt, false, ar_syntax, sw_h};
constexpr CommandForm kQuit{"QUIT", "Q", Opcode::op_quit, false, ar_syntax, sw_quit};
constexpr CommandForm kTcommit{"TCOMMIT", "TC", Opcode::op_tcommit, false, ar_tx_unimpl, sw_tcommit};
constexpr CommandForm kTrestart{"TRESTART", "TRE", Opcode::op_trestart, false, ar_tx_unimpl, sw_trestart};
constexpr CommandForm kTrollback{"TROLLBACK", "TRO", Opcode::op_trollback, false, ar_tx_unimpl, sw_trollback};
constexpr CommandForm kTstart{"TSTART", "TS", Opcode::op_tstart, false, ar_tx_unimpl, sw_tstart};

std::size_t text_length(const char* s) { return s == nullptr ? 0 : std::strlen(s); }

[[noreturn]] void raise_command(const ParserContext& context, SyntaxWord word) {
  kvr_parser_raise_syntax(word, kModule, kCommandLine, kvr_parser_whole_line(context));
}

void emit_argumentless(ParserContext& context, const CommandForm& form) {
  if (form.arguments_required) raise_command(context, form.word);
  rt_op_lenta_put_byte(context.line, kvr_op_byte(form.argumentless));
}

// Keyword, then the argumentless form; arguments are not compiled yet, so one that
// follows raises as an argument that does not compile.
int compile_form(ParserContext& context, const CommandForm& form) {
  const char* start = context.cursor;
  const int matched = kvr_parser_match_keyword(form.full, text_length(form.full), form.abbreviation,
                                               text_length(form.abbreviation), start, kvr_parser_remaining(context));
  if (matched < 0) return 0;
  context.cursor += matched;
  if (kvr_parser_remaining(context) == 0) {
    emit_argumentless(context, form);
    return matched;
  }
  if (!kvr_char_is(static_cast<unsigned char>(*context.cursor), cc_white)) raise_command(context, form.word);
  const char* space = context.cursor++;
  const bool argumentless = kvr_parser_remaining(context) == 0 || *context.cursor == ';' ||
                            kvr_char_is(static_cast<unsigned char>(*context.cursor), cc_white);
  if (argumentless) {
    context.cursor = space;  // the line rules skip the spaces and a comment
    emit_argumentless(context, form);
    return matched;
  }
  if (form.arguments == ar_syntax) raise_command(context, form.word);
  rt_op_lenta_put_byte(context.line, kvr_op_byte(Opcode::op_tx_args));
  context.cursor += kvr_parser_remaining(context);
  return static_cast<int>(context.cursor - start);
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
    case 'T': return find_t_command(context);
    default: return nullptr;
  }
}

int kvr_parser_compile_else(ParserContext& context) { return compile_form(context, kElse); }

int kvr_parser_compile_h(ParserContext& context) {
  for (const CommandForm* form : {&kHalt, &kHang, &kH})
    if (const int n = compile_form(context, *form); n > 0) return n;
  return 0;
}

int kvr_parser_compile_quit(ParserContext& context) { return compile_form(context, kQuit); }
int kvr_parser_compile_tcommit(ParserContext& context) { return compile_form(context, kTcommit); }
int kvr_parser_compile_trestart(ParserContext& context) { return compile_form(context, kTrestart); }
int kvr_parser_compile_trollback(ParserContext& context) { return compile_form(context, kTrollback); }
int kvr_parser_compile_tstart(ParserContext& context) { return compile_form(context, kTstart); }

}  // namespace kovra
