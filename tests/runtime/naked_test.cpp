// The naked indicator: completing ^(...), $REFERENCE and SET and NEW of it, the copies
// kept per level, resets, the bracket of internal work, and references too long for it.
#include <string>
#include <vector>

#include "engine/runtime/vars/kvr_local.h"
#include "engine/runtime/interp/kvr_runtime_util.h"
#include "engine/runtime/vars/rt_naked.h"
#include "engine/runtime/vars/rt_namespace.h"
#include "engine/core/rt_reftext.h"
#include "tests/runtime/variables_fixture.h"
#include "tests/support/engine_probes.h"
#include "tests/support/value_helpers.h"
#include "tests/support/held_databases.h"

namespace kovra {
namespace {

struct NakedTest : test::VariablesTest {
  static std::string reference() {
    const StringStackMark mark;
    return std::string(rt_var_string_view(rt_naked_reference()));
  }
  static void assign(const std::string& text) { rt_naked_assign(rt_var_push_bytes(text.size(), text.data())); }
};

// A global reference with string subscripts, on the StringStack.
RefRecord& global(const char* name, const std::vector<std::string>& subscripts) {
  RefRecord& ref = *rt_var_ref(rt_var_push_ref());
  ref.ref_kind = rk_global;
  ref.name = rt_var_push_cstr(name);
  for (const std::string& s : subscripts) ref.subscripts[ref.count++] = rt_var_push_bytes(s.size(), s.data());
  return ref;
}

// The text of a reference with n subscripts, each the string s between quotes.
std::string text_with(const char* name, int n, const std::string& s) {
  std::string quoted = "\"";
  for (const char c : s) quoted += c == '"' ? "\"\"" : std::string(1, c);
  quoted += "\"";
  std::string text = std::string(name) + "(";
  for (int i = 0; i < n; ++i) text += (i ? "," : "") + quoted;
  return text + ")";
}

TEST_F(NakedTest, NakedReferenceCompletesTheIndicator) {
  EXPECT_EQ(failure("W $NA(^(1))"), "NAKED ,M1, rt_naked*315") << "no global referenced yet";
  const struct {
    const char* set;
    const char* probe;
    const char* shown;  // or the error, when it starts with an error's mnemonic
  } cases[] = {
      {"S $R=\"^A(1,2)\"", "W $NA(^(3)),\"|\",$NA(^(3,\"x\")),\"|\",$R", "^A(1,3)|^A(1,3,\"x\")|^A(1,2)"},
      {"S $ZR=\"^|\"\"SYS\"\"|B(\"\"q\"\"\"\"\"\",2)\"", "W $NA(^(5)),\"|\",$R",
       "^|\"SYS\"|B(\"q\"\"\",5)|^|\"SYS\"|B(\"q\"\"\",2)"},
      {"S $R=\"^A\"", "W $NA(^(1))", "NAKED ,M1, rt_naked*315"},
      {"S $R=\"\"", "W $R,$NA(^(1))", "NAKED ,M1, rt_naked*315"},
      {"S $R=\"x(1)\"", "W $NA(^(1))", "NAKED ,M1, rt_naked*295"},
      {"S $R=\"^$JOB(1)\"", "W $NA(^(1))", "NAKED ,M1, rt_naked*295"},
      {"S $R=\"x(1)\"", "W $R", "x(1)"},
      {"S $R=\"^A(1,)\"", "W $R", "^A(1)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.set) + " " + c.probe);
    screen(c.set);
    const std::string shown(c.shown);
    if (shown.rfind("NAKED", 0) == 0)
      EXPECT_EQ(failure(c.probe), shown);
    else
      EXPECT_EQ(screen(c.probe), shown);
  }
}

TEST_F(NakedTest, CompletionBeyondSixtyThreeSubscriptsIsRefused) {
  std::string text = "^A(1";
  for (int i = 2; i <= 63; ++i) {
    text += ',';
    text += std::to_string(i);
  }
  assign(text + ")");
  EXPECT_EQ(screen("W $NA(^(\"x\"))"), text.substr(0, text.rfind(',')) + ",\"x\")") << "63 subscripts";
  EXPECT_EQ(failure("W $NA(^(1,2))"), "SUBSCRIPT ,ZSUBSCRIPT, kvr_runtime_util*996");
}

// SET $REFERENCE runs the checks of a global access, so a text that passes them always
// fits the indicator; one that does not raises SUBSCRIPT and leaves the indicator.
TEST_F(NakedTest, SetReferenceChecksTheReferenceFirst) {
  assign("^K(1)");
  const struct {
    std::string text;
    const char* raised;
  } cases[] = {
      {text_with("^A", 63, std::string(250, 'a')), "SUBSCRIPT ,ZSUBSCRIPT, rt_name_utils*149"},
      {text_with("^A", 63, std::string(250, '"')), "SUBSCRIPT ,ZSUBSCRIPT, rt_name_utils*149"},
      {text_with("x", 2, std::string(257, 'b')), "SUBSCRIPT ,ZSUBSCRIPT, rt_name_utils*133"},
      {"^A(\"\",1)", "SUBSCRIPT ,ZSUBSCRIPT, rt_name_utils*109"},
      {"^A(1", "SYNTAX ,ZSYNTAX, rt_linear*198"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 20));
    EXPECT_EQ(test::raised([&] { assign(c.text); }), c.raised);
    EXPECT_EQ(reference(), "^K(1)");
  }
  // The same through SET with the text in a variable.
  kvr_local_set_by_name(rt_var_push_cstr("t"), rt_var_push_bytes(cases[0].text.size(), cases[0].text.data()));
  EXPECT_EQ(failure("S $R=t"), "SUBSCRIPT ,ZSUBSCRIPT, rt_name_utils*149");

  // At the limits the indicator keeps the reference whole: the last subscript may be
  // empty, as $ORDER leaves it.
  for (const std::string& text : {text_with("^A", 4, std::string(250, '"')), std::string("^A(1,\"\")")}) {
    assign(text);
    EXPECT_EQ(reference(), text);
  }
}

// A reference whose linear form would pass the buffer is refused, never written past it.
TEST_F(NakedTest, IndicatorNeverOverrunsItsBuffer) {
  assign("^K(1)");
  const RefRecord& big = global("A", std::vector<std::string>(63, std::string(100, 'z')));
  EXPECT_EQ(test::raised([&] { rt_naked_set(big, 1); }), "SUBSCRIPT ,ZSUBSCRIPT, rt_naked*120");
  EXPECT_EQ(reference(), "^K(1)");
  const RefRecord& fits = global("A", std::vector<std::string>(15, std::string(250, 'z')));
  EXPECT_NO_THROW(rt_naked_set(fits, 1));
  EXPECT_EQ(rt_naked_load(), test::naked_buffer().length);
  EXPECT_GT(test::naked_buffer().length, 3750);
}

// A level that made NEW $REFERENCE has a copy of its own: what it sets goes when it
// ends. Without one, SET $REFERENCE changes the copy of the level below.
TEST_F(NakedTest, NewReferenceIsUndoneWhenTheLevelEnds) {
  screen("S $R=\"^A(1)\"");
  const struct {
    const char* in_level;
    const char* after;
  } cases[] = {
      {"N $R W $R S $R=\"^B(2)\" W \"|\",$R", "^A(1)"},
      {"N $R=\"^C(3)\" W $R", "^A(1)"},
      {"N $R S $R=\"\" W $R", "^A(1)"},
      {"S $R=\"^D(4)\" W $R", "^D(4)"},
  };
  const char* shown[] = {"^A(1)|^B(2)", "^C(3)", "", "^D(4)"};
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].in_level);
    rt_func_stack_push();
    EXPECT_EQ(screen(cases[i].in_level), shown[i]);
    rt_func_stack_pop();
    EXPECT_EQ(reference(), cases[i].after);
  }
}

