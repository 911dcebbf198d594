/*
 * Installs two callbacks, raises signals in the test process itself and counts which callback each
 * one reaches while the Ctrl-C switch is turned on and off.
 */
#include "platform/signals.h"

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>

namespace kovra {
namespace {

// The callbacks take no arguments, so they report through these globals, atomic because they are
// changed during signal handling.
std::atomic<int> g_interrupts{0};
std::atomic<int> g_terminates{0};

void count_interrupt() { ++g_interrupts; }
void count_terminate() { ++g_terminates; }

TEST(Signals, CtrlCSwitchSilencesSigintOnly) {
  ASSERT_TRUE(platform_signals_install(count_interrupt, count_terminate));
  EXPECT_TRUE(platform_signals_ctrl_c()) << "on at the start";
  const struct {
    bool ctrl_c;
    int signal;
    int interrupts;  // counted by the call
    int terminates;
  } cases[] = {
      {true, SIGINT, 1, 0},
      {true, SIGQUIT, 1, 0},
      {false, SIGINT, 0, 0},   // Ctrl-C switched off
      {false, SIGQUIT, 1, 0},  // Ctrl-Break still interrupts
      {false, SIGTERM, 0, 1},
      {false, SIGHUP, 0, 1},
      {true, SIGINT, 1, 0},    // and on again
  };
  for (const auto& c : cases) {
    platform_signals_set_ctrl_c(c.ctrl_c);
    EXPECT_EQ(platform_signals_ctrl_c(), c.ctrl_c);
    // The counters keep growing from row to row, so each row compares differences: the second
    // starts at one interrupt, ends at two and counts one.
    const int interrupts = g_interrupts.load();
    const int terminates = g_terminates.load();
    ASSERT_EQ(raise(c.signal), 0);  // handled before raise returns
    EXPECT_EQ(g_interrupts.load() - interrupts, c.interrupts) << "signal " << c.signal << " ctrl-c " << c.ctrl_c;
    EXPECT_EQ(g_terminates.load() - terminates, c.terminates) << "signal " << c.signal;
  }
}

}  // namespace
}  // namespace kovra
