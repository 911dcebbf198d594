// Pattern texts translated into regular expressions: the text of the expression, and how
// much of the pattern the one parser of check and translation takes.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/compiler/kvr_parser_context.h"
#include "engine/compiler/kvr_parser_lex.h"
#include "engine/compiler/rt_pattern.h"

namespace kovra {
namespace {

struct Translated {
  int consumed;
  std::string regex;
};

Translated translate(const std::string& pattern) {
  std::vector<uint8_t> source = {uint8_t(pattern.size()), uint8_t(pattern.size() >> 8)};
  source.insert(source.end(), pattern.begin(), pattern.end());
  const ParserContextPtr context = kvr_parser_new_context();
  kvr_parser_set_source(*context, rt_var_at(source.data()));
  Translated t;
  t.consumed = rt_pattern_to_regex(*context, t.regex);
  if (t.consumed < 0) {
    EXPECT_EQ(kvr_parser_remaining(*context), pattern.size()) << "cursor put back";
  }
  return t;
}

TEST(PatternTranslate, WholePatterns) {
  const struct {
    std::string pattern;
    std::string regex;
  } cases[] = {
      // counts
      {"3N", "^[\\d]{3}$"},
      {"1.3L", "^[[:lower:]]{1,3}$"},
      {".5U", "^[[:upper:]]{0,5}$"},
      {"2.N", "^[\\d]{2,}$"},
      {".E", "^[[:print:][:cntrl:]]{0,}$"},
      {"0.1e", "^[[:print:][:cntrl:]]{0,1}$"},
      {"32767N", "^[\\d]{32767}$"},
      {"5.2N", "^[\\d]{5,2}$"},  // left to the library to refuse
      // every code and its negation, in either case
      {"1AcElNpU", "^[[:alpha:][:cntrl:][:print:][:cntrl:][:lower:]\\d[:punct:][:upper:]]{1}$"},
      {"1'A'c'L'n'P'u", "^[[:^alpha:][:^cntrl:][:^lower:]\\D[:^punct:][:^upper:]]{1}$"},
      {"1A.N", "^[[:alpha:]]{1}[\\d]{0,}$"},
      // literals: punctuation escaped, a doubled quote one quote, bytes outside 0x20..0x7F in hex
      {"2\"ab\"", "^(ab){2}$"},
      {"1\"\"", "^(){1}$"},
      {"1\"a.b*(c)\"\"$ ^|[]{}?+\\/-_\"", "^(a\\.b\\*\\(c\\)\\\"\\$ \\^\\|\\[\\]\\{\\}\\?\\+\\\\\\/\\-\\_){1}$"},
      {"1\"\t\n\x1f\x7f\x80\xc8\xff~\"", "^(\\x09\\x0A\\x1F\x7f\\x80\\xC8\\xFF\\~){1}$"},
      {std::string("1\"a\0b\"", 6), "^(a\\x00b){1}$"},
      // alternations, nested
      {"1(1\"x\",2N)", "^((x){1}|[\\d]{2}){1}$"},
      {".(1\"a\",1\"b\")", "^((a){1}|(b){1}){0,}$"},
      {"1(1(1A,1N),.P)3\"-\"", "^(([[:alpha:]]{1}|[\\d]{1}){1}|[[:punct:]]{0,}){1}(\\-){3}$"},
      {"2(1L)", "^([[:lower:]]{1}){2}$"},
      {"7N.1(1\".\"1.N)", "^[\\d]{7}((\\.){1}[\\d]{1,}){0,1}$"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pattern);
    const Translated t = translate(c.pattern);
    EXPECT_EQ(t.consumed, int(c.pattern.size()));
    EXPECT_EQ(t.regex, c.regex);
  }
}

// The translation stops where the compiler's check does: the caller sees what is left.
TEST(PatternTranslate, PartsAndFailures) {
  const struct {
    std::string pattern;
    int consumed;
    std::string regex;
  } cases[] = {
      {"3Nxyz", 2, "^[\\d]{3}$"},
      {"1N.", 2, "^[\\d]{1}$"},
      {"1(1N,1A", 0, ""},
      {"1'E", 0, ""},
      {"1.99999N", 0, ""},
      {"32768N", 0, ""},
      {"@p", 0, ""},
      {"", 0, ""},
      {"N", 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pattern);
    const Translated t = translate(c.pattern);
    if (c.consumed == 0) {
      EXPECT_EQ(t.consumed, -1);
    } else {
      EXPECT_EQ(t.consumed, c.consumed);
      EXPECT_EQ(t.regex, c.regex);
    }
  }
}

// A long literal of high bytes takes four bytes of expression each.
TEST(PatternTranslate, TheTextIsWholeHoweverLong) {
  const std::string pattern = "1\"" + std::string(9000, '\xC8') + "\"";
  const Translated t = translate(pattern);
  EXPECT_EQ(t.consumed, int(pattern.size()));
  EXPECT_EQ(t.regex.size(), 1 + 1 + 36000 + 1 + 3 + 1u);
  EXPECT_GT(t.regex.size(), kPatternRegexRoom);
}

}  // namespace
}  // namespace kovra
