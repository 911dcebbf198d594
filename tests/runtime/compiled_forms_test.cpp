// SET of one unsubscripted local and a local's value read by name, against the same SET
// through a target list (a reference made first), each in direct mode (inline names) and
// in a stored routine (pool names). Every case runs all three ways from the same
// variables and must leave the value given or raise the error given.
#include <string>
#include <vector>

#include "tests/runtime/control_fixture.h"

namespace kovra {
namespace {

using CompiledFormsTest = test::ControlTest;

struct FormCase {
  std::string expression;
  std::string value;  // x afterwards; "old" when the SET raised
  std::string error;  // the error's kind and $ECODE item, or "no error"
};

// x starts as "old"; y holds -12 and i 13; u is undefined.
const std::vector<FormCase> kFormCases = {
    {"1", "1", "no error"},
    {"y", "-12", "no error"},
    {"x_1", "old1", "no error"},
    {"2147483647+1", "2147483648", "no error"},
    {"-2147483648-1", "-2147483649", "no error"},
    {"2147483647*2147483647", "4611686014132420609", "no error"},
    {"9223372036854775807+0", "9223372036854775807", "no error"},
    {"-7#3", "2", "no error"},
    {"7#-3", "-2", "no error"},
    {"-7\\2", "-3", "no error"},
    {"i#7*2", "12", "no error"},
    {"y#7*2+x", "4", "no error"},
    {"\"012\"+0", "12", "no error"},
    {"\"1E3\"", "1E3", "no error"},
    {"+\"1E3\"", "1000", "no error"},
    {"\" 5\"+1", "1", "no error"},
    {"1_2_(-3)_-4", "12-3-4", "no error"},
    {"y_y_i_y", "-12-1213-12", "no error"},
    {"i_\"a^b\"", "13a^b", "no error"},
    {"\"a^b^c^\"_i", "a^b^c^13", "no error"},
    {"1.5_2", "1.52", "no error"},
    {"@\"y\"", "-12", "no error"},
    {"@\"y\"_1+@\"i\"", "-108", "no error"},
    {"u", "old", "UNDEFINED ,M6,"},
    {"@\"u\"", "old", "UNDEFINED ,M6,"},
    {"u_1", "old", "UNDEFINED ,M6,"},
    {"1/0", "old", "DIVIDE ,M9,"},
};

// The outcome of a SET run one way: the error's kind and item (its place differs by
// the way), then x.
std::string outcome_of(CompiledFormsTest& t, const std::string& set_line) {
  t.screen("K  S x=\"old\",y=-12,i=13");
  std::string error = t.failure(set_line);
  if (error != "no error") error = error.substr(0, error.rfind(' '));
  return error + " | " + t.screen("W x");
}

TEST_F(CompiledFormsTest, SetOfOneLocalMatchesTheTargetListForm) {
  for (std::size_t n = 0; n < kFormCases.size(); ++n) {
    const FormCase& c = kFormCases[n];
    const std::string expected = c.error + " | " + c.value;
    EXPECT_EQ(outcome_of(*this, "S x=" + c.expression), expected) << "direct: " << c.expression;
    EXPECT_EQ(outcome_of(*this, "S (x)=" + c.expression), expected) << "target list: " << c.expression;
    const std::string name = "FORMS" + std::to_string(n);
    routine(name, {"T S x=" + c.expression + " Q"});
    EXPECT_EQ(outcome_of(*this, "D T^" + name), expected) << "routine: " << c.expression;
  }
}

// Several SETs of one line, the later ones reading what the earlier ones stored; a FOR
// loop steps a variable the body stores into.
TEST_F(CompiledFormsTest, ChainedSetsAndLoopsSeeEachOthersValues) {
  const std::string sets = "S a=1,b=a+1,a=b*10,c=a_b F i=1:1:3 S s=$G(s)_i,t=i*i";
  const std::string show = "W a,\"|\",b,\"|\",c,\"|\",s,\"|\",t,\"|\",i";
  screen("K  " + sets);
  EXPECT_EQ(screen(show), "20|2|202|123|9|3");
  routine("CHAIN", {"T " + sets, " Q"});
  screen("K  D T^CHAIN");
  EXPECT_EQ(screen(show), "20|2|202|123|9|3");
  // The loop variable stored by the body steps on from the value stored.
  screen("K  F i=1:1:10 S i=i+2,n=$G(n)+1");
  EXPECT_EQ(screen("W n,\"|\",i"), "4|12")
      << "passes at 1, 4, 7 and 10, each storing 2 more; the step to 13 ends the loop";
}

// A NEWed name is stored at the level that owns it, and the caller's value comes back.
TEST_F(CompiledFormsTest, SetByNameFollowsNewAndParameters) {
  routine("SCOPE", {"T N x S x=5,y=x+1 Q", "P(x) S x=x*2,z=x Q"});
  EXPECT_EQ(screen("K  S x=1 D T^SCOPE W x,\"|\",y"), "1|6");
  EXPECT_EQ(screen("K  S x=3 D P^SCOPE(.x) W x,\"|\",z"), "6|6");
  EXPECT_EQ(screen("K  S x=3 D P^SCOPE(x) W x,\"|\",z"), "3|6");
}

}  // namespace
}  // namespace kovra
