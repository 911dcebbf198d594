// The interpreter's integer fast paths against the general arithmetic: each operator
// with an int32 constant right side (taken by the operator itself), with the same number
// in a variable (two int32 operands), with it as a string and with the left side as a
// string (the general operator), in direct mode and in a stored routine. Every form must
// give the value or the error the table says. Then FOR loops whose control variable the
// body changes, or which step by decimals or downwards, also both ways.
#include <string>
#include <vector>

#include "tests/runtime/control_fixture.h"

namespace kovra {
namespace {

using ArithmeticPathsTest = test::ControlTest;

struct Case {
  const char* left;   // a's value (an M expression); empty: a is undefined
  const char* op;
  const char* right;  // a number literal that compiles to an int32
  const char* value;  // x afterwards, or the error's kind and $ECODE item
};

const std::vector<Case> kCases = {
    // int32 results and results past the int32 range, both ways.
    {"2147483646", "+", "1", "2147483647"},
    {"2147483647", "+", "1", "2147483648"},
    {"-2147483648", "-", "1", "-2147483649"},
    {"2147483647", "-", "2147483647", "0"},
    {"2147483647", "*", "2147483647", "4611686014132420609"},
    {"-2147483648", "*", "2", "-4294967296"},
    {"65536", "*", "65536", "4294967296"},
    {"-2147483648", "\\", "1", "-2147483648"},
    // int64 operands, and sums past the int64 range into decimals.
    {"4294967296", "*", "3", "12884901888"},
    {"9223372036854775807", "-", "1", "9223372036854775806"},
    {"9223372036854775807", "+", "1", "9.22337203685E+18"},
    {"4294967296*4294967296", "*", "2", "3.68934881474E+19"},
    // Modulo takes the divisor's sign; integer division truncates.
    {"7", "#", "3", "1"},
    {"-7", "#", "3", "2"},
    {"-9", "#", "3", "0"},
    {"-2147483648", "#", "2147483647", "2147483646"},
    {"7", "\\", "2", "3"},
    {"-7", "\\", "2", "-3"},
    {"-1", "\\", "2", "0"},
    // Decimals, strings and very long numbers on the left.
    {"1.5", "+", "1", "2.5"},
    {"-7.5", "#", "2", ".5"},
    {"7.5", "\\", "2", "3"},
    {"-.5", "*", "3", "-1.5"},
    {"\"12abc\"", "+", "1", "13"},
    {"\"abc\"", "*", "2", "0"},
    {"\"-3.5E1x\"", "-", "5", "-40"},
    {"\"\"", "+", "0", "0"},
    {"\"00012\"", "#", "5", "2"},
    {"\"123456789012345678901234567890\"", "+", "1", "1.23456789012E+29"},
    // Errors: a zero divisor, an undefined left side.
    {"5", "#", "0", "DIVIDE ,M9,"},
    {"5", "\\", "0", "DIVIDE ,M9,"},
    {"", "+", "1", "UNDEFINED ,M6,"},
};

// x afterwards, or the error (its place, which differs by form, cut off).
std::string outcome_of(ArithmeticPathsTest& t, const Case& c, const std::string& set_line) {
  t.screen(std::string("K  S x=\"old\"") + (*c.left ? std::string(",a=") + c.left : ""));
  const std::string error = t.failure(set_line);
  if (error != "no error") return error.substr(0, error.rfind(' '));
  return t.screen("W x");
}

TEST_F(ArithmeticPathsTest, ConstantVariableAndStringOperandsAgree) {
  for (std::size_t n = 0; n < kCases.size(); ++n) {
    const Case& c = kCases[n];
    const std::string op = c.op;
    const std::string right = c.right;
    const std::string forms[] = {
        "S x=a" + op + right,                                // the constant taken by the operator
        "S k=" + right + ",x=a" + op + "k",                  // two int32 operands
        "S k=" + right + "_\"\",x=a" + op + "k",             // a string right side
        "S x=a_\"\"" + op + right,                           // a string left side
    };
    for (std::size_t f = 0; f < std::size(forms); ++f) {
      EXPECT_EQ(outcome_of(*this, c, forms[f]), c.value) << "direct: " << forms[f];
      const std::string name = "ARP" + std::to_string(n) + "F" + std::to_string(f);
      routine(name, {"T " + forms[f] + " Q"});
      EXPECT_EQ(outcome_of(*this, c, "D T^" + name), c.value) << "routine: " << forms[f];
    }
  }
}

// Operators in a row, each taking the one before's result: the constant forms chain.
TEST_F(ArithmeticPathsTest, ChainedOperatorsWithConstants) {
  const struct {
    const char* expression;
    const char* value;
  } cases[] = {
      {"i#7*2", "12"},
      {"i*1000000*1000", "13000000000"},
      {"i-20\\3#5", "3"},
      {"i+2147483647-2147483647", "13"},
      {"i*2+.5\\1", "26"},
      {"i_1+1", "132"},
      {"i+1_1", "141"},
  };
  for (const auto& c : cases) {
    const std::string line = std::string("S x=") + c.expression;
    screen("K  S i=13");
    EXPECT_EQ(screen(line + " W x"), c.value) << "direct: " << line;
    routine("ARPCHAIN", {"T " + line + " W x Q"});
    EXPECT_EQ(screen("D T^ARPCHAIN"), c.value) << "routine: " << line;
  }
}

// Loops whose variable is stepped in place while it holds an int32: a body that changes
// it, to an integer, a decimal or a string, or kills it, and steps of other kinds.
TEST_F(ArithmeticPathsTest, LoopVariableChangedByTheBody) {
  const struct {
    const char* loop;
    const char* screen;
  } cases[] = {
      {"F i=1:1:10 S:i=3 i=7 W i,\",\"", "1,2,7,8,9,10,"},
      {"F i=1:1:5 S:i=2 i=2.5 W i,\",\"", "1,2.5,3.5,4.5,"},
      {"F i=1:1:3 S i=i-.5 W i,\",\"", ".5,1,1.5,2,2.5,"},
      {"F i=1:1:5 S:i=2 i=\"3x\" W i,\",\"", "1,3x,4,5,"},
      {"F i=1:1 S:i=2 i=2147483646 W i,\",\" Q:i>2147483647", "1,2147483646,2147483647,2147483648,"},
      {"F i=1:1:4 S:i=2 i=-5 W i,\",\" Q:i=-2", "1,-5,-4,-3,-2,"},
      {"F i=10:-3:1 W i,\",\"", "10,7,4,1,"},
      {"F i=3:-.5:2 W i,\",\"", "3,2.5,2,"},
      {"F i=1:.25:2 W i,\",\"", "1,1.25,1.5,1.75,2,"},
      {"F i=-2147483647:-1:-2147483649 W i,\",\"", "-2147483647,-2147483648,-2147483649,"},
      {"F i=1:1:3 N i S i=9 W i,\",\"", "9,"},
      {"F i=1:1:5 K:i=2 i S:'$D(i) i=3 W i,\",\"", "1,3,4,5,"},
  };
  for (const auto& c : cases) {
    const std::string line = std::string("K  ") + c.loop;
    EXPECT_EQ(screen(line), c.screen) << "direct: " << c.loop;
    routine("ARPLOOP", {"T " + line, " Q"});
    EXPECT_EQ(screen("D T^ARPLOOP"), c.screen) << "routine: " << c.loop;
  }
}

}  // namespace
}  // namespace kovra
