#include <gtest/gtest.h>

#include <string>

#include "tests/engine/engine_fixture.h"

namespace kovra::test {
namespace {

// The standard-handle and null devices as a whole program meets them: -x lines that
// READ the same input the loop goes on with.
TEST_F(EngineTest, StdDeviceReadsTheInputTheSessionRuns) {
  const struct {
    const char* x;
    const char* input;
    const char* out;
  } cases[] = {
      {"R A,B W A,\"|\",B,\"|\"", "first\r\nsecond\nW 3\n", "first|second|3"},
      {"R A W A,\"|\",$KEY=\"\"", "", "|1"},  // the end of input: "" and an empty $KEY
      {"R A W A", "last", "last"},          // an unterminated last line
      {"U $P:(\"B\":\"/\") R A U $P:\"T\" W A,\"|\"", "ab/W 5\n", "ab|5"},
      {"W $P,\"|\",$IO,\"|\" O \"|NULL|1\" U \"|NULL|1\" W \"lost\" U 0 W $IO", "", "|STD|||STD|||STD|"},
  };
  for (const auto& c : cases) {
    const EngineResult r = run_engine({"-std", "-x", c.x}, c.input);
    EXPECT_EQ(r.out, c.out) << c.x;
    EXPECT_TRUE(r.exit.success()) << c.x;
  }
  const EngineResult bad = run_engine({"-x", "U $P:\"X\""});
  EXPECT_EQ(bad.out.rfind("\r\n<DEVPARAM>", 0), 0u) << bad.out;
}

TEST_F(EngineTest, DeviceTableSizeBoundsTheOpenDevices) {
  stop_instance();
  start_instance("", "DeviceTableSize=4\r\n");
  const std::string trap = "S $ET=\"W $EC S $EC=\"\"\"\"\" ";
  EXPECT_EQ(x_output(trap + "O \"|NULL|1\",\"|NULL|2\",\"|NULL|3\" W 3 O \"|NULL|4\" W \"no\""), "3,ZDEVICELIMIT,");
  EXPECT_EQ(x_output("O \"|NULL|1\",\"|NULL|2\",\"|NULL|3\" C \"|NULL|2\" O \"|NULL|4\" W \"reused\""), "reused");
}

}  // namespace
}  // namespace kovra::test