TEST_F(NakedTest, ResetEmptiesTheLevelsOfItsMode) {
  const struct {
    int mode;
    const char* after_pop;
  } cases[] = {{1, "^A(1)"}, {2, ""}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    assign("^A(1)");
    rt_func_stack_push();
    rt_naked_clear_frame();
    assign("^B(1)");
    rt_func_stack_push();
    rt_naked_reset(c.mode);
    EXPECT_EQ(reference(), "");
    rt_func_stack_pop();
    EXPECT_EQ(reference(), "");
    rt_func_stack_pop();
    EXPECT_EQ(reference(), c.after_pop);
  }
}

// A namespace switch empties the indicator of every level.
TEST_F(NakedTest, NamespaceSwitchEmptiesEveryLevel) {
  const test::HeldDatabases known({"D0", "D1", "D2", "OTHER"});
  assign("^A(1)");
  rt_func_stack_push();
  rt_naked_clear_frame();
  rt_namespace_switch(rt_var_push_cstr("other"));
  EXPECT_EQ(reference(), "");
  rt_func_stack_pop();
  EXPECT_EQ(reference(), "");
}

// Brackets of internal work nest: each puts back what it found, also when an error
// passes, so the outermost one ends with tracking on again.
TEST_F(NakedTest, SavesNestAndSurviveErrors) {
  assign("^A(1)");
  {
    const NakedSave outer;
    assign("^B(1)");
    EXPECT_EQ(reference(), "^A(1)") << "no change while tracking is off";
    {
      const NakedSave inner;
      EXPECT_FALSE(test::naked_tracking());
    }
    EXPECT_FALSE(test::naked_tracking()) << "the inner bracket put back the outer one's state";
    try {
      const NakedSave failing;
      rt_raise_kind(ek_database, "test", 1);
    } catch (const mexception&) {
    }
    EXPECT_FALSE(test::naked_tracking());
    rt_naked_reset(1);
    EXPECT_EQ(reference(), "^A(1)");
  }
  EXPECT_TRUE(test::naked_tracking());
  assign("^C(1)");
  EXPECT_EQ(reference(), "^C(1)");
}

}  // namespace
}  // namespace kovra
