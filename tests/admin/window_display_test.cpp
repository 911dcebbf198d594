// The window programs without a display: kovrane and kovrati say that they need one and
// end with a non-zero code (Qt would abort with a core dump), kovrati without a system
// tray says so and ends, and kovrati's /stop and /quit still work without one.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "tests/support/probe_runner.h"
#include "tests/support/scoped_environment.h"
#include "tests/support/test_installation.h"

namespace kovra::test {
namespace {

TEST(WindowPrograms, WithoutADisplayOrATrayTheyTellWhatIsMissingAndEnd) {
  const struct {
    const char* program;
    std::vector<std::string> args;
    const char* qt_platform;  // null: no display named at all
    int exit_code;
    const char* on_stderr;  // a part of standard error; "" for none
  } cases[] = {
      {KOVRA_COLLATION_EDITOR_PATH, {}, nullptr, 1,
       "kovrane needs a display for its window, and none is set (DISPLAY, WAYLAND_DISPLAY or QT_QPA_PLATFORM)."},
      {KOVRA_TRAY_PATH, {"/nowarn"}, nullptr, 1,
       "kovrati needs a display for its tray icon, and none is set (DISPLAY, WAYLAND_DISPLAY or QT_QPA_PLATFORM);"
       " \"kovrati /stop\" and \"kovrati /quit\" need none."},
      {KOVRA_TRAY_PATH, {"/quit"}, nullptr, 0, ""},
      {KOVRA_TRAY_PATH, {"/stop"}, nullptr, 0, ""},
      {KOVRA_TRAY_PATH, {"/nowarn"}, "offscreen", 1,
       "kovrati: the display has no system tray to show the icon in (Qt platform offscreen); the program ends."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.program) + " " + (c.args.empty() ? "" : c.args[0]) + " on " +
                 (c.qt_platform ? c.qt_platform : "no display"));
    // Qt keeps memory until exit: the sanitizers' leak check reads the list of Qt's own.
    const ScopedEnvironment environment(
        {{"DISPLAY", std::nullopt},
         {"WAYLAND_DISPLAY", std::nullopt},
         {"QT_QPA_PLATFORM", c.qt_platform ? std::optional<std::string>(c.qt_platform) : std::nullopt},
         {"LSAN_OPTIONS", std::string("suppressions=") + KOVRA_SOURCE_DIR + "/tests/support/qt_leaks.supp"}});
    const ProbeResult r = run_program(c.program, c.args);
    ASSERT_TRUE(r.exit.exited);
    EXPECT_FALSE(r.exit.signaled) << "ended by signal " << r.exit.code << "\n" << r.err;
    EXPECT_EQ(r.exit.code, c.exit_code) << r.err;
    if (*c.on_stderr == '\0') {
      EXPECT_EQ(r.err, "");
    } else {
      EXPECT_NE(r.err.find(c.on_stderr), std::string::npos) << r.err;
    }
  }
}

}  // namespace
}  // namespace kovra::test
