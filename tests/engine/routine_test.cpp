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

// ---- objects stored by another build ----------------------------------------------------
// An upgrade leaves ^rOBJ holding objects of the format before; these tests make one from
// a real object by setting its header's version (and its compile seconds, so that a slot
// holding the real one sees a change), with a KILL so the shared cache drops its copy.

// Replaces the routine's object with itself marked as of `version`.
std::string mark_object_version(const std::string& name, int version) {
  const std::string node = "^rOBJ(" + literal(name) + ")";
  return "S O=" + node + " K " + node + " S " + node + "=$E(O,1,4)_$C(" + std::to_string(version) +
         ")_$E(O,6,12)_$C($A(O,13)+1#256)_$E(O,14,$L(O))";
}

// The version field of the stored object (its low byte; the others stay 0).
std::string object_version_of(const std::string& name) {
  return EngineTest::x_output("W $A(^rOBJ(" + literal(name) + "),5),\"/\",$A(^rOBJ(" + literal(name) + "),6)");
}

// An old object with its source in ^ROUTINE is compiled again when it is loaded, by a new
// process and by a session whose slot holds the routine: the call runs, nothing is
// listed, and ^rOBJ then holds an object of this build that the next process runs as is.
TEST_F(RoutineEngineTest, OldObjectIsCompiledAgainFromItsSource) {
  const struct {
    const char* name;
    const char* call;
    const char* shown;
  } cases[] = {
      {"OLD", "D ^OLD", "old"},
      {"OLDF", "W $$F^OLDF(6)", "36"},
      {"%OLD", "D ^%OLD", "pct"},        // kept in %SYS, called from USER
      {"%ZCMD", "ZOLD", "zcmd"},         // found by the Z command search, which takes the line
  };
  source("OLD", {"OLD W \"old\" Q"});
  source("OLDF", {"OLDF Q", "F(X) Q X*X"});
  source("%OLD", {"%OLD W \"pct\" Q"});
  source("%ZCMD", {"%ZCMD Q", "ZOLD W \"zcmd\" Q"});
  Session session;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(compile(c.name), "0");
    ASSERT_TRUE(session.run(std::string(c.call) + "\nW \"|\"", std::string(c.shown) + "|")) << session.engine.out;
    ASSERT_EQ(x_output(mark_object_version(c.name, 1)), "");
    ASSERT_EQ(object_version_of(c.name), "1/0");
    EXPECT_EQ(x_output(kShowError + c.call), c.shown) << "a new process";
    EXPECT_EQ(object_version_of(c.name), "5/0");

    ASSERT_EQ(x_output(mark_object_version(c.name, 1)), "");
    ASSERT_TRUE(session.run(kShowError + c.call + "\nW \"|\"", "|")) << session.engine.out;
    EXPECT_NE(session.engine.out.find(std::string(c.shown) + "|"), std::string::npos)
        << "a slot holding the routine: " << session.engine.out;
    EXPECT_EQ(object_version_of(c.name), "5/0");
    EXPECT_EQ(x_output(kShowError + c.call), c.shown) << "the new object runs";
  }
  EXPECT_EQ(session.engine.out.find('<'), std::string::npos) << session.engine.out;
  EXPECT_TRUE(session.engine.finish().exit.success());
}

// What cannot be compiled again stays BYTECODE and is not written: an old object without
// source or whose source no longer compiles, an object of a newer build (even with
// source), and a spoiled object of this build.
TEST_F(RoutineEngineTest, ObjectsThatCannotBeCompiledAgainAreRefusedAndKept) {
  const struct {
    const char* what;
    std::string spoil;
    Lines source_after;  // ^ROUTINE when the call is made; empty: none
  } cases[] = {
      {"old, no source", mark_object_version("R", 1), {}},
      {"old, source in error", mark_object_version("R", 1), {"R W \"new\" Q", "R Q"}},
      {"newer", mark_object_version("R", 6), {"R W \"new\" Q"}},
      {"this build, spoiled end record",
       "S O=^rOBJ(\"R\") K ^rOBJ(\"R\") S ^rOBJ(\"R\")=$E(O,1,$L(O)-3)_$C(255)_$E(O,$L(O)-1,$L(O))",
       {"R W \"new\" Q"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    source("R", {"R W \"r\" Q"});
    ASSERT_EQ(compile("R"), "0");
    ASSERT_EQ(x_output(c.spoil + " S ^KEPT=^rOBJ(\"R\")"), "");
    source("R", c.source_after);
    EXPECT_EQ(x_output(kShowError + "D ^R"), ",ZBYTECODE,");
    EXPECT_EQ(x_output("W ^KEPT=^rOBJ(\"R\")"), "1") << "^rOBJ left as it was";
  }
}

// Sessions that meet the same old object at once (the call written to each while they
// wait for input) all run the routine, and ^rOBJ ends with an object of this build.
TEST_F(RoutineEngineTest, SessionsMeetingAnOldObjectAtOnceAllRunIt) {
  source("R", {"R W \"ran\" Q"});
  ASSERT_EQ(compile("R"), "0");
  std::vector<std::unique_ptr<Session>> sessions;
  for (int i = 0; i < 3; ++i) {
    sessions.push_back(std::make_unique<Session>());
    ASSERT_TRUE(sessions.back()->run("W \"up\"", "up")) << sessions.back()->engine.out;
  }
  ASSERT_EQ(x_output(mark_object_version("R", 1)), "");
  for (auto& s : sessions) {
    s->engine.out.clear();
    s->engine.write(kShowError + "D ^R\nW \"|\"\n");
  }
  for (auto& s : sessions) {
    ASSERT_TRUE(s->engine.read_until("|")) << s->engine.out;
    EXPECT_NE(s->engine.out.find("ran|"), std::string::npos) << s->engine.out;
    EXPECT_TRUE(s->engine.finish().exit.success());
  }
  EXPECT_EQ(object_version_of("R"), "5/0");
  EXPECT_EQ(x_output("D ^R"), "ran");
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
