// The syntax of an M pattern: the check the expression compiler calls after "?", which
// finds where a pattern written in the source ends and compiles it into the object code.
#pragma once

#include "engine/compiler/kvr_parser_context.h"

namespace kovra {

// Repeat counts beyond this mark their bound as out of range.
inline constexpr int kMaxPatternRepeat = 32767;

// At the cursor: "@" and an atom (op 91 fetches the pattern at run time), or one or more
// pattern atoms emitted as one string literal. The characters consumed, or -1 with the
// cursor and the line tape put back when not even one atom parses.
int rt_pattern_to_regex(ParserContext& context);

}  // namespace kovra
