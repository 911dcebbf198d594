// Regular expressions for M code: $ZPCRESEARCH, $ZPCREMATCH, $ZPCREREPLACE, and the
// pattern-match operator, whose patterns are translated into regular expressions. All of
// them compile through the process's cache (rt_pcre_cache). Arguments are fetched
// values, an absent optional one null; results are new values on the string stack.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "engine/core/rt_var.h"

namespace kovra {

// $ZPCRESEARCH(s, regex[, options]): the first match (with G every match, each search
// going on after the one before) as a list of the matched texts; "" when none.
const Value* rt_pcre_zpcresearch(const Value* s, const Value* regex, const Value* options);
// $ZPCREMATCH(s, regex[, options]): 1 when a match covers the whole of s.
const Value* rt_pcre_zpcrematch(const Value* s, const Value* regex, const Value* options);
// $ZPCREREPLACE(s, regex, replacement[, options]): the first match (with G each match,
// every search running on the rest of s as a subject of its own) replaced; with P "$n"
// and "${n}" in the replacement stand for group n.
const Value* rt_pcre_zpcrereplace(const Value* s, const Value* regex, const Value* replacement,
                                  const Value* options);

// value ? pattern: int32 1 or 0. SYNTAX when the text is not one or more pattern atoms
// from end to end, PATTERNLIMIT when its translation does not fit or compile or its
// match passes the library's limits.
const Value* rt_pcre_pattern_match(const Value* value, const Value* pattern);

// The replacement with its group references expanded, appended to `out`: "$" then
// digits, or "${" digits "}", is group n of the match (empty when that group took no
// part) for n from 1 to `highest`; any other "$" is dropped. `groups` holds the offset
// pairs of the match. MAXSTRING (M75) past 32767 bytes of `out`.
void rt_pcre_expand_replacement(std::string& out, std::string_view replacement, std::string_view subject,
                                const std::size_t* groups, int highest);

// The cache of compiled expressions emptied: the exit path's step. Expressions compile
// with the character tables of the ServerBlock this process holds, else with ones built
// from the collation in force; compiled code keeps its tables, so the cache is emptied
// too when the held block changes.
void rt_pcre_cache_free();

}  // namespace kovra
