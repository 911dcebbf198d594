// Whole-program listings: ZPRINT of routine source kept in ^ROUTINE (places, ranges,
// indirection, direct mode and inside a running routine) and ZWRITE's lines as the
// principal device ends them.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/engine/engine_fixture.h"

namespace kovra::test {
namespace {

// S ^ROUTINE(name,1)=... for each line, quotes doubled.
std::string store_source(const std::string& name, const std::vector<std::string>& lines) {
  std::string set = "K ^ROUTINE(\"" + name + "\") S ";
  for (std::size_t i = 0; i < lines.size(); ++i) {
    std::string quoted;
    for (const char c : lines[i]) quoted += c == '"' ? std::string("\"\"") : std::string(1, c);
    if (i > 0) set += ',';
    set += "^ROUTINE(\"" + name + "\"," + std::to_string(i + 1) + ")=\"" + quoted + "\"";
  }
  return set;
}

// Lines 1 to 5 of R, each with CR LF.
const std::vector<std::string> kSource = {"R ; top", "A W 1", " W \"two\"", "B(x) W 3", " Q"};

std::string lines(int from, int to) {
  std::string text;
  for (int i = from; i <= to; ++i) text += kSource[std::size_t(i - 1)] + "\r\n";
  return text;
}

TEST_F(EngineTest, ZprintPlacesAndRanges) {
  ASSERT_EQ(x_output(store_source("R", kSource)), "");
  const struct {
    const char* line;
    std::string shown;
  } cases[] = {
      {"ZP ^R", lines(1, 5)},
      {"ZP ^|\"USER\"|R", lines(1, 5)},
      {"ZP A^R:B", lines(2, 4)},
      {"ZP A+1^R:B+1", lines(3, 5)},
      {"ZP A^R", lines(2, 2)},
      {"ZP A+2^R", lines(4, 4)},
      {"ZP B^R", lines(4, 4)},    // a label with a formal list
      {"ZP A^R:+4", lines(2, 4)}, // a to-place without label: its offset is the line
      {"ZP +3^R", lines(3, 3)},
      {"ZP +2^R:+4", lines(2, 4)},
      {"ZP +4^R:+9", lines(4, 5)},  // the end of the routine comes first
      {"ZP A^R:B+7", lines(2, 5)},
      {"ZP ^R ZP +1^R", lines(1, 5) + lines(1, 1)},
      // A from-place without a label counts from the top, also up to a to-label.
      {"ZP +2^R:B", lines(2, 4)},
      {"ZP ^R:A", lines(1, 2)},
      // Lines before the first: clamped when both labels are found, else nothing.
      {"ZP A+-5^R:B", lines(1, 4)},
      {"ZP A+-5^R", ""},
      // Nothing: a missing label on either side, a range backwards, offsets not above 0,
      // labels compared with their case, a routine without source.
      {"ZP X^R", ""},
      {"ZP A^R:X", ""},
      {"ZP a^R", ""},
      {"ZP B^R:A", ""},
      {"ZP +3^R:+2", ""},
      {"ZP +0^R", ""},
      {"ZP +9^R", ""},
      {"ZP ^NOSRC", ""},
      // Indirection of the whole argument and of the routine alone.
      {"S X=\"A^R:B\" ZP @X", lines(2, 4)},
      {"S N=\"R\" ZP A^@N:B", lines(2, 4)},
      {"S N=\"|\"\"USER\"\"|R\" ZP +5^@N", lines(5, 5)},
      // Direct mode has no routine of its own.
      {"ZP", ""},
      {"ZP +3", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(x_output(c.line), c.shown) << c.line;
}

TEST_F(EngineTest, ZprintReadsTheRoutineGlobalOfTheRightDatabase) {
  // "%" routines keep their source in %SYS, whatever the current namespace.
  ASSERT_EQ(x_output(store_source("%R", {"%R ; sys", " Q"})), "");
  EXPECT_EQ(x_output("ZP ^%R"), "%R ; sys\r\n Q\r\n");
  EXPECT_EQ(x_output("ZP ^|\"%SYS\"|%R"), "%R ; sys\r\n Q\r\n");
  EXPECT_EQ(x_output("W $D(^|\"%SYS\"|ROUTINE(\"%R\",1))"), "1");
  // Reading the source leaves the naked indicator alone.
  ASSERT_EQ(x_output(store_source("R", kSource)), "");
  EXPECT_EQ(x_output("S ^G(1,2)=1 ZP A^R W $R"), lines(2, 2) + "^G(1,2)");
  // An unknown namespace stops the command with the global layer's error.
  EXPECT_NE(x_output("S $ET=\"W $EC S $EC=\"\"\"\"\" ZP ^|\"NOSUCH\"|R").find(",M"), std::string::npos);
}

TEST_F(EngineTest, ZwriteLinesEndWithCrLf) {
  EXPECT_EQ(x_output("S x=5,x(1)=\"a\"\"b\" ZW x"), "x=5\r\nx(1)=\"a\"b\"\r\n");
  EXPECT_EQ(x_output("K ^Z S ^Z(1)=1,^Z(1,2)=\"s\",^Z(2)=2 ZW ^Z(1)"), "^Z(1)=1\r\n^Z(1,2)=\"s\"\r\n");
}

// The routine comes from ^rOBJ through the routine cache: compiled by $VIEW.
TEST_F(EngineTest, ZprintInsideARoutine) {
  const std::vector<std::string> source = {"P ; listing", " ZP", " ZP +2:+3", " ZP Q", " Q", "Q W 0"};
  ASSERT_EQ(x_output(store_source("P", source)), "");
  ASSERT_EQ(x_output("W $V(\"ROU\",\"c\",\"P\")"), "0");
  std::string all;
  for (const std::string& line : source) all += line + "\r\n";
  EXPECT_EQ(x_output("D ^P"), all + source[1] + "\r\n" + source[2] + "\r\n" + source[5] + "\r\n");
}

}  // namespace
}  // namespace kovra::test
