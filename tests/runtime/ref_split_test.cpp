// Entry-reference texts split at run time: the splitters on their own, and the DO forms
// whose routine or whole label^routine comes from "@" indirection.
#include <string>

#include "engine/compiler/kvr_parser_split.h"
#include "tests/runtime/control_fixture.h"

namespace kovra {
namespace {

using test::ControlTest;

// An invalid case keeps parts empty, because the tests compare parts only after the splitter has
// accepted the text.
struct SplitCase {
  const char* text;
  bool valid;
  const char* parts;  // "label|environment|routine"
};

// A part that is absent leaves nothing between its bars: label L alone gives "L||", routine R
// alone "||R". The offset is not shown here, so EntryReferences joins its four parts itself.
std::string joined(const RefParts& p) {
  return std::string(p.label) + "|" + std::string(p.environment) + "|" + std::string(p.routine);
}

// The environment must be quoted and closed by the partner of its opening sign, | with | and [
// with ], and it comes out without either. The empty text is accepted with every part empty, but
// an environment with no routine after it is refused.
TEST(RefSplit, RoutineReferences) {
  const SplitCase cases[] = {
      {"", true, "||"},
      {"R", true, "||R"},
      {"%ZU1", true, "||%ZU1"},
      {"|\"USER\"|R", true, "|USER|R"},
      {"[\"%SYS\"]R", true, "|%SYS|R"},
      {"1R", false, ""},
      {"R X", false, ""},
      {"R^S", false, ""},
      {"|\"USER\"]R", false, ""},
      {"[\"USER\"|R", false, ""},
      {"|USER|R", false, ""},
      {"|\"\"|R", false, ""},
      {"|\"1A\"|R", false, ""},
      {"|\"USER\"|", false, ""},
      {"|\"USER", false, ""},
      {"|", false, ""},
  };
  for (const SplitCase& c : cases) {
    RefParts parts;
    EXPECT_EQ(kvr_parser_split_routine_ref(c.text, parts), c.valid) << c.text;
    if (c.valid) {
      EXPECT_EQ(joined(parts), c.parts) << c.text;
    }
  }
}

// The label is required and may be all digits; the routine may be missing even after the caret, so
// "L^" splits like "L". An offset is refused here, unlike in EntryReferences.
TEST(RefSplit, LabelAndRoutine) {
  const SplitCase cases[] = {
      {"L", true, "L||"},
      {"10", true, "10||"},
      {"%L1^R", true, "%L1||R"},
      {"L^|\"USER\"|R", true, "L|USER|R"},
      {"L^", true, "L||"},
      {"^R", false, ""},
      {"", false, ""},
      {"L+1^R", false, ""},
      {"L R", false, ""},
      {"L^1R", false, ""},
  };
  for (const SplitCase& c : cases) {
    RefParts parts;
    EXPECT_EQ(kvr_parser_split_label_routine(c.text, parts), c.valid) << c.text;
    if (c.valid) {
      EXPECT_EQ(joined(parts), c.parts) << c.text;
    }
  }
}

// The places of $TEXT and ZPRINT; parts "label|offset|environment|routine".
TEST(RefSplit, EntryReferences) {
  // A blank after the label or offset ends the reference: "L+2 X^R" yields L and 2, and the caret
  // behind the blank is not reached. A blank after the routine is refused instead. The label may
  // be missing, but a caret needs a routine, so "L^" fails here though LabelAndRoutine accepts it.
  const SplitCase cases[] = {
      {"L", true, "L|||"},
      {"L+12", true, "L|12||"},
      {"+3^R", true, "|3||R"},
      {"L+0^|\"USER\"|R", true, "L|0|USER|R"},
      {"%L^%R", true, "%L|||%R"},
      {"L X", true, "L|||"},
      {"L+2 X^R", true, "L|2||"},
      {"^R", true, "|||R"},
      {"^|\"USER\"|R", true, "||USER|R"},
      {"", false, ""},
      {"^", false, ""},
      {"L^", false, ""},
      {"+1^", false, ""},
      {"L+^R", false, ""},
      {"+", false, ""},
      {"L^1R", false, ""},
      {"L+1^R S", false, ""},
  };
  for (const SplitCase& c : cases) {
    RefParts parts;
    EXPECT_EQ(kvr_parser_split_entry_ref(c.text, parts), c.valid) << c.text;
    if (c.valid) {
      EXPECT_EQ(std::string(parts.label) + "|" + std::string(parts.offset) + "|" + std::string(parts.environment) +
                    "|" + std::string(parts.routine),
                c.parts)
          << c.text;
    }
  }
}

// Each label writes or returns its own letters, so the output shows which label of which routine
// ran: r, l, f in R and z, zl, zf in %Z.
struct IndirectCalls : ControlTest {
  void SetUp() override {
    ControlTest::SetUp();
    routine("R", {"R W \"r\" Q", "L W \"l\" Q", "F Q \"f\"", "P(a) W \"p\",a Q"});
    system_routine("%Z", {"%Z W \"z\" Q", "L W \"zl\" Q", "F Q \"zf\""});
  }
};

// "@" and an atom names the routine alone (op 182), or the whole label^routine of an
// extrinsic function without actuals (op 194).
TEST_F(IndirectCalls, PartsFromIndirection) {
  // Quotes are doubled inside the language's own string literals: the third case stores |"%SYS"|%Z
  // in N, and D L^@N then writes "zl".
  const struct {
    const char* line;
    const char* shown;
  } cases[] = {
      {"S N=\"R\" D L^@N", "l"},
      {"S N=\"R\" D ^@N", "r"},
      {"S N=\"|\"\"%SYS\"\"|%Z\" D L^@N", "zl"},
      {"S N=\"[\"\"%SYS\"\"]%Z\" D ^@N", "z"},
      {"S N=\"R\" W $$F^@N", "f"},
      {"S X=\"F^R\" W $$@X", "f"},
      {"S X=\"F^[\"\"%SYS\"\"]%Z\" W $$@X", "zf"},
  };
  for (const auto& c : cases) EXPECT_EQ(screen(c.line), c.shown) << c.line;
}

// The number after the asterisk tells the two forms apart: 6350 when the routine alone is
// indirect, 6351 when the whole label^routine is. The empty text appears only for the second,
// since the routine splitter accepts it.
TEST_F(IndirectCalls, MalformedTextsAreSyntaxErrors) {
  const struct {
    const char* line;
    const char* failure;
  } cases[] = {
      {"S N=\"1R\" D L^@N", "SYNTAX ,ZSYNTAX, kvr_runtime*6350"},
      {"S N=\"R S\" D L^@N", "SYNTAX ,ZSYNTAX, kvr_runtime*6350"},
      {"S N=\"|R|R\" D L^@N", "SYNTAX ,ZSYNTAX, kvr_runtime*6350"},
      {"S X=\"^R\" W $$@X", "SYNTAX ,ZSYNTAX, kvr_runtime*6351"},
      {"S X=\"F+1^R\" W $$@X", "SYNTAX ,ZSYNTAX, kvr_runtime*6351"},
      {"S X=\"\" W $$@X", "SYNTAX ,ZSYNTAX, kvr_runtime*6351"},
  };
  for (const auto& c : cases) {
    // This has to run before zerror(), which takes no line and so reports on the run just made.
    EXPECT_EQ(failure(c.line), c.failure) << c.line;
    EXPECT_NE(zerror().find("REFERENCE EXPECTED"), std::string::npos) << c.line << ": " << zerror();
  }
  // A well-formed text naming a label the routine lacks reaches the call itself.
  EXPECT_EQ(kind_of("S X=\"Q^R\" W $$@X"), "NOLINE ,M13,");
}

}  // namespace
}  // namespace kovra
