#include "engine/functions/rt_pcre.h"

#include <algorithm>
#include <vector>

#include "engine/compiler/kvr_parser_lex.h"
#include "engine/compiler/rt_pattern.h"
#include "engine/core/rt_error.h"
#include "engine/functions/rt_func_string.h"
#include "engine/functions/rt_lists.h"
#include "engine/functions/rt_pcre_cache.h"

namespace kovra {

namespace {

constexpr const char* kModule = "rt_pcre";

enum Line : int {
  l_compile = 1,      // an expression that does not compile
  l_execute,          // a match that fails beyond a miss
  l_too_long,         // a replaced text past 32767 bytes
  l_pattern_syntax,   // a run-time pattern that is not atoms from end to end
  l_pattern_room,     // its translation does not fit
  l_pattern_compile,  // its translation does not compile
  l_pattern_execute,  // its match fails beyond a miss
};

// The room of the single-match forms.
constexpr uint32_t kSearchPairs = 10;
constexpr uint32_t kMatchPairs = 16;
// Group numbers are read up to this; any larger one names no group.
constexpr int kGroupNumberCap = 100000;

struct Options {
  RegexOptions compile;
  uint32_t execute = PCRE2_NOTEMPTY;
  bool global = false;
  bool expand = false;
};

// The option letters in either case; other letters are ignored.
Options read_options(const Value* letters) {
  Options o;
  if (letters == nullptr) return o;
  for (const char c : rt_func_text_arg(letters)) {
    switch (c & ~0x20) {
      case 'A': o.compile.compile |= PCRE2_ANCHORED; o.execute |= PCRE2_ANCHORED; break;
      case 'B': o.execute |= PCRE2_NOTBOL; break;
      case 'D': o.compile.compile |= PCRE2_DOLLAR_ENDONLY; break;
      case 'E': o.execute |= PCRE2_NOTEOL; break;
      case 'G': o.global = true; break;
      case 'I': o.compile.compile |= PCRE2_CASELESS; break;
      case 'M': o.compile.compile |= PCRE2_MULTILINE; break;
      case 'P': o.expand = true; break;
      case 'S': o.compile.compile |= PCRE2_DOTALL; break;
      case 'T': o.compile.strict = true; break;
      case 'U': o.compile.compile |= PCRE2_UNGREEDY; break;
      case 'X': o.compile.compile |= PCRE2_EXTENDED; break;
      default: break;
    }
  }
  return o;
}

// The expression compiled (and studied when asked), from the cache or added to it.
// PCRE with "Err <reason> symbol #<offset>" when it does not compile.
const pcre2_code* expression_code(const Value* regex, const RegexOptions& options, bool study) {
  const std::string_view text = rt_func_text_arg(regex);
  if (pcre2_code* code = rt_pcre_cache_find(rk_expression, text, options)) return code;
  RegexCompileError error;
  pcre2_code* code = rt_pcre_compile(text, options, error);
  if (code == nullptr)
    rt_raise_kind_text(ek_pcre, l_compile, kModule,
                       "Err " + rt_pcre_message(error.code) + " symbol #" + std::to_string(error.offset));
  if (study) rt_pcre_study(code);
  rt_pcre_cache_add(rk_expression, text, options, code);
  return code;
}

// A match's result: true for a match, false for a miss; PCRE with the library's text for
// any other failure.
bool matched(int rc) {
  if (rc >= 0) return true;
  if (rc == PCRE2_ERROR_NOMATCH) return false;
  rt_raise_kind_text(ek_pcre, l_execute, kModule, rt_pcre_message(rc));
}

// The highest group a match set, from its return (0: the room was too small for all).
int highest_group(int rc, pcre2_match_data* data) {
  return (rc == 0 ? int(pcre2_get_ovector_count(data)) : rc) - 1;
}

void append(std::string& out, std::string_view part) {
  rt_func_check_length(out.size() + part.size(), kModule, l_too_long);
  out += part;
}

// The replacement of one match, appended.
void put_replacement(std::string& out, const Options& o, std::string_view replacement, std::string_view subject,
                     int rc, pcre2_match_data* data) {
  if (!o.expand) return append(out, replacement);
  rt_pcre_expand_replacement(out, replacement, subject, pcre2_get_ovector_pointer(data), highest_group(rc, data));
}

const Value* push_text(std::string_view text) { return rt_var_push_bytes(text.size(), text.data()); }

}  // namespace

const Value* rt_pcre_zpcresearch(const Value* s, const Value* regex, const Value* options) {
  const Options o = read_options(options);
  const pcre2_code* code = expression_code(regex, o.compile, true);
  const std::string_view subject = rt_func_text_arg(s);
  const MatchData data = rt_pcre_match_data(code, o.global ? 0 : kSearchPairs);
  const PCRE2_SIZE* match = pcre2_get_ovector_pointer(data.get());
  std::vector<const Value*> found;
  std::size_t offset = 0;
  do {
    if (!matched(rt_pcre_execute(code, subject, offset, o.execute, data.get()))) break;
    found.push_back(push_text(subject.substr(match[0], match[1] - match[0])));
    if (match[1] <= offset) break;  // no match is empty: only a guard
    offset = match[1];
  } while (o.global);
  if (found.empty()) return push_text({});
  return rt_lists_build(int(found.size()), found.data());
}

const Value* rt_pcre_zpcrematch(const Value* s, const Value* regex, const Value* options) {
  const Options o = read_options(options);
  const pcre2_code* code = expression_code(regex, o.compile, false);
  const std::string_view subject = rt_func_text_arg(s);
  const MatchData data = rt_pcre_match_data(code, kMatchPairs);
  const PCRE2_SIZE* match = pcre2_get_ovector_pointer(data.get());
  const bool whole = matched(rt_pcre_execute(code, subject, 0, o.execute, data.get())) && match[0] == 0 &&
                     match[1] == subject.size();
  return rt_var_push_int(whole ? 1 : 0);
}

const Value* rt_pcre_zpcrereplace(const Value* s, const Value* regex, const Value* replacement,
                                  const Value* options) {
  const Options o = read_options(options);
  const pcre2_code* code = expression_code(regex, o.compile, true);
  const std::string_view subject = rt_func_text_arg(s);
  const std::string_view with = rt_func_text_arg(replacement);
  const MatchData data = rt_pcre_match_data(code);
  const PCRE2_SIZE* match = pcre2_get_ovector_pointer(data.get());
  std::string out;
  std::string_view rest = subject;
  bool any = false;
  do {
    const int rc = rt_pcre_execute(code, rest, 0, o.execute, data.get());
    if (!matched(rc)) break;
    any = true;
    append(out, rest.substr(0, match[0]));
    put_replacement(out, o, with, rest, rc, data.get());
    rest.remove_prefix(std::max<std::size_t>(match[1], 1));
  } while (o.global && !rest.empty());
  if (!any) return rt_var_string_of(s);
  append(out, rest);
  return push_text(out);
}

void rt_pcre_expand_replacement(std::string& out, std::string_view replacement, std::string_view subject,
                                const std::size_t* groups, int highest) {
  auto is_digit = [](char c) { return c >= '0' && c <= '9'; };
  std::size_t i = 0;
  while (i < replacement.size()) {
    const std::size_t dollar = replacement.find('$', i);
    append(out, replacement.substr(i, dollar - i));
    if (dollar == std::string_view::npos) return;
    i = dollar + 1;
    const bool braced = i < replacement.size() && replacement[i] == '{';
    std::size_t j = braced ? i + 1 : i;
    if (j >= replacement.size() || !is_digit(replacement[j])) continue;  // a "$" that refers to nothing
    int n = 0;
    for (; j < replacement.size() && is_digit(replacement[j]); ++j)
      n = std::min(n * 10 + (replacement[j] - '0'), kGroupNumberCap);
    if (n < 1 || n > highest) continue;  // the "$" goes, what follows stays
    if (braced && j < replacement.size() && replacement[j] == '}') ++j;
    const std::size_t from = groups[2 * n], to = groups[2 * n + 1];
    if (from != PCRE2_UNSET) append(out, subject.substr(from, to - from));
    i = j;
  }
}

const Value* rt_pcre_pattern_match(const Value* value, const Value* pattern) {
  static const RegexOptions kPatternOptions{PCRE2_DOLLAR_ENDONLY, false};
  const Value* text = rt_var_string_of(pattern);
  const std::string_view key = rt_var_string_view(text);
  const pcre2_code* code = rt_pcre_cache_find(rk_pattern, key, kPatternOptions);
  if (code == nullptr) {
    static const ParserContextPtr parser = kvr_parser_new_context();
    kvr_parser_set_source(*parser, text);
    std::string regex;
    if (rt_pattern_to_regex(*parser, regex) != int(key.size())) rt_raise_kind(ek_syntax, kModule, l_pattern_syntax);
    if (regex.size() >= kPatternRegexRoom) rt_raise_kind(ek_patternlimit, kModule, l_pattern_room);
    RegexCompileError error;
    pcre2_code* compiled = rt_pcre_compile(regex, kPatternOptions, error);
    if (compiled == nullptr) rt_raise_kind(ek_patternlimit, kModule, l_pattern_compile);
    rt_pcre_cache_add(rk_pattern, key, kPatternOptions, compiled);
    code = compiled;
  }
  const MatchData data = rt_pcre_match_data(code, 1);
  const int rc = rt_pcre_execute(code, rt_func_text_arg(value), 0, 0, data.get());
  if (rc < 0 && rc != PCRE2_ERROR_NOMATCH) rt_raise_kind(ek_patternlimit, kModule, l_pattern_execute);
  return rt_var_push_int(rc >= 0 ? 1 : 0);
}

}  // namespace kovra
