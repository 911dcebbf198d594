// $TEXT of stored routines in whole engine processes: from the source global, from the
// kept line texts of a compiled routine whose source is gone, through "@" indirection,
// with the naked indicator kept, and as $STACK's MCODE of a failing routine.
#include <gtest/gtest.h>

#include <string>

#include "tests/engine/routine_fixture.h"

namespace kovra::test {
namespace {

struct TextCase {
  std::string text;  // the argument of $TEXT
  std::string line;  // what it gives
};

// Each case's $TEXT, written between bars.
void expect_texts(const std::vector<TextCase>& cases) {
  for (const TextCase& c : cases) EXPECT_EQ(EngineTest::x_output("W \"|\",$T(" + c.text + "),\"|\""), "|" + c.line + "|") << c.text;
}

const Lines kRoutine = {"R ;; routine R", "L W 1 ;; first", " W 2 ;; second", " Q", "M ;", " Q"};

TEST_F(RoutineEngineTest, TextFromSource) {
  source("R", kRoutine);
  expect_texts({
      {"+0^R", "R"},
      {"+1^R", "R ;; routine R"},
      {"+4^R", " Q"},
      {"L^R", "L W 1 ;; first"},
      {"L+1^R", " W 2 ;; second"},
      {"M+1^R", " Q"},
      {"X^R", ""},
      {"M+2^R", ""},
      {"+7^R", ""},
      // 64-bit line numbers: no wrap back to the line before L.
      {"L+4294967295^R", ""},
      {"+1^NONE", ""},
      {"+1^|\"USER\"|R", "R ;; routine R"},
      // A routine alone is its entry, the first line, as DO ^R enters it.
      {"^R", "R ;; routine R"},
      {"^|\"USER\"|R", "R ;; routine R"},
      {"^NONE", ""},
  });
}

TEST_F(RoutineEngineTest, TextFromCompiledRoutine) {
  source("R", kRoutine);
  ASSERT_EQ(compile("R"), "0");
  source("P", {"P W 1", " Q"});
  ASSERT_EQ(compile("P"), "0");
  ASSERT_EQ(x_output("K ^ROUTINE(\"R\"),^ROUTINE(\"P\") D ^R,^P"), "121");
  expect_texts({
      {"+0^R", "R"},
      {"+1^R", "R ;; routine R"},
      {"^R", "R ;; routine R"},
      {"L^R", "L W 1 ;; first"},
      {"L+1^R", " W 2 ;; second"},
      {"L+2^R", ""},  // compiled without its text
      {"X^R", ""},
      {"M+2^R", ""},
      {"+7^R", ""},
      {"L+4294967295^R", ""},
      {"+1^P", ""},
      {"P^P", ""},
  });
}

TEST_F(RoutineEngineTest, TextErrorsAndIndirection) {
  source("R", kRoutine);
  const std::string trap = "S $ET=\"W $EC S $EC=\"\"\"\"\" ";
  EXPECT_EQ(x_output(trap + "W $T(+(-1)^R)"), ",M5,");
  EXPECT_EQ(x_output(trap + "W $T(L+(-1)^R)"), ",M5,");
  EXPECT_EQ(x_output(trap + "W $T(+1^|\"NOSUCH\"|R)"), ",M26,");
  EXPECT_EQ(x_output("S p=\"L+1^R\" W $T(@p)=$T(L+1^R),\"|\",$T(@p)"), "1| W 2 ;; second");
  EXPECT_EQ(x_output("S p=\"+1^R\",q=\"M\" W $T(@p),\"|\",$T(@q)"), "R ;; routine R|");
  EXPECT_EQ(x_output("S p=\"L+1^R\" ZP @p"), " W 2 ;; second\r\n");
  EXPECT_EQ(x_output("S $ET=\"W $P($ZE,\"\">\"\",1) S $EC=\"\"\"\"\" S p=\"L+^R\" W $T(@p)"), "<SYNTAX");
}

// An entry reference built at run time takes every form one written in the line takes:
// with and without label, offset and routine. Those without a routine are read inside
// ^T, whose line X compares the "@" form with the written one.
TEST_F(RoutineEngineTest, TextIndirectionTakesEveryForm) {
  source("R", kRoutine);
  const char* const with_routine[] = {"^R",   "L^R",  "L+1^R", "+1^R", "+0^R", "^|\"USER\"|R", "L^|\"USER\"|R",
                                      "+2^R", "^NONE", "X^R"};
  for (const char* place : with_routine) {
    EXPECT_EQ(x_output(std::string("S p=") + literal(place) + " W $T(@p)=$T(" + place + "),\"|\",$T(@p)"),
              "1|" + x_output(std::string("W $T(") + place + ")"))
        << place;
  }
  EXPECT_EQ(x_output("S x=\"^R\" W $T(@x)"), "R ;; routine R");
  const char* const within[] = {"L", "L+1", "+1", "+0", "X"};
  for (const char* place : within) {
    source("T", {"T ;; routine T", "L W 1", std::string("X S p=") + literal(place) + " W $T(@p)=$T(" + place +
                                               "),\"|\",$T(@p) Q"});
    ASSERT_EQ(compile("T"), "0") << place;
    EXPECT_EQ(x_output("D X^T"), "1|" + x_output(std::string("S p=") + literal(place + std::string("^T")) +
                                                 " W $T(@p)"))
        << place;
  }
}

// $TEXT of a routine that is not there (or not sound) gives "" and leaves the error state
// as it was: $ECODE, $ZERROR, and the next real error, which shows only its own code.
TEST_F(RoutineEngineTest, TextOfAMissingRoutineLeavesNoError) {
  source("R", kRoutine);
  const TextCase cases[] = {
      {"S $EC=\"\" S t=$T(+1^NOSUCHR) W \"[\",t,\"][\",$EC,\"][\",$ZE,\"]\"", "[][][]"},
      {"S t=$T(^NOSUCHR)_$T(L^NOSUCHR)_$T(+0^NOSUCHR) W \"[\",t,\"][\",$EC,\"][\",$ZE,\"]\"", "[][][]"},
      {"S x=\"L+1^NOSUCHR\",t=$T(@x) W \"[\",t,\"][\",$EC,\"][\",$ZE,\"]\"", "[][][]"},
      // An object that is no sound routine, without source: no line, and no error either.
      {"S ^rOBJ(\"BAD\")=\"junk\" S t=$T(+1^BAD) W \"[\",t,\"][\",$EC,\"][\",$ZE,\"]\"", "[][][]"},
      {kShowError + "S t=$T(+1^NOSUCHR) S x=1/0", ",M9,"},
      {"S $ZE=\"kept\" S t=$T(+1^NOSUCHR) W $ZE", "kept"},
      {"I $T(+1^NOSUCHR)=\"\" W $EC=\"\",$T(+1^R)", "1R ;; routine R"},
  };
  for (const TextCase& c : cases) EXPECT_EQ(x_output(c.text), c.line) << c.text;
}

// Reading the source leaves the naked indicator where it was.
TEST_F(RoutineEngineTest, TextKeepsTheNakedIndicator) {
  source("R", {"R Q"});
  EXPECT_EQ(x_output("K ^X S ^X(1)=1 W $T(+1^R) S ^(2)=2 W $D(^X(2)),$D(^ROUTINE(\"R\",2))"), "R Q10");
}

// The frames' source lines: $STACK's MCODE shows the failing line of a stored routine.
TEST_F(RoutineEngineTest, StackShowsTheFailingLine) {
  source("E", {"E ;", " S $ET=\"W $ST(1,\"\"MCODE\"\"),\"\"|\"\" S $EC=\"\"\"\" Q\"", " W 1/0", " Q"});
  ASSERT_EQ(compile("E"), "0");
  EXPECT_EQ(x_output("D ^E"), " W 1/0|");
}

}  // namespace
}  // namespace kovra::test
