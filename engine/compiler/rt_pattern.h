// M patterns: the check the expression compiler calls after "?", which finds where a
// pattern written in the source ends and compiles it into the object code; and the
// translation of a pattern text into a regular expression, for the run-time operator.
// One parser serves both, so a pattern text gets the same verdict in either.
#pragma once

#include <cstddef>
#include <string>

#include "engine/compiler/kvr_parser_context.h"

namespace kovra {

// Repeat counts beyond this mark their bound as out of range.
inline constexpr int kMaxPatternRepeat = 32767;

// At the cursor: "@" and an atom (op 91 fetches the pattern at run time), or one or more
// pattern atoms emitted as one string literal. The characters consumed, or -1 with the
// cursor and the line tape put back when not even one atom parses.
int rt_pattern_to_regex(ParserContext& context);

// The room of a translated expression, its terminating NUL included.
inline constexpr std::size_t kPatternRegexRoom = 32768;

// From the cursor: "^", the atoms translated one after another while they parse, "$"
// into `regex` (emptied first). Pattern codes become a bracket class of their classes,
// a literal a group of its bytes (ASCII punctuation escaped, bytes outside 0x20..0x7F
// as \xHH), an alternation a group of alternatives; each is followed by its count as a
// quantifier. The characters consumed, or -1 (cursor put back) when no atom parses. The
// text is whole however long: the caller compares its size with kPatternRegexRoom.
int rt_pattern_to_regex(ParserContext& context, std::string& regex);

}  // namespace kovra
