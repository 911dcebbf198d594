// Regular expressions and the pattern-match operator, run by the real program on a test
// instance: the $ZPCRE functions and their options, their errors, patterns direct and
// indirect with their limits, and the character tables of the instance's collation.
#include <gtest/gtest.h>

#include <string>

#include "engine/core/db_collation.h"
#include "tests/engine/line_cases.h"

namespace kovra::test {
namespace {

// The line run behind a trap that writes the error's mnemonic (the start of $ZERROR up to its ">"), then what the `then`
// arguments of WRITE give.
TEST_F(EngineTest, RegexFunctions) {
  expect_outputs({
      {"W $LTS($ZPCRES(\"a1b22c333\",\"\\d+\",\"G\")),\"|\",$LTS($ZPCRES(\"ab123c\",\"\\d+\")),\"|\","
       "$ZPCRES(\"abc\",\"\\d\")",
       "1,22,333|123|"},
      {"W $ZPCREM(\"abc\",\"b\"),$ZPCREM(\"abc\",\"a.c\"),$ZPCREM(\"\",\"a*\")", "010"},
      {"W $ZPCRER(\"John Smith\",\"(\\w+) (\\w+)\",\"$2-$1\",\"P\")", "Smith-John"},
      {"W $ZPCRER(\"aaa\",\"a\",\"b\"),$ZPCRER(\"aaa\",\"a\",\"b\",\"G\"),$ZPCRER(\"aaa\",\"^a\",\"b\",\"G\")",
       "baabbbbbb"},
      {"W $ZPCRER(\"John Smith\",\"(\\w+) (\\w+)\",\"${1}x|$3\",\"P\"),\"|\",$ZPCRER(\"abc\",\"x\",\"y\",\"G\")",
       "Johnx|3|abc"},
      // NUL is an ordinary byte of subjects and expressions.
      {"W $ZPCREM(\"a\"_$C(0)_\"b\",\"a\"_$C(0)_\".\"),$L($LI($ZPCRES($C(0,0,1),$C(0)_\"+\")))", "12"},
      {"W $ZPCREM(\"_\",\"\\w\"),$ZPCREM(\"_\",\"[\\w]\"),$ZPCREM(\"y\",\"\\y\")", "111"},
      {trapped("W $ZPCREM(\"y\",\"\\y\",\"T\")"), "<PCRE>"},
  });
}

// Each option letter, in either case, against the same call without it.
TEST_F(EngineTest, RegexOptions) {
  const struct {
    const char* letter;
    const char* call;  // "%" stands for the options
    const char* without;
    const char* with;
  } cases[] = {
      {"A", "$LTS($ZPCRES(\"xab\",\"ab\",\"%\"))", "ab", ""},
      {"B", "$LTS($ZPCRES(\"ab\",\"^a\",\"%\"))", "a", ""},
      {"D", "$LTS($ZPCRES(\"a\"_$C(10),\"a$\",\"%\"))", "a", ""},
      {"E", "$LTS($ZPCRES(\"ab\",\"b$\",\"%\"))", "b", ""},
      {"G", "$LTS($ZPCRES(\"a1a2\",\"a\\d\",\"%\"))", "a1", "a1,a2"},
      {"I", "$ZPCREM(\"ABC\",\"abc\",\"%\")", "0", "1"},
      {"M", "$LTS($ZPCRES(\"x\"_$C(10)_\"ab\",\"^a\",\"%\"))", "", "a"},
      {"S", "$ZPCREM(\"a\"_$C(10)_\"b\",\"a.b\",\"%\")", "0", "1"},
      {"T", "$ZPCREM(\"q\",\"\\q\",\"%\")", "1", "<PCRE>"},
      {"U", "$LTS($ZPCRES(\"aaa\",\"a+\",\"%\"))", "aaa", "a"},
      {"X", "$ZPCREM(\"ab\",\"a b # comment\",\"%\")", "0", "1"},
  };
  for (const auto& c : cases) {
    for (const std::string& options : {std::string("zq"), std::string(c.letter), std::string(1, char(c.letter[0] | 0x20))}) {
      std::string call = c.call;
      call.replace(call.find('%'), 1, options);
      EXPECT_EQ(x_output(trapped("W " + call)), options == "zq" ? c.without : c.with) << call;
    }
  }
}

TEST_F(EngineTest, RegexCompileErrorNamesReasonAndOffset) {
  const std::string out = x_output("S $ET=\"W $P($ZE,\"\">\"\",1),\"\">|\"\",$P($ZE,\"\":: \"\",2) S $EC=\"\"\"\"\" "
                                   "W $ZPCRES(\"x\",\"(\")");
  EXPECT_EQ(out.rfind("<PCRE>|Err ", 0), 0u) << out;
  EXPECT_GT(out.size(), 20u);
  EXPECT_EQ(out.substr(out.size() - 10), " symbol #1") << out;
}

TEST_F(EngineTest, PatternMatch) {
  expect_outputs({
      {"W \"123\"?3N,\"\"?.E,\"abab\"?2\"ab\",\"x12\"?1(1\"x\",2N),$C(200)?1E", "11101"},
      {"W \"1\"?1N,$ZPCREM(\"1N\",\"1N\")", "11"},
      {"W \"1\"'?1N,\"a\"'?1N,\"12\"_$C(10)?2N", "010"},
      {"S p=\"1\"\"\"_$C(10)_\"\"\"\" W $C(10)?@p,\"a\"?@p,$C(10,10)?@p", "100"},
      {trapped("S p=\"1.99999N\" W \"a\"?@p"), "<SYNTAX>"},
      {trapped("S p=\"3Nxyz\" W \"123\"?@p"), "<SYNTAX>"},
      {trapped("S p=\"5.2N\" W \"1\"?@p"), "<PATTERNLIMIT>"},
      {trapped("W \"a\"?@\"\""), "<SYNTAX>"},
  });
}

// A translation of 36000 bytes does not fit; one of 32000 does.
TEST_F(EngineTest, PatternTranslationRoom) {
  auto line = [](const std::string& n) {
    return "S s=$TR($J(\"\"," + n + "),\" \",$C(200)),p=\"1\"\"\"_s_\"\"\"\" W s?@p";
  };
  expect_outputs({{line("8000"), "1"}, {trapped(line("9000")), "<PATTERNLIMIT>"}});
}

// The library's limits are errors, not misses.
TEST_F(EngineTest, MatchLimitsAreErrors) {
  const std::string s = "S s=$TR($J(\"\",60),\" \",\"a\")_\"b\",p=\".(1\"\"a\"\",1\"\"aa\"\")1N\" ";
  expect_outputs({
      {trapped(s + "W s?@p"), "<PATTERNLIMIT>"},
      {trapped(s + "W $ZPCREM(s,\"^((a){1}|(aa){1}){0,}[\\d]{1}$\")"), "<PCRE>"},
      {trapped(s + "W $ZPCRES(s,\"^(a|aa)*\\d$\")"), "<PCRE>"},
  });
}

// The just-in-time stack of a studied expression gives out over 32767 bytes: the match
// runs again in the interpreter; the unstudied forms run there from the start.
TEST_F(EngineTest, LongSubjectsMatchWithoutTheJitStack) {
  expect_outputs({
      {"S s=$TR($J(\"\",32767),\" \",\"a\") W $ZPCRER(s,\"^((a)|(b)){0,}$\",\"x\"),$ZPCREM(s,\"^((a)|(b)){0,}$\"),"
       "s?.(1\"a\",1\"b\") W \"|\",$L($ZPCRER(s,\"a\",\"b\",\"G\"))",
       "x11|32767"},
  });
}

// é (0xE9) and É (0xC9) as a case pair of the instance's collation.
struct RegexCollationTest : EngineTest {
  void SetUp() override {
    CollationTables tables = collation_builtin();
    tables.upper[0xE9] = 0xC9;
    tables.lower[0xC9] = 0xE9;
    write_home_file("nat/FR.N", std::string(reinterpret_cast<const char*>(&tables), sizeof tables));
    start_instance("Locale=FR\r\n");
  }
};

const char* const kCaseLine = "W $C(233)?1A,$C(201)?1U,$C(233)?1L,$ZPCREM($C(201),$C(233),\"I\"),$ZPCREM($C(233),\"\\w\")";

TEST_F(RegexCollationTest, CharacterClassesFollowTheCollation) { EXPECT_EQ(x_output(kCaseLine), "11111"); }

TEST_F(EngineTest, TheBuiltinCollationHasNoLettersAbove127) { EXPECT_EQ(x_output(kCaseLine), "00000"); }

}  // namespace
}  // namespace kovra::test
