// The command table: the compile routine of each command, found by its first letters.
#pragma once

#include "engine/compiler/kvr_parser_context.h"

namespace kovra {

// Compiles one command at the cursor; the characters consumed, 0 when its keyword
// does not match (context unchanged).
using CommandCompiler = int (*)(ParserContext& context);

// The routine for the command starting at the cursor (K, T and Z look at the second
// letter), or null when no command starts with that letter.
CommandCompiler kvr_parser_find_command(const ParserContext& context);

int kvr_parser_compile_else(ParserContext& context);
int kvr_parser_compile_h(ParserContext& context);  // HALT, then HANG, then H
int kvr_parser_compile_quit(ParserContext& context);
int kvr_parser_compile_tcommit(ParserContext& context);
int kvr_parser_compile_trestart(ParserContext& context);
int kvr_parser_compile_trollback(ParserContext& context);
int kvr_parser_compile_tstart(ParserContext& context);

}  // namespace kovra
