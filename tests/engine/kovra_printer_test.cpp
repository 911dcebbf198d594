// The printer device run by the real program on a test instance, printing to an output
// file (OUTPUTFILE), which needs no print server.
#include <gtest/gtest.h>

#include <string>

#include "tests/engine/line_cases.h"

namespace kovra::test {
namespace {

using PrinterTest = EngineTest;

TEST_F(PrinterTest, OutputFileGetsTheDocument) {
  const std::string path = test_installation().home + "printed.txt";
  const std::string open = "S f=\"" + path + "\" O \"|PRN|\":(";
  struct Case {
    std::string line;
    std::string printed;
  };
  const Case cases[] = {
      {open + "/OUTPUTFILE=f) U \"|PRN|\" W \"x\",!,?5,\"y\" C \"|PRN|\"", "x\r\n     y"},
      {open + "/MODE=\"B\":/OUTPUTFILE=f) U \"|PRN|\" W \"x\",!,?5,\"y\" C \"|PRN|\"", "x\n     y"},
      {open + "/OUTPUTFILE=f) U \"|PRN|\" W \"abcde\",?20,\"|\" C \"|PRN|\"", "abcde" + std::string(15, ' ') + "|"},
      {open + "/MODE=\"B\":/OUTPUTFILE=f) U \"|PRN|\" W \"ab\",?3,\"|\" C \"|PRN|\"", "ab   |"},
      {open + "/OUTPUTFILE=f) U \"|PRN|\" W \"a\",#,*98,*-1 C \"|PRN|\"", "a\fb"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(x_output(c.line), "") << c.line;
    EXPECT_EQ(read_file(path), c.printed) << c.line;
  }
  EXPECT_EQ(x_output(behind_trap("U 0 W $EC", open + "/OUTPUTFILE=f) U \"|PRN|\" R x")), ",ZREAD,");
  EXPECT_EQ(x_output(behind_trap("U 0 W $EC", open + "/OUTPUTFILE=f) U \"|PRN|\" R *x")), ",ZREAD,");
  EXPECT_EQ(x_output("O \"|PRN|\":(/OUTPUTFILE=\"" + test_installation().home + "no/such/folder/f\"):1 W $T"), "0");
}

}  // namespace
}  // namespace kovra::test
