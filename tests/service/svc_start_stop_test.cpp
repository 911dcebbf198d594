// kvrsvc as a whole program: start and stop of an instance, failed starts that leave
// nothing behind, the foreground run and its stop signals, and the command line.
#include <signal.h>

#include <filesystem>

#include "tests/service/svc_fixture.h"

namespace kovra::test {

namespace {

using SvcStartStopTest = SvcTest;

// The lines appear in the log in this order.
void expect_log_in_order(const std::vector<std::string>& lines) {
  const std::string log = log_text();
  size_t at = 0;
  for (const std::string& line : lines) {
    const size_t found = log.find(line, at);
    ASSERT_NE(found, std::string::npos) << "missing after position " << at << ": " << line << "\nlog:\n" << log;
    at = found + line.size();
  }
}

std::string server_line(const std::string& text) { return "Kovra server for " + svc_instance() + " " + text; }

TEST_F(SvcStartStopTest, StartServesSessionsAndStopLeavesNothing) {
  ASSERT_FALSE(std::filesystem::exists(svc_home() + "data/TEMP.kdb"));
  start();
  EXPECT_EQ(svc_status().state, ServiceState::running);
  EXPECT_TRUE(std::filesystem::exists(svc_home() + "kovra.bij")) << "the write daemon has not run";
  // The first start makes the AutoCreate file it finds missing, and says nothing alarming.
  EXPECT_EQ(log_text().find("Failed to access"), std::string::npos) << log_text();
  EXPECT_EQ(engine_output("W 6*7"), "42");

  // A second start finds it running; a second service finds the instance taken and
  // leaves the running one alone.
  const SvcRun again = svc_command({"/START"});
  EXPECT_TRUE(again.exit.success()) << again.out;
  EXPECT_NE(again.out.find("is running already"), std::string::npos) << again.out;
  const ProbeResult second = run_program(svc_home() + "kvrsvc", {});
  EXPECT_EQ(second.exit.code, 1);
  EXPECT_NE(second.err.find("is running already"), std::string::npos) << second.err;
  const SvcRun status = svc_command({"/status"});
  EXPECT_TRUE(status.exit.success()) << status.out;
  EXPECT_EQ(engine_output("W 1+1"), "2");

  stop();
  expect_log_in_order({server_line("attempt to start.\r\n"), "Attempt to initialize databases of " + svc_instance() + ".\r\n",
                       "Attempt to rollback uncomplete transactions of " + svc_instance() + ".\r\n",
                       server_line("has been started.\r\n"), server_line("attempt to stop.\r\n"),
                       server_line("stopped OK.\r\n")});
  EXPECT_FALSE(std::filesystem::exists(test_installation().run_dir + "/kvrsvc.pid"));
  const SvcRun after = svc_command({"/status"});
  EXPECT_EQ(after.exit.code, 3) << after.out;
  EXPECT_NE(after.out.find("is not running"), std::string::npos) << after.out;
  EXPECT_TRUE(svc_command({"/stop"}).exit.success());

  // The instance starts again from what the stop left.
  start();
  EXPECT_EQ(engine_output("W 3*3"), "9");
  stop();
}

struct StartCase {
  const char* name;
  const char* program;  // replaced by a script
  const char* script;   // empty: the program is missing
  bool starts;
  const char* log_text;  // after "Kovra server for <instance>" when it starts with " ", else as is
};

void PrintTo(const StartCase& c, std::ostream* os) { *os << c.name; }

class SvcStartCaseTest : public SvcTest, public testing::WithParamInterface<StartCase> {};

TEST_P(SvcStartCaseTest, StartFailsOnlyForItsOwnStepsAndUndoesEverything) {
  const StartCase& c = GetParam();
  if (*c.script) {
    svc_replace_program(c.program, c.script);
  } else {
    std::filesystem::remove(svc_home() + c.program);
  }
  const SvcRun r = svc_command({"/start"});
  const std::string log = log_text();
  const std::string expected = c.log_text[0] == ' ' ? "Kovra server for " + svc_instance() + c.log_text : c.log_text;
  EXPECT_NE(log.find(expected), std::string::npos) << expected << "\nlog:\n" << log;
  if (c.starts) {
    ASSERT_TRUE(r.exit.success()) << r.out << "\nlog:\n" << log;
    EXPECT_EQ(engine_output("W 5"), "5");
    stop();
    return;
  }
  EXPECT_EQ(r.exit.code, 1) << r.out;
  EXPECT_EQ(log.find("has been started"), std::string::npos) << log;
  EXPECT_NE(r.out.find("failed to start"), std::string::npos) << r.out;
  EXPECT_EQ(svc_describe(svc_instance_processes()), "");
  EXPECT_EQ(svc_shm_objects(), std::vector<std::string>{});
  EXPECT_EQ(svc_status().state, ServiceState::stopped);
  EXPECT_FALSE(std::filesystem::exists(test_installation().run_dir + "/kvrsvc.pid"));
  // Nothing blocks the next start.
  svc_install_programs();
  start();
  stop();
}

INSTANTIATE_TEST_SUITE_P(
    Steps, SvcStartCaseTest,
    testing::Values(
        StartCase{"InitExits1", "kovra", "[ \"$1\" = -init ] && exit 1\nexec \"$REAL\" \"$@\"", false,
                  " failed to start.\r\n"},
        StartCase{"InitKilled", "kovra", "[ \"$1\" = -init ] && kill -9 $$\nexec \"$REAL\" \"$@\"", false,
                  " failed to start.\r\n"},
        StartCase{"NoEngine", "kovra", "", false, "Failed to create initialization process of "},
        StartCase{"NoWriteDaemon", "kovrawd", "", false, " failed to start.\r\n"},
        StartCase{"RollbackExits1", "kovra", "[ \"$1\" = -rollback ] && exit 1\nexec \"$REAL\" \"$@\"", true,
                  "Rollback process of "}),
    [](const testing::TestParamInfo<StartCase>& info) { return std::string(info.param.name); });

// An -init that fails starts no daemon: the write daemon makes its before-image file.
TEST_F(SvcStartStopTest, FailedInitStartsNoDaemon) {
  svc_replace_program("kovra", "[ \"$1\" = -init ] && exit 1\nexec \"$REAL\" \"$@\"");
  EXPECT_EQ(svc_command({"/start"}).exit.code, 1);
  EXPECT_FALSE(std::filesystem::exists(svc_home() + "kovra.bij"));
}

class SvcSignalTest : public SvcTest, public testing::WithParamInterface<int> {};

TEST_P(SvcSignalTest, ForegroundServiceStopsOnTheSignal) {
  const pid_t service = start_program(svc_home() + "kvrsvc");
  ASSERT_GT(service, 0);
  ASSERT_TRUE(eventually([] { return svc_status().state == ServiceState::running; })) << log_text();
  EXPECT_EQ(svc_status().pid, service);
  EXPECT_EQ(engine_output("W \"up\""), "up");
  kill(service, GetParam());
  const ChildExit exit = platform_wait_child(service, -1);
  EXPECT_TRUE(exit.success()) << "exited " << exit.exited << " code " << exit.code;
  EXPECT_NE(log_text().find(server_line("stopped OK.")), std::string::npos) << log_text();
  EXPECT_EQ(svc_describe(svc_instance_processes()), "");
  EXPECT_EQ(svc_shm_objects(), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(Signals, SvcSignalTest, testing::Values(SIGTERM, SIGINT));

TEST_F(SvcStartStopTest, UnknownSwitchPrintsUsageAndDoesNothing) {
  for (const std::vector<std::string>& args : {std::vector<std::string>{"/bogus"}, {"/install", "/bogus"}, {"/start", "-x"}}) {
    const SvcRun r = svc_command(args);
    EXPECT_EQ(r.exit.code, 2) << r.out;
    EXPECT_NE(r.out.find("Unknown switch " + args.back() + "\n"), std::string::npos) << r.out;
    for (const char* line : {"Kovra service options are:\n", "   /install    - install service\n",
                             "   /uninstall  - uninstall service\n", "   /silent     - silent install or uninstall\n"})
      EXPECT_NE(r.out.find(line), std::string::npos) << line << " in\n" << r.out;
  }
  const std::string units = svc_home() + "units";
  EXPECT_TRUE(!std::filesystem::exists(units) || std::filesystem::is_empty(units));
  EXPECT_EQ(svc_status().state, ServiceState::stopped);
}

// The service starts its engines in the installation folder: a relative path that the
// start-up script opens names a file there, whatever folder the service was started in.
TEST_F(SvcStartStopTest, StartUpScriptRunsInTheInstallationFolder) {
  ASSERT_NE(std::filesystem::current_path().string() + "/", svc_home());
  std::filesystem::remove(svc_home() + "rel.txt");
  svc_write_config("AutoStartScript=start.m\r\n");
  write_home_file("start.m", "S f=\"|FILE|rel.txt\" O f:\"W\" U f W \"made\" C f\n");
  start();
  EXPECT_TRUE(eventually([] {
    return std::filesystem::exists(svc_home() + "rel.txt") && read_file(svc_home() + "rel.txt") == "made";
  })) << log_text();
  stop();
  EXPECT_FALSE(std::filesystem::exists("rel.txt")) << "made in the folder the test runs in";
}

}  // namespace

}  // namespace kovra::test
