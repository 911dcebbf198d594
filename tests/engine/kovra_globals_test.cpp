#include <gtest/gtest.h>

#include <string>

#include "tests/engine/engine_fixture.h"

namespace kovra::test {
namespace {

// Each line runs in a process of its own: what one sets, the next one sees.
TEST_F(EngineTest, GlobalsAcrossProcesses) {
  EXPECT_EQ(x_output("S ^X(1)=5,^X(1,2)=6,^X(2)=7"), "");
  const std::string walk = "S R=\"^X\" F  S R=$Q(@R) Q:R=\"\"  W R,\"=\",@R,\";\"";
  EXPECT_EQ(x_output("W $O(^X(\"\")),\"/\",$D(^X(1)),\"/\",^X(1,2),\"/\" " + walk),
            "1/11/6/^X(1)=5;^X(1,2)=6;^X(2)=7;");
  EXPECT_EQ(x_output("K ^X(1)"), "");
  EXPECT_EQ(x_output("W $O(^X(\"\")),\"/\",$D(^X(1)),\"/\" " + walk), "2/0/^X(2)=7;");
}

TEST_F(EngineTest, NakedReferencesAndMergeWithGlobals) {
  const struct {
    const char* line;
    const char* out;
  } cases[] = {
      {"K ^A S ^A(1,2)=5,^(3)=6 W ^A(1,3),\"/\",$R", "6/^A(1,3)"},
      {"K ^g S ^g(1)=1,^g(5)=5 W $O(^g(1)),\"/\",$R", "5/^g(5)"},
      {"K ^G,A S ^G(1)=1,^G(1,2)=2,^G(1,2,3)=3,^G(2)=9 M A=^G(1) W A,A(2),A(2,3),$D(A(1))", "1230"},
      {"K ^X S ^X(1,2)=1 S $ET=\"W $EC S $EC=\"\"\"\"\" M ^X(1)=^X(1,2)", ",M19,"},
      {"K ^G,A S ^G(1)=1 M A=^G(1) W $R", "^G(1)"},  // a local target: the global source
      {"K ^T,L S L(1)=1 M ^T=L W $R", "^T"},
  };
  for (const auto& c : cases) EXPECT_EQ(x_output(c.line), c.out) << c.line;
}
}  // namespace
}  // namespace kovra::test
