// Local variables across levels: NEW in its forms, ZNEW, parameters by value and by
// reference, the argumentless and exclusive KILL forms, and what leaving a level frees.
#include <string>

#include "engine/runtime/vars/kvr_local.h"
#include "tests/runtime/local_fixture.h"

namespace kovra::test {
namespace {

using LocalScope = LocalTest;

void new_name(const char* name) { kvr_local_new(LocalTest::ref(name), -1, false); }

TEST_F(LocalScope, NewHidesTheCallersVariableUntilTheLevelEnds) {
  set("A", "i:1");
  set("A(1)", "i:2");
  const uint32_t before = in_use();
  push(fk_do);
  new_name("A");
  EXPECT_EQ(data("A"), 0);
  set("A", "i:5");
  set("A(7)", "i:6");
  EXPECT_EQ(listing(), "A=5\nA(7)=6\n");
  // NEW again at the same level with erasing: the level's own nodes go.
  kvr_local_new(ref("A"), -1, true);
  EXPECT_EQ(data("A"), 0);
  set("A", "i:8");
  rt_func_stack_pop();
  EXPECT_EQ(listing(), "A=1\nA(1)=2\n");
  EXPECT_EQ(in_use(), before) << "leaving the level freed its trees";
  EXPECT_TRUE(area_sound());
}

TEST_F(LocalScope, NewAtALowerLevelOrByName) {
  set("A", "i:1");
  push(fk_do);
  push(fk_do);
  kvr_local_new(ref("A(3)"), 1, false);  // the subscripts do not count
  EXPECT_EQ(data("A"), 0) << "hidden from level 2 by level 1";
  set("A", "i:2");
  EXPECT_EQ(data("A"), 1);
  rt_func_stack_pop();
  EXPECT_EQ(get("A"), "i:2") << "level 1 owns it";
  kvr_local_new_by_name(str("A"));
  EXPECT_EQ(data("A"), 0) << "NEW by name erases the level's own";
  rt_func_stack_pop();
  EXPECT_EQ(get("A"), "i:1");
}

TEST_F(LocalScope, ExclusiveNewMakesEveryOtherNameTheLevelsOwn) {
  set("A", "i:1");
  set("B", "i:1");
  set("C", "i:1");
  push(fk_do);
  set("D", "i:1");  // level 0's: level 1 owns nothing yet
  const Names keep = name_list({"A", "B(9)"});
  kvr_local_new_except(keep.list());
  EXPECT_EQ(listing(), "A=1\nB=1\n");
  set("A", "i:2");
  set("C", "i:3");
  EXPECT_EQ(listing(), "A=2\nB=1\nC=3\n");
  rt_func_stack_pop();
  EXPECT_EQ(listing(), "A=2\nB=1\nC=1\nD=1\n");
}

TEST_F(LocalScope, ASecondExclusiveNewKeepsWhatTheFirstHid) {
  set("A", "i:1");
  set("C", "i:1");
  set("E", "i:1");
  push(fk_do);
  kvr_local_new_except(name_list({"A"}).list());
  set("E", "i:5");
  // C and E were hidden by the first; listing them now keeps them as this level has them.
  kvr_local_new_except(name_list({"A", "C", "E"}).list());
  EXPECT_EQ(listing(), "A=1\nE=5\n");
  // An empty list leaves nothing out: every name is hidden.
  kvr_local_new_except(name_list({}).list());
  EXPECT_EQ(listing(), "");
  rt_func_stack_pop();
  EXPECT_EQ(listing(), "A=1\nC=1\nE=1\n");
}

TEST_F(LocalScope, ArgumentlessNewStartsTheLevelEmpty) {
  set("A", "i:1");
  push(fk_do);
  set("B", "i:2");
  new_name("C");
  set("C", "i:3");
  kvr_local_new_all();
  EXPECT_EQ(listing(), "");
  set("X", "i:4");
  push(fk_do);
  EXPECT_EQ(listing(), "X=4\n");
  rt_func_stack_pop();
  rt_func_stack_pop();
  EXPECT_EQ(listing(), "A=1\nB=2\n");
}

TEST_F(LocalScope, ZnewKeepsACopyForTheLevel) {
  set("A", "i:1");
  set("A(1)", "i:2");
  set("A(1,1)", "i:3");
  set("B(1)", "i:4");
  const uint32_t before = in_use();
  push(fk_do);
  kvr_local_znew(ref("A"));
  EXPECT_EQ(listing(), "A=1\nA(1)=2\nA(1,1)=3\nB(1)=4\n");
  set("A(2)", "i:9");
  kvr_local_kill(ref("A(1)"));
  EXPECT_EQ(listing(), "A=1\nA(2)=9\nB(1)=4\n");
  kvr_local_znew(ref("A"));  // already the level's own: nothing happens
  EXPECT_EQ(listing(), "A=1\nA(2)=9\nB(1)=4\n");
  rt_func_stack_pop();
  EXPECT_EQ(listing(), "A=1\nA(1)=2\nA(1,1)=3\nB(1)=4\n");
  EXPECT_EQ(in_use(), before);
  // At level 0 the variable is the level's own: ZNEW leaves it as it is.
  kvr_local_znew(ref("A"));
  EXPECT_EQ(get("A(1,1)"), "i:3");
}

TEST_F(LocalScope, ZnewOfEveryNameOrAllButSome) {
  set("A", "i:1");
  set("B(1)", "i:2");
  set("C", "i:3");
  push(fk_do);
  kvr_local_znew_all();
  kvr_local_kill_all();
  EXPECT_EQ(listing(), "");
  rt_func_stack_pop();
  EXPECT_EQ(listing(), "A=1\nB(1)=2\nC=3\n") << "an array without a value of its own is copied too";
  push(fk_do);
  kvr_local_znew_except(name_list({"B"}).list());
  kvr_local_kill_all();
  rt_func_stack_pop();
  EXPECT_EQ(listing(), "A=1\nC=3\n");
}

TEST_F(LocalScope, ZnewOfAFormalCopiesTheCallersNodesUnderItsName) {
  set("A", "i:1");
  set("A(1,\"x\")", "i:2");
  push(fk_do);
  kvr_local_bind_by_ref(str("A"), str("F"));
  kvr_local_znew(ref("F"));
  set("F(5)", "i:5");
  EXPECT_EQ(listing(), "A=1\nA(1,\"x\")=2\nF=1\nF(1,\"x\")=2\nF(5)=5\n");
  rt_func_stack_pop();
  EXPECT_EQ(listing(), "A=1\nA(1,\"x\")=2\n");
}

TEST_F(LocalScope, ParametersByValueBelongToTheLevel) {
  set("P", "i:1");
  push(fk_do);
  kvr_local_bind_value(str("P"), make("s:passed"));
  kvr_local_bind_value(str("Q"), make("i:2"));
  EXPECT_EQ(listing(), "P=\"passed\"\nQ=2\n");
  kvr_local_new_value(ref("R(1)"), make("i:3"));
  EXPECT_EQ(listing(), "P=\"passed\"\nQ=2\nR(1)=3\n");
  rt_func_stack_pop();
  EXPECT_EQ(listing(), "P=1\n");
}

TEST_F(LocalScope, ParametersByReferenceActOnTheCallersNodes) {
  set("A(1)", "i:1");
  push(fk_do);
  kvr_local_bind_by_ref(str("A"), str("B"));
  set("B(1)", "i:5");
  set("B", "i:6");
  EXPECT_EQ(data("A"), 11);
  // One level further the formal is passed on: the link goes to A itself.
  push(fk_do);
  kvr_local_bind_by_ref(str("B"), str("C"));
  EXPECT_EQ(kvr_local_resolve(ref("C(2)")).level, 0);
  EXPECT_EQ(text_of(kvr_local_resolve(ref("C")).name), "A");
  EXPECT_EQ(show(kvr_local_increment(ref("C(2)"), nullptr)), "i:1");
  rt_func_stack_pop();
  EXPECT_EQ(listing(), "A=6\nA(1)=5\nA(2)=1\nB=6\nB(1)=5\nB(2)=1\n");
  kvr_local_kill(ref("B"));
  EXPECT_EQ(data("B"), 0);
  set("B(3)", "i:3");
  rt_func_stack_pop();
  EXPECT_EQ(listing(), "A(3)=3\n");
}

TEST_F(LocalScope, BindingAFormalTwiceKeepsTheFirstAndLeaksNothing) {
  set("A", "i:1");
  set("Z", "i:2");
  const uint32_t before = in_use();
  push(fk_do);
  kvr_local_bind_by_ref(str("A"), str("F"));
  const uint32_t bound = in_use();
  kvr_local_bind_by_ref(str("Z"), str("F"));
  EXPECT_EQ(in_use(), bound);
  EXPECT_EQ(get("F"), "i:1");
  rt_func_stack_pop();
  EXPECT_EQ(in_use(), before) << "leaving the level freed the link and its target";
  EXPECT_TRUE(area_sound());
}

// Level 0 holds A=1, A(1)=1, B(1)=1, C=1; level 1 hides C behind its own C=2 and binds F
// to A. Each form acts on what level 1 sees.
TEST_F(LocalScope, ArgumentlessAndExclusiveKills) {
  struct Case {
    const char* what;
    void (*kill)();
    const char* seen;    // at level 1 afterwards
    const char* below;   // at level 0 after the pop
  };
  const Case cases[] = {
      {"KILL", [] { kvr_local_kill_all(); }, "", "C=1\n"},
      {"KVALUE", [] { kvr_local_kvalue_all(); }, "A(1)=1\nB(1)=1\nF(1)=1\n", "A(1)=1\nB(1)=1\nC=1\n"},
      {"KSUBSCRIPTS", [] { kvr_local_ksubscripts_all(); }, "A=1\nC=2\nF=1\n", "A=1\nC=1\n"},
      {"KILL except", [] { kvr_local_kill_except(name_list({"A", "F"}).list()); }, "A=1\nA(1)=1\nF=1\nF(1)=1\n",
       "A=1\nA(1)=1\nC=1\n"},
      {"KVALUE except", [] { kvr_local_kvalue_except(name_list({"C"}).list()); }, "A(1)=1\nB(1)=1\nC=2\nF(1)=1\n",
       "A(1)=1\nB(1)=1\nC=1\n"},
      {"KSUBSCRIPTS except", [] { kvr_local_ksubscripts_except(name_list({"A", "F"}).list()); },
       "A=1\nA(1)=1\nC=2\nF=1\nF(1)=1\n", "A=1\nA(1)=1\nC=1\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    for (const char* r : {"A", "A(1)", "B(1)", "C"}) set(r, "i:1");
    push(fk_do);
    new_name("C");
    set("C", "i:2");
    kvr_local_bind_by_ref(str("A"), str("F"));
    c.kill();
    EXPECT_EQ(listing(), c.seen);
    rt_func_stack_pop();
    EXPECT_EQ(listing(), c.below);
    kvr_local_kill_all();
  }
  EXPECT_EQ(in_use(), 0u);
  EXPECT_TRUE(area_sound());
}

}  // namespace
}  // namespace kovra::test
