// The regular-expression functions and the pattern-match operator against the value
// API: the match table of patterns, replacements and their limits, and the cache of
// compiled expressions, watched through its compile counter.
#include <gtest/gtest.h>

#include <string>

#include "engine/functions/rt_pcre.h"
#include "engine/functions/rt_pcre_cache.h"
#include "tests/support/value_helpers.h"

namespace kovra {
namespace {

using test::raised;
using test::show;

// Runs pattern matches, regular-expression matches and replacements on plain strings and compares
// results, error texts and compile counts. The helpers push their texts on the value stack, call
// the engine and turn the answer into an int or a string. The fixture empties both the stack and
// the cache of compiled expressions around a test, because the cache tests count compiles and an
// expression left by an earlier test would be found instead of compiled.
struct PcreTest : testing::Test {
  void SetUp() override {
    rt_var_stack_reset();
    rt_pcre_cache_free();
  }
  void TearDown() override {
    rt_pcre_cache_free();
    rt_var_stack_reset();
  }
};

const Value* text(const std::string& s) { return rt_var_push_bytes(s.size(), s.data()); }

int match(const std::string& value, const std::string& pattern) {
  return rt_var_int32(rt_pcre_pattern_match(text(value), text(pattern)));
}
// Without options a null pointer is passed on, not an empty text.
int zpcrem(const std::string& s, const std::string& regex, const char* options = nullptr) {
  return rt_var_int32(rt_pcre_zpcrematch(text(s), text(regex), options ? text(options) : nullptr));
}
// Here options must not be null, since it is turned into a std::string. The result is copied out,
// so it does not depend on the value stack afterwards.
std::string zpcrer(const std::string& s, const std::string& regex, const std::string& with, const char* options) {
  return std::string(rt_var_string_view(rt_pcre_zpcrereplace(text(s), text(regex), text(with), text(options))));
}

TEST_F(PcreTest, PatternMatchTable) {
  // A pattern must cover the whole value: 12 followed by a newline fails 2N, although a regex $
  // would accept a final newline. Quoted text is literal, so the dot in "a.b" does not match x,
  // and a doubled quote stands for one. An apostrophe negates the class, and 1(...) takes one
  // alternative once, so x12 fails.
  const struct {
    std::string value;
    std::string pattern;
    int matches;
  } cases[] = {
      {"123", "3N", 1},        {"12", "3N", 0},          {"12\n", "2N", 0},       {"abc", "1.3L", 1},
      {"ab", ".L", 1},         {"aB", ".L", 0},          {"", ".E", 1},           {"", "1E", 0},
      {"abab", "2\"ab\"", 1},  {"abb", "2\"ab\"", 0},    {"a123", "1A.N", 1},     {"a", "1A.N", 1},
      {"1a", "1A.N", 0},       {"x", "1'N", 1},          {"1", "1'N", 0},         {"x", "1(1\"x\",2N)", 1},
      {"12", "1(1\"x\",2N)", 1}, {"x12", "1(1\"x\",2N)", 0}, {"1", "1(1\"x\",2N)", 0}, {"\n", "1\"\n\"", 1},
      {"a", "1\"\n\"", 0},     {"\n\n", "1\"\n\"", 0},   {"a.b", "1\"a.b\"", 1},  {"axb", "1\"a.b\"", 0},
      {"\xC8", "1E", 1},       {"\xC8", "1A", 0},        {"\x7F", "1C", 1},       {" ", "1P", 1},
      {"~", "1P", 1},          {"A", "1U", 1},           {"a", "1U", 0},          {"Z9", "1U1N", 1},
      {"\"", "1\"\"\"\"", 1},  {"aaa", "2.3\"a\"", 1},   {"aaaa", "2.3\"a\"", 0}, {"a", "2.3\"a\"", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(match(c.value, c.pattern), c.matches) << c.value << "?" << c.pattern;
}

TEST_F(PcreTest, PatternErrors) {
  EXPECT_EQ(raised([] { match("a", "1.99999N"); }), "SYNTAX ,ZSYNTAX, rt_pcre*4");
  EXPECT_EQ(raised([] { match("123", "3Nxyz"); }), "SYNTAX ,ZSYNTAX, rt_pcre*4");
  EXPECT_EQ(raised([] { match("", ""); }), "SYNTAX ,ZSYNTAX, rt_pcre*4");
  // The lower count 5 is above the upper count 2: a limit error, not a syntax error.
  EXPECT_EQ(raised([] { match("1", "5.2N"); }), "PATTERNLIMIT ,ZPATTERNLIMIT, rt_pcre*6");
  const std::string long_literal = "1\"" + std::string(9000, '\xC8') + "\"";
  EXPECT_EQ(raised([&] { match("x", long_literal); }), "PATTERNLIMIT ,ZPATTERNLIMIT, rt_pcre*5");
  // 60 times a, then b. The pattern wants a digit after the run, so the match must fail, but 60
  // letters split into ones and twos in over two trillion ways. The matcher has to give up with an
  // error rather than try them all.
  std::string backtracks(61, 'a');
  backtracks.back() = 'b';
  EXPECT_EQ(raised([&] { match(backtracks, ".(1\"a\",1\"aa\")1N"); }),
            "PATTERNLIMIT ,ZPATTERNLIMIT, rt_pcre*7");
}

TEST_F(PcreTest, ReplacementReferences) {
  // A reference to group 0 or to a group that does not exist loses its $ and the rest stays as
  // text; the 20-digit number must not wrap round to a real group. In (a)|(b), subject b leaves
  // group 1 unset below a set one, so it gives nothing. Subject a leaves group 2 unset above the
  // last set one, which counts as missing and gives 2.
  const struct {
    std::string subject;
    std::string regex;
    std::string with;
    std::string out;
  } cases[] = {
      {"John Smith", "(\\w+) (\\w+)", "$2-$1", "Smith-John"},
      {"John Smith", "(\\w+) (\\w+)", "${1}x", "Johnx"},
      {"John Smith", "(\\w+) (\\w+)", "${2}}", "Smith}"},
      {"John Smith", "(\\w+) (\\w+)", "${2", "Smith"},
      {"John Smith", "(\\w+) (\\w+)", "$3|$0|${9}", "3|0|{9}"},
      {"John Smith", "(\\w+) (\\w+)", "$99999999999999999999", "99999999999999999999"},
      {"John Smith", "(\\w+) (\\w+)", "$$1 a$ $x", "John a x"},
      {"b", "(a)|(b)", "[$1][$2]", "[][b]"},
      {"a", "(a)|(b)", "[$1][$2]", "[a][2]"},
  };
  for (const auto& c : cases) EXPECT_EQ(zpcrer(c.subject, c.regex, c.with, "P"), c.out) << c.with;
}

// 32767 bytes is a valid result in every form, one more is MAXSTRING.
TEST_F(PcreTest, ReplacedTextsUpTo32767Bytes) {
  // The one match is the last byte, so replacing a with b keeps 32767 bytes and replacing it with
  // bc gives 32768.
  std::string s(32767, ' ');
  s.back() = 'a';
  EXPECT_EQ(zpcrer(s, "a", "b", "").size(), 32767u);
  EXPECT_EQ(zpcrer(s, "(a)", "$1", "P").size(), 32767u);
  EXPECT_EQ(zpcrer(s, "a", "b", "G").size(), 32767u);
  for (const char* options : {"", "G", "P"})
    EXPECT_EQ(raised([&] { zpcrer(s, "a", "bc", options); }).substr(0, 15), "MAXSTRING ,M75,") << options;
}

// 33 expressions in turn: the least used one is evicted and compiled again on its next
// use; the others stay.
TEST_F(PcreTest, TheCacheKeepsThe32UsedMost) {
  auto expression = [](int i) { return "x" + std::to_string(i); };
  const uint64_t before = rt_pcre_compiles();
  for (int i = 0; i < 32; ++i) zpcrem("x", expression(i));
  EXPECT_EQ(rt_pcre_compiles(), before + 32);
  // This second use lifts expression 0 above the others. Expressions 1 to 31 then have one use
  // apiece, and adding number 32 evicts number 1, the oldest of them.
  zpcrem("x", expression(0));
  EXPECT_EQ(rt_pcre_compiles(), before + 32) << "found";
  zpcrem("x", expression(32));
  EXPECT_EQ(rt_pcre_compiles(), before + 33);
  zpcrem("x", expression(0));
  // Number 1 is left out on purpose: asking for it would compile it again and evict another,
  // spoiling the count below.
  for (int i = 2; i <= 32; ++i) zpcrem("x", expression(i));
  EXPECT_EQ(rt_pcre_compiles(), before + 33) << "all still there";
  zpcrem("x", expression(1));
  EXPECT_EQ(rt_pcre_compiles(), before + 34) << "the evicted one";
}

// The key tells kinds and compile options apart; the same pattern is compiled once.
TEST_F(PcreTest, TheKeyIsKindOptionsAndText) {
  const uint64_t before = rt_pcre_compiles();
  EXPECT_EQ(match("1", "1N"), 1);
  EXPECT_EQ(match("2", "1N"), 1);
  EXPECT_EQ(rt_pcre_compiles(), before + 1);
  EXPECT_EQ(zpcrem("1N", "1N"), 1) << "an expression, not the pattern";
  EXPECT_EQ(rt_pcre_compiles(), before + 2);
  EXPECT_EQ(zpcrem("A", "a"), 0);
  EXPECT_EQ(zpcrem("A", "a", "I"), 1);
  EXPECT_EQ(zpcrem("A", "a", "i"), 1);
  EXPECT_EQ(rt_pcre_compiles(), before + 4);
  EXPECT_EQ(zpcrem("y", "\\y"), 1);
  // Without T the unknown escape \y matches a plain y, and that compiled form is now cached. With
  // T it is an error, which shows up only if T is part of the key.
  EXPECT_EQ(raised([] { zpcrem("y", "\\y", "T"); }).substr(0, 11), "PCRE ,ZPCRE");
}

}  // namespace
}  // namespace kovra
