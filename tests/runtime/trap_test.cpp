// Error trapping: $ETRAP run at the level of the error and again at each level below
// while $ECODE stays set, resuming after SET $ECODE="", errors inside trap code, FOR in
// trap code, $ZTRAP, and the errors that leave the run.
#include <string>

#include "tests/runtime/control_fixture.h"
#include "engine/runtime/interp/rt_error_frames.h"

namespace kovra {
namespace {

struct TrapTest : test::ControlTest {
  void SetUp() override {
    ControlTest::SetUp();
    routine("T", {
                     "T1 N $ET S $ET=\"W \"\"[\"\",$ST,\"\"]\"\"\" D T2 W \"after2\" Q",
                     "T2 D T3 W \"after3\" Q",
                     "T3 W 1/0 Q",
                     "R1 N $ET S $ET=\"W \"\"t\"\" S $EC=\"\"\"\" Q\" D T3 W \"resumed\" Q",
                     "X1() N $ET S $ET=\"S $EC=\"\"\"\"\" W 1/0 Q 5",
                     "X2() N $ET S $ET=\"S $EC=\"\"\"\" Q:$Q \"\"q\"\" Q\" W 1/0 Q 5",
                     "X3() N $ET S $ET=\"S $EC=\"\"\"\" Q\" W 1/0 Q 5",
                     "B1 N $ET S $ET=\"D B9\" W 1/0 Q",
                     "B9 N $ET S $ET=\"W \"\"inner\"\"\" W 2/0 Q",
                     "F1 N $ET S $ET=\"F I=1:1:3 W I\" D T3 Q",
                     "I1 N $ET S $ET=\"I 0 W 1\" D T3 W \"no\" Q",
                     "Z1 S $ZT=\"ERR^T\" D T3 W \"no\" Q",
                     "Z2 S $ZT=\"*ERR^T\" D T3 W \"no\" Q",
                     "ERR W \"caught\" Q",
                     "S1 N $ET S $ET=\"W (\" D T3 Q",
                 });
  }

  // The screen and the error of a line.
  std::string outcome(const std::string& line) {
    device.output.clear();
    const test::Outcome o = run(line);
    return device.output + (o.error.empty() ? "" : " <" + o.error + ">");
  }
};

TEST_F(TrapTest, TrapsRunAtEachLevelWhileEcodeStaysSet) {
  const struct {
    const char* line;
    const char* outcome;
  } cases[] = {
      {"D T1^T", "[3][2][1] <DIVIDE>"},            // from level 3 down, then to the caller
      {"D R1^T W \"|\"", "tresumed|"},              // SET $ECODE="" and QUIT resume after the DO
      {"W $$X1^T(),\"|\"", "|"},                    // the trap's end leaves $$ with ""
      {"W $$X2^T(),\"|\"", "q|"},                   // QUIT with a value from the trap
      {"W 1+$$X1^T()*2", "2"},                      // the caller's operands of the call survive
      {"W $$X3^T()", " <COMMAND>"},                 // QUIT without a value from $$: as any QUIT
      {"D B1^T W \"|\"", "inner <DIVIDE>"},         // an error inside trap code leaves both levels
      {"D F1^T", "123123 <DIVIDE>"},                // a FOR in trap code runs to its end
      {"D I1^T", " <DIVIDE>"},                      // IF skips to the trap code's end, not further
      {"D S1^T", " <SYNTAX>"},                      // an $ETRAP that does not compile
      {"N $ET S $ET=\"W \"\"x\"\"\" W 1/0 W 2", "x"},  // the trap at the run's level ends the run
      {"N $ET S $ET=\"S $EC=\"\"\"\"\" W 1/0 W 2", ""},
  };
  for (const auto& c : cases) {
    rt_error_clear();
    EXPECT_EQ(outcome(c.line), c.outcome) << c.line;
    EXPECT_EQ(rt_frame_level(), 0) << c.line;
    EXPECT_EQ(rt_frame_at(0)->trap_flag, 0) << c.line;
    EXPECT_EQ(rt_stack_depth(), 0u) << c.line;
  }
}

TEST_F(TrapTest, EcodeAndStackTellWhereTheErrorWas) {
  EXPECT_EQ(outcome("D T1^T"), "[3][2][1] <DIVIDE>");
  EXPECT_EQ(ecode(), ",M9,");
  EXPECT_EQ(screen("W $ST(-1),$ST(3),\"|\",$ST(3,\"PLACE\"),\"|\",$ST(3,\"ECODE\")"), "3DO|T3^T|,M9,");
  screen("S $EC=\"\"");
  EXPECT_EQ(screen("W $ST(-1)"), "0");

  rt_error_clear();
  EXPECT_EQ(outcome("D R1^T"), "tresumed");
  EXPECT_EQ(ecode(), "") << "the trap cleared it";
}

TEST_F(TrapTest, ZtrapFormsTrapThroughAGoto) {
  EXPECT_EQ(outcome("D Z1^T"), "caught <DIVIDE>") << "at the level that set it, where $ESTACK is 0";
  rt_error_clear();
  // "*" stores the GOTO as the nearest $ETRAP: every level takes it, the run's own level
  // too, where GOTO is not allowed.
  EXPECT_EQ(outcome("D Z2^T"), "caughtcaught <COMMAND>");
  EXPECT_EQ(ecode(), ",M9,ZCOMMAND,");
}

// An error inside trap code at the run's level leaves the run; the next line traps anew.
TEST_F(TrapTest, AnErrorInsideTheRunsOwnTrapLeavesTheRun) {
  EXPECT_EQ(outcome("N $ET S $ET=\"W 1/0\" W 2/0"), " <DIVIDE>");
  EXPECT_EQ(rt_frame_at(0)->trap_flag, 0);
  EXPECT_EQ(outcome("N $ET S $ET=\"W 5\" W 1/0"), "5");
}

// Lines appended behind the tape (modes 2 and 3): a trap that ran at the run's level ends
// the run; an error no trap took still leaves it.
TEST_F(TrapTest, AppendedLinesTrapAsNewRunsDo) {
  run("W 0");
  device.output.clear();
  test::Outcome o = run("N $ET S $ET=\"W 9\" W 1/0", em_append);
  EXPECT_EQ(o.error, "");
  EXPECT_EQ(device.output, "9");
  screen("S $ET=\"\",$EC=\"\"");
  o = run("D T1^T", em_append_2);
  EXPECT_EQ(o.error, "DIVIDE") << "unwound to the run's level, where no trap is in effect";
  EXPECT_EQ(rt_frame_level(), 0);
  EXPECT_EQ(rt_frame_at(0)->trap_flag, 0);
}

TEST_F(TrapTest, EndlessXecuteNestingStopsAtTheFrameLimit) {
  EXPECT_EQ(outcome("S $ET=\"W N S $EC=\"\"\"\"\",N=0,X=\"S N=N+1 X X\" X X"), "15");
  EXPECT_EQ(zerror().substr(0, 12), "<STACKLIMIT>");
  EXPECT_EQ(rt_frame_level(), 0);
  screen("S $ET=\"\"");
}

}  // namespace
}  // namespace kovra
