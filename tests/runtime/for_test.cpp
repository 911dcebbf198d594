// FOR: the argument forms, the loop variable stepped through its own reference, QUIT
// and errors inside loops, the records a level keeps and the stacks they protect.
#include <string>

#include "engine/runtime/interp/kvr_runtime_util.h"
#include "tests/runtime/control_fixture.h"
#include "tests/support/swapped_upcall.h"
#include "engine/storage/shared/db_wait_checks.h"

namespace kovra {
namespace {

using ForTest = test::ControlTest;

TEST_F(ForTest, ArgumentFormsRunTheRestOfTheLine) {
  const struct {
    const char* line;
    const char* screen;
  } cases[] = {
      {"F I=5:1:3 W 1", ""},
      {"F I=5:1:3,7 W I", "7"},
      {"F I=1:1 W I Q:I=3", "123"},
      {"F I=1:1:3 W I S I=10", "1"},
      {"F I=1:.5:3 W I,\" \"", "1 1.5 2 2.5 3 "},
      {"F I=3:-1:1 W I", "321"},
      {"F I=1:-1:3 W I", ""},
      {"F I=\"a\",2,1:2:5,\"z\" W I", "a2135z"},
      {"F I=1:1:2,5:1:6 W I", "1256"},
      {"F X(1)=1:1:3 W X(1)", "123"},
      {"K A F A(\"k\",2)=1:1:2 W A(\"k\",2) W $D(A(\"k\",3))", "1020"},
      {"F I=1:1:3 W I W \"|\"", "1|2|3|"},
      {"F I=1:1:3 I I=2 W I", "2"},
      {"F I=1:1:3 F J=1:1:3 Q:J>I  W I,J,\" \"", "11 21 22 31 32 33 "},
      {"F I=1,2 F J=1:1 W I,J Q:J=2", "11122122"},
      {"S N=0 F  S N=N+1 Q:N>3  W N", "123"},
      {"F I=1:1:3 X \"W I\"", "123"},
      {"F I=1:1:3 X \"F J=1:1:I W J\" W \",\"", "1,12,123,"},
      // Integer steps past the int32 range, and steps on values that are no int32.
      {"F I=2147483646:1:2147483648 W I,\" \"", "2147483646 2147483647 2147483648 "},
      {"F I=-2147483647:-1:-2147483649 W I,\" \"", "-2147483647 -2147483648 -2147483649 "},
      {"F I=1:2147483647:4294967296 W I,\" \"", "1 2147483648 4294967295 "},
      {"F I=1:1:3 W I S I=I_\"\"", "123"},
      {"F I=\"1x\":1:3 W I,\" \"", "1 2 3 "},
      {"F I=1:1:2.5 W I", "12"},
      {"F I=-1:1:1 W I", "-101"},
      // Limits compared with the value as integers, as doubles and as mixed kinds.
      {"F I=3:-2:-3 W I", "31-1-3"},
      {"F I=1:1:\"3\" W I", "123"},
      {"F I=1:1:2.9999999 W I", "12"},
      {"F I=.5:1:2.5 W I,\" \"", ".5 1.5 2.5 "},
      {"F I=2147483647:-1:2147483646 W I,\" \"", "2147483647 2147483646 "},
      {"F I=-3:1:-2147483648 W I", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(screen(c.line), c.screen) << c.line;
}

TEST_F(ForTest, LoopVariableKeepsTheValueItEndedWith) {
  const struct {
    const char* loop;
    const char* value;
  } cases[] = {
      {"F I=5:1:3 W 1", "5"},  // the first value is set even when the body never runs
      {"F I=1:1:3 W 1", "3"},  // the value past the limit is not stored
      {"F I=1:2:6 W 1", "5"},
      {"F I=1:1:3 S I=10", "10"},
      {"F I=1:1 Q:I=4", "4"},
      {"F I=\"x\",\"y\" W 1", "y"},
  };
  for (const auto& c : cases) {
    screen(c.loop);
    EXPECT_EQ(screen("W I"), c.value) << c.loop;
    EXPECT_EQ(rt_frame_current()->for_list, nullptr) << c.loop;
  }
}

// The records belong to their level: a DO in the body, and loops at the called level,
// leave the caller's loop as it was.
TEST_F(ForTest, LoopsSurviveTheLevelsTheirBodyCalls) {
  routine("W1", {"W1 W I Q", "IN F I=5:1:6 W \"-\"", " Q", "QF F J=1:1 Q:J>2  W J", " W \"q\" Q"});
  EXPECT_EQ(screen("F I=1:1:3 D ^W1"), "123");
  EXPECT_EQ(screen("F I=1:1:3 D IN^W1 W I"), "--6") << "the called level's I is the same variable";
  EXPECT_EQ(screen("F K=1:1:2 D QF^W1"), "12q12q");
  EXPECT_EQ(rt_frame_current()->for_list, nullptr);
}

// A long loop without a body takes no stack: each pass cuts back to the loop's marks.
TEST_F(ForTest, LongLoopsDoNotGrowTheStacks) {
  const StackMark before = rt_var_stack_mark();
  EXPECT_EQ(screen("F I=1:1:300000"), "");
  EXPECT_EQ(screen("S N=0 F I=1:1:300000 S N=N+I"), "");
  EXPECT_EQ(screen("W I,\" \",N"), "300000 45000150000");
  EXPECT_EQ(rt_var_stack_mark(), before);
  EXPECT_EQ(rt_stack_depth(), 0u);
}

TEST_F(ForTest, ErrorsInsideAndAroundLoops) {
  const struct {
    const char* line;
    const char* failure;
  } cases[] = {
      {"F I=1:1:3 K I", "UNDEFINED ,M15, kvr_runtime*6371"},
      {"F X(1)=1:1:3 K X", "UNDEFINED ,M15, kvr_runtime*6371"},
      {"S G=\"^G\" F @G=1:1:2 W 1", "SYNTAX ,ZSYNTAX, kvr_runtime*6370"},
      {"F I=1:1 Q 5", "COMMAND ,ZCOMMAND, kvr_runtime*6309"},
      {"F I=1:1:3 W 1/0", "DIVIDE ,M9, rt_math*376"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(failure(c.line), c.failure) << c.line;
    EXPECT_EQ(rt_frame_current()->for_list, nullptr) << c.line << ": the loops went with the error";
    EXPECT_EQ(rt_stack_depth(), 0u) << c.line;
  }
  EXPECT_EQ(failure("F I=1:1:3 K I"), "UNDEFINED ,M15, kvr_runtime*6371");
  EXPECT_EQ(zerror(), "<UNDEFINED> *I") << "the loop variable is shown";
  EXPECT_EQ(failure("S G=\"^G\" F @G=1:1:2 W 1"), "SYNTAX ,ZSYNTAX, kvr_runtime*6370");
  EXPECT_EQ(rt_error_state().text, "FOR REQUIRES LOCAL NAME ONLY");
}

// The records: each one moves its frame's marks up and puts them back when it goes.
TEST_F(ForTest, RecordsNestAndPutTheFramesMarksBack) {
  StackFrame& frame = *rt_frame_current();
  frame.saved_string_top = rt_var_stack_mark();
  frame.saved_eval_depth = int32_t(rt_stack_depth());
  const StackMark top0 = frame.saved_string_top;
  const int32_t depth0 = frame.saved_eval_depth;

  const Value* variable = rt_var_push_ref();
  rt_stack_push(variable);
  ForRecord* outer = kvr_runtime_util_push_nested(variable, 2, 40, 30);
  const StackMarks outer_marks{rt_var_stack_mark(), rt_stack_depth()};
  EXPECT_EQ(outer->kind, 0);
  EXPECT_EQ(outer->pending, 2);
  EXPECT_EQ(outer->body, 40);
  EXPECT_EQ(outer->next, 30);
  EXPECT_EQ(outer->variable, variable);
  EXPECT_EQ(frame.for_list, outer);
  EXPECT_EQ(frame.saved_string_top, rt_var_stack_mark());
  EXPECT_EQ(frame.saved_eval_depth, int32_t(rt_stack_depth()));

  rt_var_push_int(7);
  rt_stack_push(nullptr);
  const StackMark top1 = rt_var_stack_mark();
  ForRecord* inner = kvr_runtime_util_push_nested(nullptr, 0, 50, 50);
  EXPECT_EQ(inner->older, outer);
  EXPECT_EQ(frame.saved_string_top, top1);

  kvr_runtime_util_pop_nested();
  EXPECT_EQ(frame.for_list, outer);
  EXPECT_EQ(frame.saved_string_top, outer_marks.string_top) << "the outer record's marks";
  EXPECT_EQ(frame.saved_eval_depth, int32_t(outer_marks.eval_depth));
  kvr_runtime_util_push_nested(nullptr, 0, 60, 60);
  kvr_runtime_util_pop_all_nested(&frame);
  EXPECT_EQ(frame.for_list, nullptr);
  EXPECT_EQ(frame.saved_string_top, top0) << "every record gone, the marks of before";
  EXPECT_EQ(frame.saved_eval_depth, depth0);
  kvr_runtime_util_pop_nested();  // none left: nothing happens
  EXPECT_EQ(frame.saved_string_top, top0);
}

// Freeze, terminate and Ctrl-C are looked at every 1024 ends of line and GOTOs, also
// within one long run.
TEST_F(ForTest, LongLoopsReachASafePointEvery1024Lines) {
  static int safe_points = 0;
  const test::SwappedUpcall counting(db_safe_point_upcall, [] { ++safe_points; });
  const struct {
    const char* line;
    int points;
  } cases[] = {
      {"F I=1:1:1023", 0},
      {"F I=1:1:1024", 1},
      {"F I=1:1:3000", 2},
      {"F I=1:1:3072", 3},
  };
  for (const auto& c : cases) {
    safe_points = 0;
    screen(c.line);
    EXPECT_EQ(safe_points, c.points) << c.line;
  }

  routine("LOOP", {"LOOP S N=N+1 G:N<3000 LOOP", " Q"});
  safe_points = 0;
  screen("S N=0 D ^LOOP");
  EXPECT_EQ(safe_points, 2) << "2999 GOTOs and one end of line";
  EXPECT_EQ(screen("W N"), "3000");
}

}  // namespace
}  // namespace kovra
