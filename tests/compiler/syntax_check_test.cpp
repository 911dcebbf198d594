/*
 * Checks that a syntax check of command text answers with an empty string or an error text and
 * leaves the caller's error state alone. SetUp raises a known error and copies the state;
 * expect_state_unchanged() later compares the live state with that copy. Two failures come out as
 * exceptions instead: a string stack without room for the answer leaves the state alone, while
 * Ctrl-C is recorded in it. TearDown drops the values a test has pushed.
 */
#include <gtest/gtest.h>

#include <string>

#include "engine/compiler/kvr_parser_syntax_check.h"
#include "engine/core/rt_error.h"
#include "engine/core/rt_var.h"
#include "tests/support/pressed_ctrl_c.h"
#include "tests/support/value_helpers.h"

namespace kovra {
namespace {

class SyntaxCheckTest : public testing::Test {
 protected:
  StackMark mark = rt_var_stack_mark();
  ErrorState before;

  // A known error state for every check to leave alone.
  void SetUp() override {
    try {
      rt_raise_kind_text(ek_undefined, 42, "syntax_check_test", "LOCAL", "X");
    } catch (const mexception&) {
    }
    before = rt_error_state();
  }
  void TearDown() override { rt_var_stack_restore(mark); }

  std::string check(const std::string& text) {
    return std::string(rt_var_string_view(rt_syntax_check(rt_var_push_bytes(text.size(), text.data()))));
  }

  void expect_state_unchanged() {
    const ErrorState& s = rt_error_state();
    EXPECT_EQ(s.kind, before.kind);
    EXPECT_EQ(s.mcode, before.mcode);
    EXPECT_EQ(s.place, before.place);
    EXPECT_EQ(s.ecode_item, before.ecode_item);
    EXPECT_EQ(s.count, before.count);
    EXPECT_EQ(s.text, before.text);
    EXPECT_EQ(s.value, before.value);
    EXPECT_TRUE(s.ecode_recording);
  }
};

TEST_F(SyntaxCheckTest, TextsThatCompileGiveTheEmptyString) {
  // ZFOO 1 compiles, whereas Y 1 in the next test is refused as no command.
  for (const char* text : {"", "W 1", "W 1,2 S X=1 Q", "H 1  ; a comment", "W !,\"A\"  HALT", "ZFOO 1"}) {
    SCOPED_TRACE(text);
    EXPECT_EQ(check(text), "");
    expect_state_unchanged();
  }
}

TEST_F(SyntaxCheckTest, ErrorsGiveTheirZerrorText) {
  // The value shown is the source as the failing command compiler shows it.
  EXPECT_EQ(check("W 1,"), "<SYNTAX> :WRITE: *W 1,");
  expect_state_unchanged();
  EXPECT_EQ(check("S X=1 W 1,"), "<SYNTAX> :WRITE: *S X=1 W 1,");
  expect_state_unchanged();
  // No leading space is skipped: the text must start with a command.
  EXPECT_EQ(check(" W 1"), "<SYNTAX> :COMMAND: * W 1");
  expect_state_unchanged();
  EXPECT_EQ(check("Y 1"), "<SYNTAX> :COMMAND: *Y 1");
  expect_state_unchanged();
  // Here the text shown begins at the failing command, while S X=1 W 1, above is shown from its
  // start.
  EXPECT_EQ(check("W 1 ]"), "<SYNTAX> :COMMAND: *]");
  expect_state_unchanged();
}

TEST_F(SyntaxCheckTest, WithEcodeRecordingOffAnErrorLeavesTheEcodeItem) {
  // With the flag off the kind is still set and the count still rises; ecode_item is what stays.
  rt_error_state().ecode_recording = false;
  try {
    rt_raise_kind(ek_divide, "syntax_check_test", 7);
  } catch (const mexception&) {
  }
  const ErrorState& s = rt_error_state();
  EXPECT_EQ(s.kind, ek_divide);
  EXPECT_EQ(s.count, before.count + 1);
  EXPECT_EQ(s.ecode_item, before.ecode_item);
  // The state outlives the fixture, and expect_state_unchanged() in a later test wants the flag
  // on.
  rt_error_state().ecode_recording = true;
}

TEST_F(SyntaxCheckTest, AnErrorThrownOutOfTheCheckLeavesTheStateAlone) {
  // Pushed before the limit drops, since the push needs room on the same stack.
  const Value* text = rt_var_push_bytes(4, "W 1,");
  unsigned char* limit = g_string_stack.limit;
  g_string_stack.limit = g_string_stack.top;  // no room for the answer
  bool thrown = false;
  try {
    rt_syntax_check(text);
  } catch (const mexception& e) {
    thrown = e.kind == ek_stringstack;
  }
  // Put back before the checks, so that later pushes, such as those of other tests, have room
  // again.
  g_string_stack.limit = limit;
  EXPECT_TRUE(thrown);
  expect_state_unchanged();
}

// Ctrl-C during the check gives no answer: the caller gets its INTERRUPT, recorded.
TEST_F(SyntaxCheckTest, CtrlCDuringTheCheckIsTheCallersInterrupt) {
  const test::PressedCtrlC pressed;
  const mexception e = test::raised_exception([&] { check("S X=" + test::atoms_sum(5000)); });
  EXPECT_EQ(e.kind, ek_interrupt);
  EXPECT_EQ(rt_error_state().kind, ek_interrupt);
  EXPECT_EQ(rt_error_state().count, before.count + 1);
}

}  // namespace
}  // namespace kovra
