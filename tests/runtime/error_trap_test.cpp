// $ETRAP per level (absent or a text, perhaps empty), NEW and SET of it, and SET $ZTRAP
// turning an entry reference into an $ETRAP.
#include <gtest/gtest.h>

#include <string>

#include "engine/runtime/interp/kvr_runtime_state.h"
#include "engine/runtime/interp/rt_error_frames.h"
#include "engine/runtime/interp/rt_error_trap.h"
#include "tests/runtime/frame_fixture.h"
#include "tests/support/pressed_ctrl_c.h"
#include "tests/support/value_helpers.h"

namespace kovra {
namespace {

using test::FrameTest;
using test::swallow;
using test::text_of;

struct EtrapTest : FrameTest {
  static std::string etrap() { return text_of(rt_error_etrap()); }
  // A level's own slot: "absent" or its text.
  static std::string slot(int level) {
    const Value* text = rt_frame_at(level)->etrap;
    return text ? std::string(1, '[').append(text_of(text)).append(1, ']') : "absent";
  }
  static void set_etrap(const char* text) { rt_error_set_etrap(str(text)); }
};

TEST_F(EtrapTest, SetReplacesTheNearestLevelsTextOrLevelZeros) {
  EXPECT_EQ(etrap(), "");
  EXPECT_EQ(rt_error_etrap_active(), 0);
  kvr_runtime_state().trap_stored = false;
  set_etrap("W 1");
  EXPECT_TRUE(kvr_runtime_state().trap_stored);
  EXPECT_EQ(slot(0), "[W 1]");

  push(fk_do);
  push(fk_do);
  EXPECT_EQ(etrap(), "W 1") << "the level below's text is in effect";
  EXPECT_EQ(rt_error_etrap_active(), 1);
  set_etrap("W 2");
  EXPECT_EQ(slot(2), "absent");
  EXPECT_EQ(slot(0), "[W 2]") << "no level above 0 has one of its own";
  set_etrap("");
  EXPECT_EQ(slot(0), "[]");
  EXPECT_EQ(rt_frame_at(0)->etrap, rt_var_shared_empty()) << "an empty text is the shared empty value";
  EXPECT_EQ(rt_error_etrap_active(), 0);
}

TEST_F(EtrapTest, NewGivesTheLevelItsOwnCopyThatLeavingTheLevelDrops) {
  // No level has one: NEW gives this level an empty text of its own.
  push(fk_do);
  rt_error_new_etrap();
  EXPECT_EQ(slot(1), "[]");
  set_etrap("W 1");
  EXPECT_EQ(slot(1), "[W 1]");
  EXPECT_EQ(slot(0), "absent") << "SET changed the level's own text, not level 0's";
  rt_func_stack_pop();
  EXPECT_EQ(slot(0), "absent");
  EXPECT_EQ(etrap(), "");

  // With a text below, NEW copies it and SET then changes the copy only.
  set_etrap("Q");
  push(fk_do);
  rt_error_new_etrap();
  EXPECT_EQ(slot(1), "[Q]");
  set_etrap("G ^ERR");
  EXPECT_EQ(etrap(), "G ^ERR");
  rt_func_stack_pop();
  EXPECT_EQ(etrap(), "Q");

  // A level entered again starts without a text of its own.
  push(fk_do);
  EXPECT_EQ(slot(1), "absent");
  rt_error_set_etrap_here(str("H"));
  EXPECT_EQ(slot(1), "[H]");
  EXPECT_EQ(slot(0), "[Q]");
}

TEST_F(EtrapTest, ZtrapEntryReferencesBecomeEtraps) {
  const struct {
    const char* value;
    const char* etrap;
    int level;  // whose slot gets it, the current level being 2
  } cases[] = {
      {"LBL", "g:'$es LBL", 2},     {"LBL+3^RTN", "g:'$es LBL+3^RTN", 2},
      {"^RTN", "g:'$es ^RTN", 2},   {"LBL^|\"NS\"|RTN", "g:'$es LBL^|\"NS\"|RTN", 2},
      {"*LBL^RTN", "g LBL^RTN", 1}, {"*^RTN", "g ^RTN", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    push(fk_do);
    rt_error_set_etrap_here(str("OLD"));
    push(fk_do)->estack = 9;
    kvr_runtime_state().trap_stored = false;
    rt_ztrap_assign(str(c.value));
    EXPECT_EQ(text_of(rt_ztrap_get()), c.value);
    EXPECT_EQ(slot(c.level), std::string("[") + c.etrap + "]");
    EXPECT_EQ(slot(c.level == 2 ? 1 : 2), c.level == 2 ? "[OLD]" : "absent");
    EXPECT_EQ(rt_frame_at(2)->estack, c.level == 2 ? 0 : 9) << "the current level's $ESTACK restarts";
    EXPECT_TRUE(kvr_runtime_state().trap_stored);
    pop_all();
  }
}

TEST_F(EtrapTest, ZtrapThatIsNoEntryReferenceChangesNothing) {
  const struct {
    const char* value;
    int line;
  } cases[] = {
      {"LBL junk", 4241}, {"+2", 4241}, {"LBL^", 4241}, {"1+", 4241}, {"*", 4226}, {"*LBL:1", 4226}, {"**L", 4226},
  };
  push(fk_do, "L", 0, "R");
  rt_ztrap_assign(str("OLD"));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    const uint64_t count = rt_error_count_get();
    const mexception e = test::raised_exception([&] { rt_ztrap_assign(str(c.value)); });
    EXPECT_EQ(e.kind, ek_syntax);
    EXPECT_EQ(text_of(rt_zerror_place()), "kvr_runtime*" + std::to_string(c.line));
    EXPECT_EQ(zerror(), std::string("<SYNTAX> :L^R:LABEL REFERENCE EXPECTED: *") + c.value);
    EXPECT_EQ(rt_error_count_get(), count + 1) << "the check itself records nothing";
    EXPECT_EQ(text_of(rt_ztrap_get()), "OLD");
    EXPECT_EQ(slot(1), "[g:'$es OLD]");
    rt_error_clear();
  }
}

// Ctrl-C while the text is checked is not taken for a text that is no entry reference.
TEST_F(EtrapTest, CtrlCWhileAZtrapIsCheckedIsTheCallersInterrupt) {
  push(fk_do, "L", 0, "R");
  rt_ztrap_assign(str("OLD"));
  const std::string entry = "LBL+" + test::atoms_sum(5000) + "^R";
  const test::PressedCtrlC pressed;
  const mexception e = test::raised_exception([&] { rt_ztrap_assign(str(entry.c_str())); });
  EXPECT_EQ(e.kind, ek_interrupt);
  EXPECT_EQ(text_of(rt_ztrap_get()), "OLD");
  rt_error_clear();
}

TEST_F(EtrapTest, AnEmptyZtrapLeavesEveryEtrap) {
  set_etrap("E0");
  push(fk_do);
  rt_error_new_etrap();
  rt_ztrap_set(str("X"));
  rt_ztrap_assign(str(""));
  EXPECT_EQ(text_of(rt_ztrap_get()), "");
  EXPECT_EQ(slot(0), "[E0]");
  EXPECT_EQ(slot(1), "[E0]");
  rt_ztrap_set(rt_var_push_int(12));
  EXPECT_EQ(text_of(rt_ztrap_get()), "12");
}

}  // namespace
}  // namespace kovra
