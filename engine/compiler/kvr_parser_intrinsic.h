// Intrinsic functions and special variables: the atoms that begin with a single "$".
#pragma once

#include <string>
#include <string_view>

#include "engine/compiler/kvr_parser_context.h"

namespace kovra {

// Tries, in this order, an intrinsic function, a standard special variable, an unknown
// "$Z" function and a "$Z" special variable. The characters consumed, or 0 or less with
// the context put back.
int kvr_parser_compile_intrinsic(ParserContext& context);

// Each returns the characters consumed, or -1 (context put back) when the text is not
// theirs. A function whose name and "(" are recognised but whose arguments do not fit
// raises SYNTAX; $REPLACE fails instead.
int kvr_parser_compile_function(ParserContext& context);
int kvr_parser_compile_svn(ParserContext& context);
// "$Z" name "(": a call of that label of routine %ZFUNC with the actual parameters.
int kvr_parser_compile_zfunction(ParserContext& context);
// A known "$Z" variable, else a call of that label of %ZFUNC without arguments.
int kvr_parser_compile_zsvn(ParserContext& context);
// The argument of $BITLOGIC: references combined by "~", "&", "|" and parentheses.
int kvr_parser_compile_bitlogic(ParserContext& context);

// With the cursor on "$", the spelling there of the special variable or of the function
// with this full name, written in full or abbreviated: the length of "$" and the name
// (for a function also the "(" that must follow), or -1. Nothing is consumed.
int kvr_parser_match_svn_name(const ParserContext& context, std::string_view name);
int kvr_parser_match_function_name(const ParserContext& context, std::string_view name);

// The function or special variable that compiles to the opcode (`extended` the code
// after op_prefix, or -1), as "$LENGTH" or "$ZVERSION"; empty when none does.
std::string kvr_parser_intrinsic_spelling(int main, int extended);

}  // namespace kovra
