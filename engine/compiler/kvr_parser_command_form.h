// Internal to the command compilers: the form every command follows and the helpers
// their argument compilers share.
#pragma once

#include <cstdint>

#include "engine/core/kvr_parser_chars.h"
#include "engine/compiler/kvr_parser_context.h"
#include "engine/compiler/kvr_parser_lex.h"
#include "engine/core/kvr_opcodes.h"

namespace kovra {

inline constexpr const char* kCommandModule = "kvr_parser";
// Command errors have no source line of their own.
inline constexpr int kCommandLine = 0;

enum ArgumentRule {
  ar_syntax,     // an argument raises SYNTAX with the command's word
  ar_none,       // one white space is skipped and the rest left to the line rules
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
inline constexpr Code kNoCode = plain(Opcode::op_nop);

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

inline bool at_end(const ParserContext& context) { return kvr_parser_remaining(context) == 0; }

inline bool at_char(const ParserContext& context, char c) { return !at_end(context) && *context.cursor == c; }

inline bool at_white(const ParserContext& context) {
  return !at_end(context) && kvr_char_is(static_cast<unsigned char>(*context.cursor), cc_white);
}

// Where an argument may end: the end of the line, "," or white space.
inline bool at_argument_end(const ParserContext& context) {
  return at_end(context) || at_char(context, ',') || at_white(context);
}

inline void put_op(ParserContext& context, Opcode op) { rt_op_lenta_put_byte(context.line, kvr_op_byte(op)); }

inline void put_ext(ParserContext& context, OpcodeExt op) {
  put_op(context, Opcode::op_prefix);
  rt_op_lenta_put_byte(context.line, static_cast<uint8_t>(op));
}

inline void put_code(ParserContext& context, Code code) {
  if (code.op == Opcode::op_prefix) put_ext(context, code.ext);
  else put_op(context, code.op);
}

inline void put_count(ParserContext& context, int count) {
  rt_op_lenta_put_byte(context.line, static_cast<uint8_t>(count));
}

// Puts the cursor and the line tape back; the result for a form that does not fit.
int fail(ParserContext& context, const ParserMark& saved);

[[noreturn]] void raise_command(const ParserContext& context, SyntaxWord word);
[[noreturn]] void raise_form(const ParserContext& context, const CommandForm& form);
// An argument form that is broken beyond retrying: the context is put back first, so
// that a stored line in error keeps the argument's text.
[[noreturn]] void raise_argument(ParserContext& context, const ParserMark& saved, SyntaxWord word);

// ":" and an expression, or op 107; false when ":" has no expression after it. Also the
// form of the mnemonic space after it.
bool compile_timeout(ParserContext& context);

// "@" and an atom ending the argument: the atom and the command's indirection op.
// 0 when the form does not fit; the atom's own failure is left to the caller.
int compile_indirect_arg(ParserContext& context, OpcodeExt indirection);

// The keyword's length at the cursor, or -1.
int match_form(const ParserContext& context, const CommandForm& form);
// Keyword, postconditional, then the argumentless form or the arguments.
int compile_form(ParserContext& context, const CommandForm& form);
// The pieces of compile_form for commands that build their own code. The postconditional
// gives the placeholder patch_postcond fills (-1: none).
int compile_postcond_of(ParserContext& context, const CommandForm& form);
void patch_postcond(ParserContext& context, int32_t placeholder);
// After the keyword and postconditional: true with the cursor on the first argument, false
// for the argumentless form; a character other than white space raises the form's SYNTAX.
bool arguments_follow(ParserContext& context, const CommandForm& form);

// "(" local names ")": the names and their count, or 0 when the form does not fit.
int compile_lname_list(ParserContext& context);

// An entry reference, with its actual list when "(" follows: DO and JOB.
int compile_call_target(ParserContext& context);

// The one argument of QUIT.
int compile_quit_arg(ParserContext& context);
// After "FOR ": the control variable, "=", op 223 with its count and length, then the parameters.
void compile_for_parameters(ParserContext& context);

}  // namespace kovra
