// Forms of ANSI M met in real application code, run by the real program on a test
// instance: integer division of decimal fractions, subscripts added to the reference a
// subscripted local or global names, pattern groups of one alternative, and MERGE of
// globals that the namespace mapping puts into another database.
#include <gtest/gtest.h>

#include <string>

#include "tests/engine/line_cases.h"

namespace kovra::test {
namespace {

// The line behind a trap that writes $ECODE and the mnemonic of $ZERROR.
std::string ecode_and_word_after(const std::string& line) {
  return behind_trap("W $EC,\" \",$P($ZE,\">\",1),\">\"", line);
}

// \ truncates the quotient of the decimal values / and # see, toward zero.
TEST_F(EngineTest, IntegerDivisionOfDecimalFractions) {
  expect_outputs({
      {"W .5\\.1,\",\",1\\.1,\",\",4.35\\.01,\",\",.7\\.1,\",\",.3\\.1", "5,10,435,7,3"},
      {"W .5/.1,\",\",.5#.1,\",\",4.35/.01,\",\",4.35#.01", "5,0,435,0"},
      // Toward zero, whatever the signs.
      {"W -.5\\.1,\",\",.5\\-.1,\",\",-4.35\\-.01,\",\",-.7\\.1,\",\",7.9\\2,\",\",-7.9\\2,\",\",-7.5\\2.5",
       "-5,-5,435,-7,3,-3,-3"},
      // Integers, strings, large and small magnitudes.
      {"W 7\\2,\",\",-7\\2,\",\",7\\-2,\",\",2147483647\\-1,\",\",-2147483648\\-1,\",\",\"4.35abc\"\\\".01\"",
       "3,-3,-3,-2147483647,2147483648,435"},
      {"W 123456789012\\.001,\",\",1E20\\1E19,\",\",1E-5\\1E-6,\",\",1E-300\\1E300,\",\",9.2E18\\1,\",\","
       "9223372036854775807\\1.5",
       "123456789012000,10,10,0,9200000000000000000,6148914691236517204"},
  });
  // A = (A\B)*B + A#B where the signs agree (# takes the divisor's sign, \ truncates).
  EXPECT_EQ(x_output("F a=.5,4.35,1.1,123.456,.00001,-.5,-4.35,-1.1 F b=.1,.01,.003,1.1,.07 "
                     "S c=$S(a<0:-b,1:b) W:a'=((a\\c)*c+(a#c)) a,\"/\",c,\";\""),
            "");
  EXPECT_EQ(x_output("W -.5\\.1*.1+(-.5#.1),\",\",.5\\-.1*-.1+(.5#-.1)"), "-.5,.5");
  // The errors stay what they were.
  expect_outputs({
      {ecode_and_word_after("W 1.5\\0"), ",M9, <DIVIDE>"},
      {ecode_and_word_after("W .5\\\"\""), ",M9, <DIVIDE>"},
      {ecode_and_word_after("W 7\\0"), ",M9, <DIVIDE>"},
      {ecode_and_word_after("W 9.3E18\\1"), ",ZILLEGAL, <ILLEGAL>"},
      {ecode_and_word_after("W 1E300\\1E-300"), ",ZILLEGAL, <ILLEGAL>"},
      {ecode_and_word_after("W (-9223372036854775807-1)\\-1"), ",ZILLEGAL, <ILLEGAL>"},
  });
}

// @ref@(subscripts): the base may be any local or global reference, subscripted or not,
// wherever a reference is read or written.
TEST_F(EngineTest, SubscriptsAddedToTheReferenceASubscriptedBaseNames) {
  const std::string locals = "K a,b,c S a(\"x\")=\"b\",b(1)=1,b(2)=2,b(2,1)=21 ";
  expect_outputs({
      {locals + "S @a(\"x\")@(3)=5 W b(3)", "5"},
      {locals + "W @a(\"x\")@(2)+1,$D(@a(\"x\")@(2)),$G(@a(\"x\")@(9),\"-\"),$O(@a(\"x\")@(1)),$Q(@a(\"x\")@(2))",
       "311-2b(2,1)"},
      {locals + "K @a(\"x\")@(2) W $D(b(2)),$D(b(1))", "01"},
      {locals + "M c=@a(\"x\")@(2) M @a(\"x\")@(5)=c W c,c(1),b(5,1)", "22121"},
      {locals + "L +@a(\"x\")@(1):0 W $T L -@a(\"x\")@(1)", "1"},
      {locals + "S r=\"@a(\"\"x\"\")@(2,1)\" W @r", "21"},
      // As the application's database lookups write it.
      {"K D,R S D(1,\"ROOT\")=\"R\",R(\"a\")=1,R(\"b\")=2,X=\"\" F  S X=$O(@D(1,\"ROOT\")@(X)) Q:X=\"\"  W X",
       "ab"},
      {"K F,G S F=5,F(5)=\"G\",G(7,0)=\"zero\" W $G(@F(F)@(7,0)),$G(@F(F)@(8,0),\"/none\")", "zero/none"},
      // Globals: the base and the reference it names.
      {"K ^G,^H S ^G(1)=\"^H\" S @^G(1)@(2)=3 W ^H(2),$D(@^G(1)@(2)) K @^G(1)@(2) W $D(^H)", "310"},
      {"K ^G,b S ^G(1)=\"b\" S @^G(1)@(2)=3 W b(2)", "3"},
      {"K a,^H S a(1)=\"^H(5)\" S @a(1)@(6)=7 W ^H(5,6),$Q(^H)", "7^H(5,6)"},
  });
}

// A group of one alternative is a group; an empty one or an empty alternative is not.
TEST_F(EngineTest, PatternGroupsOfOneAlternative) {
  expect_outputs({
      {"W \"ab\"?2(1L),\"aB\"?2(1L),\"abc\"?2(1L),\"ab\"'?2(1L),\"abc\"?1(1(3L))", "10001"},
      {"F X=\"1234567\",\"1234567.89\",\"1234567.\",\"123456.7\" W X?7N.1(1\".\"1.N)", "1100"},
      {"F X=\"\",\"12-\",\"12-34-\",\"12-3\",\"1-\" W X?.(2N1\"-\")", "11100"},
      // Indirect patterns, translated when the line runs.
      {"S p=\"2(1L)\" W \"ab\"?@p,\"a1\"?@p S p=\".(2N1\"\"-\"\")\" W \"12-34-\"?@p,\"12-3\"?@p", "1010"},
      {trapped("S p=\"1(1N,)\" W \"a\"?@p"), "<SYNTAX>"},
      {trapped("S p=\"1()\" W \"a\"?@p"), "<SYNTAX>"},
  });
}

// MERGE reaches the databases a SET or $GET of each side reaches: a % routine's nodes
// in ^ROUTINE live in %SYS, whatever the current namespace.
TEST_F(EngineTest, MergeMapsBothSidesAsSetDoes) {
  const std::string source = "K ^ROUTINE(\"%ZZS\") S ^ROUTINE(\"%ZZS\",1)=\"a\",^ROUTINE(\"%ZZS\",2)=\"b\" ";
  const std::string in_sys = "$D(^|\"%SYS\"|ROUTINE(\"%ZZN\"))";
  const std::string in_user = "$D(^|\"USER\"|ROUTINE(\"%ZZN\"))";
  expect_outputs({
      {source + "W $D(^|\"%SYS\"|ROUTINE(\"%ZZS\")),$D(^|\"USER\"|ROUTINE(\"%ZZS\"))", "100"},
      {source + "K x M x=^ROUTINE(\"%ZZS\") W $D(x),x(1),x(2)", "10ab"},
      {source + "K ^ROUTINE(\"%ZZN\") M ^ROUTINE(\"%ZZN\")=^ROUTINE(\"%ZZS\") W " + in_sys + "," + in_user +
           ",^ROUTINE(\"%ZZN\",2)",
       "100b"},
      {"K y,^ROUTINE(\"%ZZN\") S y(1)=\"c\" M ^ROUTINE(\"%ZZN\")=y W " + in_sys + "," + in_user, "100"},
      // An extended reference names its database as SET takes it.
      {source + "K x M x=^|\"%SYS\"|ROUTINE(\"%ZZS\") W x(2)", "b"},
      {"K y,^|\"USER\"|ROUTINE(\"%ZZN\") S y(1)=\"c\" M ^|\"USER\"|ROUTINE(\"%ZZN\")=y W " + in_user, "10"},
      // One global under two spellings lies on its own path.
      {ecode_after(source + "M ^ROUTINE(\"%ZZS\",3)=^|\"%SYS\"|ROUTINE(\"%ZZS\")"), ",M19,"},
      // KILL, $ORDER and $QUERY take the same mapping.
      {source + "W $O(^ROUTINE(\"%ZZS\",\"\")),$O(^ROUTINE(\"%ZZS\",\"\"),-1),\"|\",$Q(^ROUTINE(\"%ZZS\"))",
       "12|^ROUTINE(\"%ZZS\",1)"},
      {source + "K ^ROUTINE(\"%ZZS\",1) W $D(^|\"%SYS\"|ROUTINE(\"%ZZS\",1)),$D(^|\"%SYS\"|ROUTINE(\"%ZZS\",2))", "01"},
      // Ordinary globals stay in the current namespace's database.
      {"K ^ZA,^ZB S ^ZA(1)=1 M ^ZB=^ZA W $D(^|\"USER\"|ZB(1)),$D(^|\"%SYS\"|ZB)", "10"},
  });
}

}  // namespace
}  // namespace kovra::test
