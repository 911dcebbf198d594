// Compiled regular expressions: the process's cache of 32, the compile context over the
// instance's character tables, compiling and matching. Shared by the $ZPCRE functions
// and the M pattern match (rt_pcre), and by whatever else matches with the instance's
// tables.
#pragma once

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "engine/functions/rt_pcre.h"

namespace kovra {

inline constexpr int kRegexCacheSize = 32;
// The use counter of the entry used last.
inline constexpr int32_t kRegexUsedLast = 256;

// What a key names: a regular expression, or an M pattern whose translation was compiled.
enum RegexKind : int32_t { rk_expression, rk_pattern };

struct RegexOptions {
  uint32_t compile = 0;  // the library's compile option bits
  bool strict = false;   // an unknown escape is an error; else it stands for its character
  bool operator==(const RegexOptions&) const = default;
};

// The compiled form of `key` for the kind and options, aging the cache on a hit; null
// on a miss.
pcre2_code* rt_pcre_cache_find(RegexKind kind, std::string_view key, const RegexOptions& options);
// Takes `code` in as the entry used last: the first free entry, else the one with the
// lowest use counter (the first of them in table order), whose contents are freed.
void rt_pcre_cache_add(RegexKind kind, std::string_view key, const RegexOptions& options, pcre2_code* code);

struct RegexCompileError {
  int code = 0;
  std::size_t offset = 0;
};
// Compiles the bytes (their length given, so NUL is an ordinary byte) with the
// instance's tables; null with the error filled in on failure. Each call counts.
pcre2_code* rt_pcre_compile(std::string_view expression, const RegexOptions& options, RegexCompileError& error);
// Compiles done by this process: rt_pcre_compile counts them.
inline uint64_t& rt_pcre_compiles() {
  static uint64_t count = 0;
  return count;
}
// The just-in-time compile; its failure leaves the interpreter to run the code.
void rt_pcre_study(pcre2_code* code);

struct MatchDataFree {
  void operator()(pcre2_match_data* data) const { pcre2_match_data_free(data); }
};
using MatchData = std::unique_ptr<pcre2_match_data, MatchDataFree>;
// Room for `pairs` captured substrings, or (0) as many as the code has groups, plus one.
MatchData rt_pcre_match_data(const pcre2_code* code, uint32_t pairs = 0);

// One match of `code` over the subject from `offset`, as the library returns it (0 and
// up a match, PCRE2_ERROR_NOMATCH a miss, below that a failure); a run under the
// just-in-time code that passes its stack is run again by the interpreter.
int rt_pcre_execute(const pcre2_code* code, std::string_view subject, std::size_t offset, uint32_t options,
                    pcre2_match_data* data);
// The library's text for an error code.
std::string rt_pcre_message(int code);

}  // namespace kovra
