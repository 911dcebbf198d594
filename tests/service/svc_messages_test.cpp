// Settings and files that keep an instance from working as it should, met by the real
// kvrsvc and kovra: each is told plainly, with the file or object named, where the
// user sees it.
#include <string>

#include "tests/service/svc_fixture.h"

namespace kovra::test {

namespace {

using SvcMessagesTest = SvcTest;

constexpr auto npos = std::string::npos;

TEST_F(SvcMessagesTest, LogInAMissingFolderIsToldOnStandardErrorAtEveryStart) {
  start();  // the first start makes TEMP's data file, whose absence would be logged
  stop();
  svc_write_config("LogFileName=nosuch/dir/kovra.log\r\n");
  const std::string told = "Kovra log file " + svc_home() + "nosuch/dir/kovra.log cannot be written (its folder " +
                           svc_home() + "nosuch/dir/ does not exist)";
  const SvcRun service = svc_command({"/start"});
  EXPECT_NE(service.out.find(told), npos) << service.out;
  ASSERT_TRUE(service.exit.success()) << service.out;

  const ProbeResult engine = run_program(svc_home() + "kovra", {"-x", "W 1+1"}, 120000);
  EXPECT_NE(engine.err.find(told), npos) << engine.err;
  EXPECT_EQ(engine.out, "2");
  stop();
}

}  // namespace
}  // namespace kovra::test
