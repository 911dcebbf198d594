// kovraperf, the performance host's stand-in, as a program: /install, a collection with
// no instance, /uninstall. Then the INI writer behind kovrapc.ini.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "engine/storage/shared/db_stat.h"
#include "tests/support/probe_runner.h"
#include "tests/support/test_installation.h"
#include "tools/admin/admin_settings.h"

namespace kovra::test {
namespace {

// Runs the program at KOVRA_PERF_HOST_PATH and gives back its exit code and both output streams,
// which the tests check separately.
ProbeResult perfh_run(const std::vector<std::string>& args) { return run_program(KOVRA_PERF_HOST_PATH, args); }

TEST(PerfHostTest, InstalledCountersArePrintedInOrderAndUninstalledAgain) {
  // This has to come before /install: without the registration a collection exits with 1 and names
  // the install command on standard error.
  const ProbeResult before = perfh_run({"--count", "1"});
  EXPECT_EQ(before.exit.code, 1);
  EXPECT_NE(before.err.find("kovraperf /install"), std::string::npos) << before.err;

  const ProbeResult install = perfh_run({"/install"});
  ASSERT_TRUE(install.exit.success()) << install.out << install.err;
  const ProbeResult run = perfh_run({"--count", "1"});
  ASSERT_TRUE(run.exit.success()) << run.out << run.err;
  std::string expected = "Kovra " + test_installation().instance + "\n";
  // The expected lines come from the counter table itself, so their order and number follow it;
  // with no instance running each value is 0.
  for (int i = 0; i < stat_counter_count; ++i) expected += std::string(stat_counter_name(i)) + ": 0\n";
  EXPECT_EQ(run.out, expected);
  EXPECT_EQ(run.err, "");
  // These two look at the expected text, not the output, to pin two literal names that the loop
  // would otherwise take from the table unchecked.
  EXPECT_NE(expected.find("\nBlocks read/sec: 0\n"), std::string::npos);
  EXPECT_TRUE(expected.ends_with("\nRoutine read/sec: 0\n"));

  const ProbeResult uninstall = perfh_run({"/uninstall"});
  ASSERT_TRUE(uninstall.exit.success()) << uninstall.out << uninstall.err;
  EXPECT_EQ(read_file(test_installation().home + "kovrapc.ini"), "");
  EXPECT_EQ(perfh_run({"--count", "1"}).exit.code, 1);
  // A count that is no number gives 2, distinct from the 1 of a missing installation.
  EXPECT_EQ(perfh_run({"--count", "x"}).exit.code, 2);
}

TEST(PerfHostTest, SectionsAreSetAndRemovedWithEveryOtherLineKept) {
  const std::string path = test_installation().home + "admin.ini";
  // In the third case [s] and "A = 0" are matched regardless of case, a is rewritten in place, and
  // b goes behind the section's last line with the file's CRLF. In the fourth, the second [S]
  // stays as it was.
  const struct {
    const char* before;
    const char* after;
  } set_cases[] = {
      {"", "[S]\na=1\nb=2\n"},
      {"[T]\nx=y\n", "[T]\nx=y\n[S]\na=1\nb=2\n"},
      {"[s]\r\nA = 0\r\n; note\r\n[T]\r\nx=y\r\n", "[s]\r\na=1\r\n; note\r\nb=2\r\n[T]\r\nx=y\r\n"},
      {"[S]\na=0\n[S]\na=9\n", "[S]\na=1\nb=2\n[S]\na=9\n"},
  };
  for (const auto& c : set_cases) {
    std::filesystem::remove(path);
    // An empty text stands for no file at all, so the first case also checks that the file is
    // made.
    if (*c.before) write_home_file("admin.ini", c.before);
    ASSERT_EQ(admin_ini_set_values(path, "S", {{"a", "1"}, {"b", "2"}}), 0);
    EXPECT_EQ(read_file(path), c.after) << c.before;
  }
  write_home_file("admin.ini", "top=1\n[S]\na=1\n[T]\nx=y\n[ s ]\nb=2\n");
  ASSERT_EQ(admin_ini_remove_section(path, "S"), 0);
  EXPECT_EQ(read_file(path), "top=1\n[T]\nx=y\n[ s ]\nb=2\n") << "a name is compared as written";
  std::filesystem::remove(path);
  // Removing from a missing file succeeds and must not create one.
  EXPECT_EQ(admin_ini_remove_section(path, "S"), 0);
  EXPECT_FALSE(std::filesystem::exists(path));
}

}  // namespace
}  // namespace kovra::test
