// Stored routines in whole engine processes: source written to ^ROUTINE, compiled with
// $VIEW("ROU","c",name), and run with DO, GOTO and $$ by every engine of the instance
// through the shared routine cache.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "tests/engine/routine_fixture.h"

namespace kovra::test {
namespace {

TEST_F(RoutineEngineTest, SourceCompiledAndRun) {
  EXPECT_EQ(x_output("S ^ROUTINE(\"R\",1)=\"R W \"\"A\"\",! Q\""), "");
  EXPECT_EQ(x_output("W $V(\"ROU\",\"c\",\"R\")"), "0");
  EXPECT_EQ(x_output("D ^R"), "A\r\n");
}

// A session that already runs sees another process's recompile at its next call, keeps
// the routine when a recompile fails, and loses it with its source.
TEST_F(RoutineEngineTest, RunningSessionFollowsRecompilesOfOtherProcesses) {
  source("R", {"R W \"A\" Q"});
  ASSERT_EQ(compile("R"), "0");
  Session session;
  ASSERT_TRUE(session.run("D ^R W \"|\"", "A|")) << session.engine.out;

  source("R", {"R W \"B\" Q"});
  ASSERT_EQ(compile("R"), "0");
  EXPECT_TRUE(session.run("D ^R W \"|\"", "B|")) << session.engine.out;

  source("R", {"R W \"C\" Q", "R Q"});
  EXPECT_EQ(compile("R"), " ERROR: +1^R R Q\r\n<LABELREDEF>\r\n1");
  EXPECT_TRUE(session.run("D ^R W \"|\"", "B|")) << "the failed compile left B: " << session.engine.out;
  EXPECT_EQ(x_output("D ^R"), "B") << "for new processes too";

  source("R", {});
  EXPECT_EQ(compile("R"), " ERROR: +0^R \r\n<NOROUTINE>\r\n1");
  EXPECT_TRUE(session.run("D ^R W \"|\"", "<NOROUTINE>")) << session.engine.out;
  EXPECT_TRUE(session.engine.finish().exit.success());
}

// Sessions that keep calling a routine while other processes recompile it: none fails or
// hangs, and after the last compile every one of them runs the last code (no stale copy
// left in the cache by loads that raced with the stores).
TEST_F(RoutineEngineTest, CallsDuringRecompilesEndOnTheLastCode) {
  source("R", {"R Q"});
  ASSERT_EQ(compile("R"), "0");
  std::vector<std::unique_ptr<Session>> sessions;
  for (int i = 0; i < 3; ++i) {
    sessions.push_back(std::make_unique<Session>());
    sessions.back()->engine.write("S N=0 F  D ^R S N=N+1 Q:$G(^STOP)  W:N=50 \"going\" \nW \"stopped\"\n");
  }
  for (auto& s : sessions) ASSERT_TRUE(s->engine.read_until("going")) << s->engine.out;
  for (int round = 0; round < 8; ++round) {
    source("R", {"R S X=" + std::to_string(round) + " Q", " W \"never\""});
    ASSERT_EQ(compile("R"), "0");
  }
  ASSERT_EQ(x_output("S ^STOP=1"), "");
  for (auto& s : sessions) EXPECT_TRUE(s->engine.read_until("stopped")) << s->engine.out;

  source("R", {"R W \"last\" Q"});
  ASSERT_EQ(compile("R"), "0");
  for (auto& s : sessions) {
    EXPECT_TRUE(s->run("D ^R W \"|\"", "last|")) << s->engine.out;
    EXPECT_EQ(s->engine.out.find('<'), std::string::npos) << "no error: " << s->engine.out;
    EXPECT_TRUE(s->engine.finish().exit.success());
  }
}

// KILL of ^rOBJ drops the routine from the shared cache: no process runs it any more.
TEST_F(RoutineEngineTest, KillOfTheObjectDropsTheRoutineEverywhere) {
  source("K1", {"K1 W 1 Q"});
  source("K2", {"K2 W 2 Q"});
  ASSERT_EQ(x_output("W $V(\"ROU\",\"c\",\"K1\"),$V(\"ROU\",\"c\",\"K2\")"), "00");
  Session session;
  ASSERT_TRUE(session.run("D ^K1,^K2 W \"|\"", "12|")) << session.engine.out;

  EXPECT_EQ(x_output("K ^rOBJ(\"K1\")"), "");
  EXPECT_TRUE(session.run("D ^K2 W \"|\"", "2|")) << session.engine.out;
  EXPECT_TRUE(session.run("D ^K1", "<NOROUTINE>")) << session.engine.out;
  EXPECT_EQ(x_output("S $ET=\"W $EC S $EC=\"\"\"\"\" D ^K1"), ",ZNOROUTINE,");

  EXPECT_EQ(x_output("K ^rOBJ"), "");
  EXPECT_TRUE(session.run("D ^K2", "<NOROUTINE>")) << session.engine.out;
}

// Small routines that use what calls between routines offer, run from stored source.
TEST_F(RoutineEngineTest, SuiteOfSmallRoutines) {
  const struct {
    const char* name;
    Lines lines;
  } routines[] = {
      {"LAB", {"LAB W \"top\" Q", "ONE W \"one\" Q", " W \"after\" Q"}},
      {"PAR", {"PAR Q", "ADD(A,B) W A+B Q", "TWICE(X) S X=X*2 Q", "OPT(A,B) W $D(B) Q"}},
      {"DOT", {"DOT F I=1:1:3 D", " . W I", " . I I=2 D", " . . W \"!\"", " W \"end\" Q"}},
      {"FN", {"FN Q", "SQ(X) Q X*X", "CAT(A,B) Q A_B", "REC(N) Q:N<2 1 Q N*$$REC(N-1)", "NOVAL() Q"}},
      {"G1", {"G1 W \"g1\" G ^G2", " W \"never\" Q", "BACK W \"back\" Q"}},
      {"G2", {"G2 W \"g2\" G BACK^G1"}},
      {"CALLER", {"CALLER N X S X=$$SQ^FN(3) D ADD^PAR(X,1) W \",\" Q"}},
      {"%UTIL", {"%UTIL Q", "GET() Q \"pct\"", "SHOW W \"shown\" Q"}},
      {"lower", {"lower W \"lc\" Q"}},
      {"%ZCMD", {"%ZCMD Q", "ZHELLO W \"hello\" Q"}},
  };
  std::string compile_all = "W ";
  std::string expected;
  for (const auto& r : routines) {
    source(r.name, r.lines);
    compile_all += std::string(expected.empty() ? "" : ",") + "$V(\"ROU\",\"c\"," + literal(r.name) + ")";
    expected += "0";
  }
  ASSERT_EQ(x_output(compile_all), expected);

  const struct {
    const char* line;
    const char* shown;
  } cases[] = {
      {"D ^LAB", "top"},
      {"D ONE^LAB,ONE+1^LAB", "oneafter"},
      {"D ADD^PAR(2,3)", "5"},
      {"S Y=4 D TWICE^PAR(.Y) W \"/\",Y", "/8"},
      {"D OPT^PAR(1),OPT^PAR(1,2)", "01"},
      {"D ^DOT", "12!3end"},
      {"W $$SQ^FN(7),\"/\",$$CAT^FN(\"a\",\"b\"),\"/\",$$REC^FN(5)", "49/ab/120"},
      {"S $ET=\"W $EC S $EC=\"\"\"\"\" W $$NOVAL^FN", ",ZCOMMAND,"},
      {"D ^G1 W \"|\"", "g1g2back|"},
      {"D ^CALLER,^CALLER", "10,10,"},
      {"W $$GET^%UTIL D SHOW^%UTIL", "pctshown"},
      {"ZN \"%SYS\" W $$GET^%UTIL", "pct"},
      {"D ^lower", "lc"},
      {"ZHELLO", "hello"},
  };
  for (const auto& c : cases) EXPECT_EQ(x_output(c.line), c.shown) << c.line;
}

}  // namespace
}  // namespace kovra::test
