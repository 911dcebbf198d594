// One line of commands: a line run at once (run-time mode) and a stored routine line
// (routine mode) with its label, level dots, formal list and line record.
#pragma once

#include "engine/compiler/kvr_parser_context.h"
#include "engine/core/rt_var.h"

namespace kovra {

// More formal-list elements than this raise PARAMLIMIT.
inline constexpr int kMaxFormalElements = 62;

// The commands from the cursor to the end of the line; the characters consumed.
int kvr_parser_compile_command(ParserContext& context);
// The same, then op 205 at the end of the line (SYNTAX "END OF LINE" before it).
int kvr_parser_compile_commands(ParserContext& context);

// A whole line into the line tape, ending with op 205: the characters consumed (an
// empty line counts as one). SYNTAX and the tape limits raise.
int kvr_parser_compile_line_text(const Value* line, ParserContext& context);

// One expression held in a string (debugger evaluation, the external-call interface):
// the same resets, then the expression, no op 205. The characters consumed, > 0 on
// success; 0 or less when no expression starts the text. Errors that cannot be
// retried raise as in the expression compiler.
int kvr_parser_compile_expr_text(const Value* text, ParserContext& context);

// One routine line appended to the routine tape as a line record, its label to the
// label table: the characters consumed (an empty line counts as one), or 0 when the
// line fits no line form (nothing stored). A line whose commands raise SYNTAX is stored
// with its code so far and the rest of its text raising SYNTAX at run time; the error
// is then raised again.
int kvr_parser_compile_routine_line(ParserContext& context, const Value* line);

}  // namespace kovra
