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

}  // namespace
}  // namespace kovra::test
