// The console device made in this process with its standard output on a pseudo-terminal:
// the title it gives the terminal, the screen size it reports, and the process-wide
// Ctrl-C switch its USE sets.
#include <gtest/gtest.h>

#include <unistd.h>

#include <string>

#include "engine/devices/rt_dev_con.h"
#include "platform/signals.h"
#include "tests/platform/terminal_fixture.h"
#include "tests/runtime/variables_fixture.h"

namespace kovra {
namespace {

using ConsoleDeviceTest = test::VariablesTest;

TEST_F(ConsoleDeviceTest, TitleAndScreenSizeComeFromTheTerminal) {
  std::string shown, on_console, resized, no_size, other_current;
  {
    // Results are copied into strings inside this block and compared after it, so a failed
    // expectation does not print its message into the pseudo-terminal.
    test::StdoutOnTerminal terminal(100, 30);
    DeviceRecord* con = rt_dev_con_open_principal(4, 64, "");
    shown = terminal.shown();
    on_console = rt_dev_con_buffer_size();
    terminal.resize(120, 40);
    resized = rt_dev_con_buffer_size();
    terminal.resize(0, 0);
    no_size = rt_dev_con_buffer_size();
    // The terminal is still there, but a device other than the console is now current, and that
    // alone makes the size the empty string instead of the 80,25 just given for a 0 by 0 window.
    rt_dev_set_current(&device.record);
    other_current = rt_dev_con_buffer_size();
    rt_dev_free(con);
    device.make_principal();
  }
  EXPECT_EQ(shown, "\x1b[22;0t\x1b]0;Kovra : " + test::test_installation().instance + " job " +
                       std::to_string(getpid()) + "\a");
  EXPECT_EQ(on_console, "100,30");
  EXPECT_EQ(resized, "120,40") << "read when asked, not kept from the start";
  EXPECT_EQ(no_size, "80,25");
  EXPECT_EQ(other_current, "") << "only for the console as the current device";
}

TEST_F(ConsoleDeviceTest, UseSetsTheProcessWideCtrlCSwitch) {
  test::Outcome off, on;
  // Each flag starts as the opposite of what is expected, so neither expectation can pass on its
  // initial value.
  bool off_seen = true, on_seen = false;
  {
    test::StdoutOnTerminal terminal(80, 25);
    DeviceRecord* con = rt_dev_con_open_principal(4, 64, "");
    // Off comes before on, so whatever state the switch was in, the second USE has to change it.
    // The value arrives once as a number and once as a string.
    off = run("U 0:(/CTRLC=0)");
    off_seen = platform_signals_ctrl_c();
    on = run("U 0:(/CTRLC=\"1\")");
    on_seen = platform_signals_ctrl_c();
    rt_dev_free(con);
    device.make_principal();
  }
  EXPECT_EQ(off.error, "");
  EXPECT_FALSE(off_seen);
  EXPECT_EQ(on.error, "");
  EXPECT_TRUE(on_seen);
}

}  // namespace
}  // namespace kovra
