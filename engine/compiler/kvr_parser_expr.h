// Expressions: atoms, binary operators applied strictly from left to right, the
// short-circuit operators, pattern match, variable references with name and subscript
// indirection, and literals. The code is postfix: operands first, then the operator.
//
// Every routine starts at the cursor and returns the characters it consumed (> 0), or a
// value of 0 or less after putting the cursor and the line tape back. Errors that cannot
// be retried (a broken subscript list, a bad environment) are raised.
#pragma once

#include <cstddef>
#include <cstdint>

#include "engine/compiler/kvr_parser_context.h"

namespace kovra {

// A reference holds at most 63 subscripts; source code may write at most 62.
inline constexpr int kMaxSourceSubscripts = 62;
// Atoms nested deeper than this (parentheses, unary operators, indirection) raise
// STACKLIMIT instead of exhausting the C stack.
inline constexpr int kMaxExprNesting = 1000;

int kvr_parser_compile_expr(ParserContext& context);
int kvr_parser_compile_expratom(ParserContext& context);
// An atom that is not a variable reference.
int kvr_parser_compile_primary(ParserContext& context);
// One binary operator with its right-hand atom; its left side is the code compiled since
// `left_side` (M works strictly from left to right).
int kvr_parser_compile_binop(ParserContext& context, const ParserMark& left_side);
// A variable reference (as kvr_parser_compile_glvn outside read context) when one
// starts here and keep() agrees at its end, else the expression it is the start of,
// the reference not compiled twice; reference tells which it became.
int kvr_parser_compile_reference_or_expr(ParserContext& context, bool (*keep)(const ParserContext&),
                                         bool& reference);

// A local, global or structured system variable reference. In read context an
// unsubscripted local pushes its value.
int kvr_parser_compile_glvn(ParserContext& context, bool read);
// A local name with optional subscripts, @base@(subscripts), or @atom. An "@" starts
// one of these two forms and nothing else.
int kvr_parser_compile_lvn_or_indirect(ParserContext& context, bool read);
int kvr_parser_compile_lvn(ParserContext& context, bool read);
int kvr_parser_compile_gvn(ParserContext& context, bool naked_allowed);
int kvr_parser_compile_ssvn(ParserContext& context);

// A string literal; with scan_only nothing is emitted (the pattern check uses that).
int kvr_parser_compile_string(ParserContext& context, bool scan_only);
// Digits with an optional fraction and exponent, no sign, as the smallest typed Value.
int kvr_parser_compile_number(ParserContext& context);
// "#" and hexadecimal digits: int32 when the 64-bit value fits, else int64.
int kvr_parser_compile_hex_literal(ParserContext& context);
// Leading decimal digits of text: their count; value receives them, held at INT64_MAX.
std::size_t kvr_parser_scan_integer(const char* text, std::size_t length, int64_t* value);

}  // namespace kovra
