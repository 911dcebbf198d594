// Entry references, places and actual parameter lists, and the "$$" calls built on them.
//
// Every routine starts at the cursor and returns the characters it consumed (> 0), or a
// value of 0 or less after putting the cursor and the line tape back.
#pragma once

#include "engine/compiler/kvr_parser_context.h"
#include "engine/core/kvr_opcodes.h"

namespace kovra {

// Label, offset, environment and routine (absent ones as 107), then op 200.
int kvr_parser_compile_entryref(ParserContext& context);
// Label, environment and routine, then op 199; no offset. For calls with actuals.
int kvr_parser_compile_entryref_args(ParserContext& context);
// "@" atom and op 193, or a label name.
int kvr_parser_compile_label_part(ParserContext& context);
int kvr_parser_compile_label_name(ParserContext& context);
// After "^": environment and routine, each pushed (107 for no environment).
int kvr_parser_compile_routine_part(ParserContext& context);
int kvr_parser_compile_routine_name(ParserContext& context);
// The call record holds this many actuals; a longer list could not reach it.
inline constexpr int kMaxActuals = opcode_layout::kMaxActualCount;
// PARAMLIMIT: a list of more actuals than the call record holds.
[[noreturn]] void kvr_parser_raise_paramlimit();

// At "(": each position (195 left out, 196 by value, 197 by reference), then 198 n.
// More than 63 positions (what the call record holds) raise PARAMLIMIT.
int kvr_parser_compile_actuals(ParserContext& context);
// The argument of $TEXT and ZPRINT: an entry reference, "+" offset, or "@" atom alone.
int kvr_parser_compile_place(ParserContext& context);

// "$$" entry reference, then with an actual list op 203, else (no "(" after it) op 202.
int kvr_parser_compile_extrinsic(ParserContext& context);

}  // namespace kovra
