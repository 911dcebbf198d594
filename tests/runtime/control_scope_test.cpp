// Levels and their scope: XECUTE, NEW and ZNEW inside it, dotted blocks of the
// argumentless DO, and the naked indicator and $TEST kept by a level.
#include <string>

#include "tests/runtime/control_fixture.h"

namespace kovra {
namespace {

using ScopeTest = test::ControlTest;

TEST_F(ScopeTest, XecuteRunsALevelOfItsOwn) {
  const struct {
    const char* line;
    const char* screen;
  } cases[] = {
      {"S A=1 X \"N A S A=2 W A\" W A", "21"},
      {"S A=1 X \"ZNEW A S A=2 W A\" W A", "21"},
      {"S A=1 X \"N (B) W $D(A) S C=1\" W $D(C)", "00"},
      {"X \"W $ST,$ST(1)\" W $ST", "1XECUTE0"},
      {"X \"X \"\"W $ST\"\"\",\"W 2\"", "22"},
      {"X \"\" W 1", "1"},
      {"S X=\"W 5\" X X:1,X:0", "5"},
      {"X \"Q  W 1\" W 2", "2"},
      {"X \"F I=1:1:3 W I Q:I=2\" W \"|\"", "12|"},
      {"X \"I 0 W 1\" W 2", "2"},  // the rest of the XECUTE line is skipped, not the caller's
  };
  for (const auto& c : cases) EXPECT_EQ(screen(c.line), c.screen) << c.line;
  EXPECT_EQ(rt_frame_level(), 0);

  EXPECT_EQ(failure_in("X \"W (\""), "SYNTAX ,ZSYNTAX, kvr_parser");
  EXPECT_EQ(failure("X \"Q 1\""), "COMMAND ,ZCOMMAND, kvr_runtime*6309");
  EXPECT_EQ(rt_frame_level(), 0);
  EXPECT_EQ(rt_stack_depth(), 0u);
}

TEST_F(ScopeTest, DottedBlocksRunAsLevelsOfTheirLine) {
  routine("B", {
                   "B S X=1 D  W \"after\"",
                   " . W \"in1\"",
                   " . I X D",
                   " . . W \"in2\"",
                   " . W \"in3\"",
                   " W \"end\" Q",
                   "C D  W \"c\"",
                   " W \"next\" Q",
                   "Q D  W \"|\"",
                   " . W \"a\" Q",
                   " . W \"never\"",
                   " W \"q\" Q",
                   "T I 1 D  W $T",
                   " . I 0",
                   " Q",
                   "S D  W \"s\"",
                   " . W $ST,$ST(2,\"PLACE\")",
                   " Q",
                   "G D  W \"g\"",
                   " . G G2",
                   " . W \"never\"",
                   "G2 W \"g2\"",
                   " . W \"no\"",
                   " Q",
               });
  const struct {
    const char* line;
    const char* screen;
  } cases[] = {
      {"D ^B", "in1in2in3afterend"},
      {"D C^B", "cnext"},  // no deeper line follows: the block ends at once
      {"D Q^B", "a|q"},
      {"D T^B", "1"},  // the block's $TEST goes with it
      {"D S^B", "2S+1^Bs"},
      {"D G^B", "gg2"},  // a GOTO out of the block finds no line of its level: QUIT
  };
  for (const auto& c : cases) EXPECT_EQ(screen(c.line), c.screen) << c.line;
  EXPECT_EQ(rt_frame_level(), 0);
}

TEST_F(ScopeTest, LevelsKeepTheirScopes) {
  routine("N", {"N N $R S $R=\"^B(2)\" Q", "T S X=$T I 0", " Q", "E(A) N B S B=1,A=A+1 Q"});
  EXPECT_EQ(screen("S $R=\"^A(1)\" D N^N W $R"), "^A(1)") << "NEW $REFERENCE ends with the level";
  EXPECT_EQ(screen("I 1 D T^N W $T"), "0") << "a DO with arguments keeps no $TEST of its own";
  EXPECT_EQ(screen("S B=5,A=1 D E^N(A) W A,B"), "15");
  EXPECT_EQ(screen("S B=5,A=1 D E^N(.A) W A,B"), "25");
}

}  // namespace
}  // namespace kovra
