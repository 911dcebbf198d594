// The systemd unit of the instance, written into this test's KOVRA_UNIT_DIR: by the
// functions, then by the kvrsvc program's switches.
#include <gtest/gtest.h>

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "service/svc_install.h"
#include "tests/service/svc_fixture.h"
#include "tests/support/test_installation.h"

namespace kovra::test {
namespace {

namespace fs = std::filesystem;

// Checks the text and the lifetime of the unit by reading the file back after installs and
// uninstalls. InstallTest calls svc_install and svc_uninstall inside the test process, where a
// case can change the environment or the folder's permissions first; InstallCommandTest runs the
// program through svc_command and checks exit code, printed text and file together. Both find the
// unit under one path made of KOVRA_UNIT_DIR and the instance name, so that variable must be set
// before the path helpers run. The unit file is the state the calls share: an install needs it
// absent.
std::string unit_dir() { return std::getenv("KOVRA_UNIT_DIR"); }
std::string unit_path() { return unit_dir() + "/kovra-" + test_installation().instance + ".service"; }

struct InstallTest : testing::Test {
  // Brings back the state an install needs, whatever an earlier test or case left: the folder is
  // there, the unit is not. Removing a unit that does not exist is no error.
  void SetUp() override {
    fs::create_directories(unit_dir());
    fs::remove(unit_path());
    write_home_file("kvrsvc", "");  // the program the unit starts must exist
  }
};

TEST_F(InstallTest, UnitRunsTheServiceAsTheOwnerOfTheInstallation) {
  struct Case {
    bool run_dir_set;
  };
  // Copied before the loop, because the second pass unsets the variable and still needs its old
  // value to look for the line that must be absent.
  const std::string run_dir = std::getenv("KOVRA_RUN_DIR");
  // The case with the variable set has to come first: unsetenv acts on the whole process, and the
  // loop does not set the variable again.
  for (const Case c : {Case{true}, Case{false}}) {
    if (!c.run_dir_set) unsetenv("KOVRA_RUN_DIR");
    std::string message;
    ASSERT_TRUE(svc_install(message)) << message;
    const std::string unit = read_file(unit_path());
    const TestInstallation& t = test_installation();
    // The newlines around a piece make it match whole lines: "\nType=notify\n" is not found in a
    // unit that says Type=notify-reload. The first piece has no leading newline, as it may open
    // the file.
    const std::string expected_lines[] = {
        "[Unit]\nDescription=Kovra server allows to run MUMPS programs.\n",
        "\n[Service]\n",
        "\nExecStart=\"" + t.home + "kvrsvc\"\n",
        "\nUser=" + std::string(getpwuid(geteuid())->pw_name) + "\n",
        "\nGroup=" + std::string(getgrgid(getegid())->gr_name) + "\n",
        "\nEnvironment=\"KOVRA_HOME=" + t.home + "\"\n",
        "\nType=notify\n",
        "\n[Install]\nWantedBy=multi-user.target\n",
    };
    for (const std::string& line : expected_lines) EXPECT_NE(unit.find(line), std::string::npos) << line << unit;
    const std::string run_line = "\nEnvironment=\"KOVRA_RUN_DIR=" + run_dir + "\"\n";
    // Comparing the two truth values checks both directions: the line must be there when the
    // variable was set and must be missing when it was not.
    EXPECT_EQ(unit.find(run_line) != std::string::npos, c.run_dir_set) << unit;
    // The next pass installs again, which would be refused while this unit exists.
    ASSERT_TRUE(svc_uninstall(message)) << message;
  }
}

TEST_F(InstallTest, InstallingTwiceFailsAndKeepsTheUnit) {
  std::string message;
  ASSERT_TRUE(svc_install(message)) << message;
  const std::string unit = read_file(unit_path());
  // With an empty text the last comparison could pass without showing that a unit was kept.
  ASSERT_FALSE(unit.empty());
  EXPECT_FALSE(svc_install(message));
  EXPECT_EQ(message, "Failed to install service, service already installed.");
  EXPECT_EQ(read_file(unit_path()), unit);
}

TEST_F(InstallTest, UninstallRemovesTheUnitAndSucceedsWhenNoneIsThere) {
  std::string message;
  ASSERT_TRUE(svc_install(message)) << message;
  ASSERT_TRUE(svc_uninstall(message)) << message;
  EXPECT_FALSE(fs::exists(unit_path()));
  EXPECT_TRUE(svc_uninstall(message)) << message;
  ASSERT_TRUE(svc_install(message)) << "installing after an uninstall: " << message;
}

TEST_F(InstallTest, FailuresNameTheirCauseAndWriteNothing) {
  struct Case {
    const char* what;
    // A plain function pointer is enough because the lambdas capture nothing; they get their paths
    // from the helpers.
    void (*arrange)();
    const char* message_start;
  };
  const Case cases[] = {
      {"unit folder missing", [] { fs::remove_all(unit_dir()); }, "Failed to open service control manager."},
      {"program missing", [] { fs::remove(test_installation().home + "kvrsvc"); },
       "Failed to install service, program "},
  };
  for (const Case& c : cases) {
    // GoogleTest runs SetUp once for the whole test, but each case removes the folder or the
    // program, so both are put back here before the next one.
    SetUp();
    c.arrange();
    std::string message;
    EXPECT_FALSE(svc_install(message)) << c.what;
    EXPECT_TRUE(message.starts_with(c.message_start)) << c.what << ": " << message;
    EXPECT_FALSE(fs::exists(unit_path())) << c.what;
  }
}

TEST_F(InstallTest, UnitFolderClosedToTheUserIsAccessDenied) {
  if (geteuid() == 0) GTEST_SKIP() << "root writes into any folder";
  // Without the write bit no entry can be made or removed, while read and exec still let the test
  // look the unit up.
  fs::permissions(unit_dir(), fs::perms::owner_read | fs::perms::owner_exec);
  std::string message;
  EXPECT_FALSE(svc_install(message));
  EXPECT_EQ(message, "Failed to open service control manager, access denied.");
  // Opened for one install, so that the uninstall below has a unit it is denied to remove.
  fs::permissions(unit_dir(), fs::perms::owner_all);
  ASSERT_TRUE(svc_install(message)) << message;
  fs::permissions(unit_dir(), fs::perms::owner_read | fs::perms::owner_exec);
  EXPECT_FALSE(svc_uninstall(message));
  EXPECT_EQ(message, "Failed to open service control manager, access denied.");
  EXPECT_TRUE(fs::exists(unit_path()));
  // The unit is still in the folder, and the fs::remove of a later SetUp would throw if the folder
  // stayed closed.
  fs::permissions(unit_dir(), fs::perms::owner_all);
}


using InstallCommandTest = SvcTest;

TEST_F(InstallCommandTest, SwitchesInstallAndUninstallTheUnitAndFailWithExitOne) {
  fs::create_directories(unit_dir());
  const std::string instance = test_installation().instance;
  struct Step {
    std::vector<std::string> args;
    bool succeeds;
    std::string printed;
    bool unit_after;
  };
  // The steps build on each other, each starting from the unit the one before left. The first
  // gives both switches, and the unit that remains shows that only the install was carried out.
  // The second shows that /silent does not hide a failure, the last that uninstalling without a
  // unit succeeds. The mixed spelling checks that upper and lower case are the same.
  const Step steps[] = {
      {{"/INSTALL", "/uninstall"}, true, "Kovra service for " + instance + " installed successfully.\n", true},
      {{"/install", "/silent"}, false,
       "Installation of Kovra service for " + instance +
           " failed.\nFailed to install service, service already installed.\n",
       true},
      {{"/Uninstall"}, true, "Kovra service for " + instance + " uninstalled successfully.\n", false},
      {{"/uninstall"}, true, "Kovra service for " + instance + " uninstalled successfully.\n", false},
  };
  for (const Step& step : steps) {
    const SvcRun r = svc_command(step.args);
    EXPECT_EQ(r.exit.success(), step.succeeds) << step.args[0] << ": " << r.out;
    EXPECT_TRUE(r.exit.exited && !r.exit.signaled && r.exit.code == (step.succeeds ? 0 : 1)) << step.args[0];
    EXPECT_EQ(r.out, step.printed) << step.args[0];
    EXPECT_EQ(fs::exists(unit_path()), step.unit_after) << step.args[0];
  }
}

TEST_F(InstallCommandTest, InstalledUnitStartsTheLinkedServiceProgram) {
  fs::create_directories(unit_dir());
  const SvcRun r = svc_command({"/install"});
  ASSERT_TRUE(r.exit.success()) << r.out;
  const std::string unit = read_file(unit_path());
  EXPECT_NE(unit.find("\nDescription=Kovra server allows to run MUMPS programs.\n"), std::string::npos) << unit;
  const std::string program = test_installation().home + "kvrsvc";
  EXPECT_NE(unit.find("\nExecStart=\"" + program + "\"\n"), std::string::npos) << unit;
  // canonical resolves links on both sides, so the path in the unit may be a link as long as it
  // ends at the built program.
  EXPECT_EQ(fs::canonical(program), fs::canonical(KOVRA_SVC_PATH)) << "the unit starts another program";
}

}  // namespace
}  // namespace kovra::test
