/*
 * Checks the code written for label and routine references, argument lists, $$ calls and $TEXT. A
 * test gives source text to one parser function through the shared fixture and compares the bytes
 * it writes with a sequence built from small pieces. The parts of a reference are pushed in a
 * fixed order and closed by a record opcode, 200 for places and 199 for calls. Argument lists
 * follow the call record, so the $$ test combines what the earlier ones check apart.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "engine/compiler/kvr_parser_context.h"
#include "engine/compiler/kvr_parser_entryref.h"
#include "engine/compiler/kvr_parser_expr.h"
#include "engine/compiler/kvr_parser_lex.h"
#include "engine/core/rt_error.h"
#include "tests/compiler/compile_fixture.h"

namespace kovra {
namespace {

using namespace test;  // the tape pieces

using Routine = CompileRoutine;

// Fills the slot of a part the text leaves out, so "LAB" still pushes four entries before 200: the
// label and three of these.
const Bytes absent = op({107});

using EntryRefTest = CompileTest;

// positions(3, "1") gives "(1,1,1)" and positions(3, "") gives "(,,)": three empty positions need
// only two commas.
std::string positions(int count, const std::string& each) {
  std::string s = "(";
  for (int i = 0; i < count; ++i) s += (i ? "," : "") + each;
  return s + ")";
}

// The order is label, offset, environment, routine. Opcode 182 stands for the last two at once, so
// "^@Y" has no separate environment entry; after a written environment, as in "L^[E]@Y", 181
// stands for the routine alone. The offset is a whole expression: "+A-1" pushes A and subtracts 1.
TEST_F(EntryRefTest, EntryReferencesPushLabelOffsetEnvironmentRoutine) {
  const Bytes record = op({200});
  expect_tapes(kvr_parser_compile_entryref, {
      {"LAB", cat({str("LAB"), absent, absent, absent, record})},
      {"LAB+2", cat({str("LAB"), two, absent, absent, record})},
      {"^R", cat({absent, absent, absent, str("R"), record})},
      {"LAB^R", cat({str("LAB"), absent, absent, str("R"), record})},
      {"%L1+1^%R2", cat({str("%L1"), one, absent, str("%R2"), record})},
      {"10^R", cat({str("10"), absent, absent, str("R"), record})},
      {"L+A-1^R", cat({str("L"), local("A"), int_op(243, 1), absent, str("R"), record})},
      {"L^|\"E\"|R", cat({str("L"), absent, str("E"), str("R"), record})},
      {"L^|A_B|R", cat({str("L"), absent, local("A"), local("B"), op({14}), str("R"), record})},
      {"^[E]R", cat({absent, absent, local("E"), str("R"), record})},
      {"L^[E]@Y", cat({str("L"), absent, local("E"), local("Y"), op({181}), record})},
      {"@X", cat({local("X"), op({193}), absent, absent, absent, record})},
      {"@X+1^@Y", cat({local("X"), op({193}), one, local("Y"), op({182}), record})},
      {"^@Y", cat({absent, absent, local("Y"), op({182}), record})},
  });
}

TEST_F(EntryRefTest, AnEntryReferenceStopsAfterItsRoutine) {
  for (const auto& [text, length] : std::vector<std::pair<std::string, int>>{
           {"LAB:X>1", 3}, {"LAB^R(1)", 5}, {"L+1,M", 3}, {"^R ", 2}}) {
    SCOPED_TRACE(text);
    const Compiled c = compile(text, kvr_parser_compile_entryref);
    EXPECT_EQ(c.result, length);
    EXPECT_EQ(c.rest, text.size() - std::size_t(length));
  }
}

// A "^" or "+" after the label commits the parser: "LAB^" fails as a whole and is not cut back to
// the valid "LAB".
TEST_F(EntryRefTest, MalformedEntryReferencesFailAndPutEverythingBack) {
  expect_failures(kvr_parser_compile_entryref, {"", "^", "+1", "LAB^", "LAB+", "LAB+1^", "@", "^@", "^1R",
                                                "^|\"E\"", "^|\"E\"|", "^[E", "^[E]", "L^|E|@", ",", "$$X"});
}

// Opcode 194 replaces label, environment and routine together when "@X" is the whole reference.
// Once "^R" follows, 193 yields only the label and the other two are pushed as usual.
TEST_F(EntryRefTest, CallEntryReferencesPushLabelEnvironmentRoutine) {
  const Bytes record = op({199});
  expect_tapes(kvr_parser_compile_entryref_args, {
      {"LAB", cat({str("LAB"), absent, absent, record})},
      {"LAB^R", cat({str("LAB"), absent, str("R"), record})},
      {"^R", cat({absent, absent, str("R"), record})},
      {"^|\"E\"|R", cat({absent, str("E"), str("R"), record})},
      {"^@R", cat({absent, local("R"), op({182}), record})},
      {"@X", cat({local("X"), op({194}), record})},
      {"@X^R", cat({local("X"), op({193}), absent, str("R"), record})},
  });
  // No offset in this form: the label ends the reference.
  const Compiled c = compile("LAB+1^R", kvr_parser_compile_entryref_args);
  EXPECT_EQ(c.result, 3);
  EXPECT_EQ(c.code, cat({str("LAB"), absent, absent, record}));
  expect_failures(kvr_parser_compile_entryref_args, {"", "^", "+1^R", "@", "@X^", "LAB^", "^|E"});
}

// 196 follows a value, 197 a name passed by reference, 195 marks an empty position, and 198 closes
// the list with the count. A trailing comma opens one more position, so "(1,)" counts 2, while
// "()" counts 0. A dot before a digit starts a number: "(.5)" passes 0.5 by value.
TEST_F(EntryRefTest, ActualListsPassByValueByReferenceOrLeaveOut) {
  expect_tapes(kvr_parser_compile_actuals, {
      {"()", op({198, 0})},
      {"(1)", cat({one, op({196, 198, 1})})},
      {"(1,,3)", cat({one, op({196, 195}), i32(3), op({196, 198, 3})})},
      {"(,)", op({195, 195, 198, 2})},
      {"(1,)", cat({one, op({196, 195, 198, 2})})},
      {"(.X)", cat({str("X"), op({197, 198, 1})})},
      {"(.%Y2)", cat({str("%Y2"), op({197, 198, 1})})},
      {"(.@Y)", cat({local("Y"), op({201, 197, 198, 1})})},
      {"(.5)", cat({dbl(0.5), op({196, 198, 1})})},
      {"(A+1,.B,.@C,)",
       cat({local("A"), int_op(242, 1), op({196}), str("B"), op({197}), local("C"), op({201, 197, 195, 198, 4})})},
  });
  expect_failures(kvr_parser_compile_actuals,
                  {"", "1)", "(", "(1", "(1,", "(.)", "(.1X)", "(.@)", "(1;)", "(1 )", "(.X+1)"});
}

TEST_F(EntryRefTest, ActualListsHoldAtMostTheCallRecordsPositions) {
  Bytes values;
  for (int i = 0; i < 63; ++i) values = cat({values, one, op({196})});
  expect_tapes(kvr_parser_compile_actuals, {{positions(63, "1"), cat({values, op({198, 63})})},
                                            {positions(63, ""), cat({Bytes(63, 195), op({198, 63})})}});
  // Replacing the last ")" with ",)" makes a 64th position that is empty. 256 positions would read
  // as 0 in the one-byte count, so the limit has to hold before the count is written.
  const std::string full = positions(63, "1");
  for (const std::string& text : {positions(64, "1"), positions(64, ""), full.substr(0, full.size() - 1) + ",)",
                                  positions(255, "1"), positions(256, "")}) {
    SCOPED_TRACE(text.size());
    const Compiled c = compile(text, kvr_parser_compile_actuals);
    EXPECT_EQ(c.error, "PARAMLIMIT");
    EXPECT_EQ(c.place, "kvr_parser*3140");
  }
}

// 202 closes a call without a list; a call with one, even an empty "()", ends with 198, the count
// and 203. In "$$F($$G)" the inner call is complete, 202 included, before 196 passes its result to
// F.
TEST_F(EntryRefTest, ExtrinsicCallsWithAndWithoutActuals) {
  const Bytes record = op({199});
  expect_tapes(kvr_parser_compile_expr, {
      {"$$LAB", cat({str("LAB"), absent, absent, record, op({202})})},
      {"$$^R", cat({absent, absent, str("R"), record, op({202})})},
      {"$$@X", cat({local("X"), op({194}), record, op({202})})},
      {"$$^|E|R", cat({absent, local("E"), str("R"), record, op({202})})},
      {"$$LAB^R()", cat({str("LAB"), absent, str("R"), record, op({198, 0, 203})})},
      {"$$LAB^R(1,.X,)",
       cat({str("LAB"), absent, str("R"), record, one, op({196}), str("X"), op({197, 195, 198, 3, 203})})},
      {"$$A+$$B(2)",
       cat({str("A"), absent, absent, record, op({202}), str("B"), absent, absent, record, two, op({196, 198, 1, 203}),
            op({15})})},
      {"$$F($$G)", cat({str("F"), absent, absent, record, str("G"), absent, absent, record, op({202, 196, 198, 1, 203})})},
  });
  expect_failures(kvr_parser_compile_expr, {"$$", "$$^", "$$(1)", "$$X(", "$$X(1", "$$X(.)", "$$@", "$$^|E|"});
}

// Here an offset may stand without a label, which the entry reference parser refuses. Opcode 192
// covers all four parts when "@X" is the whole argument; with "+1" or "^R" after it, 193 gives the
// label and the rest are pushed.
TEST_F(EntryRefTest, TextTakesAPlace) {
  const Bytes record = op({200}), text = op({185});
  expect_tapes(kvr_parser_compile_expr, {
      {"$T(LAB)", cat({str("LAB"), absent, absent, absent, record, text})},
      {"$TEXT(LAB+2^R)", cat({str("LAB"), two, absent, str("R"), record, text})},
      {"$T(+1^R)", cat({absent, one, absent, str("R"), record, text})},
      {"$t(+1)", cat({absent, one, absent, absent, record, text})},
      {"$T(^R)", cat({absent, absent, absent, str("R"), record, text})},
      {"$T(@X)", cat({local("X"), op({192}), record, text})},
      {"$T(@X^R)", cat({local("X"), op({193}), absent, absent, str("R"), record, text})},
      {"$T(@X+1)", cat({local("X"), op({193}), one, absent, absent, record, text})},
  });
  // "@" and an atom that ends the line is split at run time.
  expect_tapes(kvr_parser_compile_place, {{"@X", cat({local("X"), op({192}), record})}});
  // Inside $TEXT a bad place raises an error instead of returning a plain failure.
  for (const char* bad : {"$T()", "$T(X", "$T(+)", "$T(X^)", "$T(+1^)", "$T(@)", "$T(X,1)"}) {
    SCOPED_TRACE(bad);
    const Compiled c = compile(bad, kvr_parser_compile_expr);
    EXPECT_EQ(c.error, "SYNTAX");
    EXPECT_EQ(c.place, "kvr_parser*3104");
  }
}

}  // namespace
}  // namespace kovra
