// USE's CTRLC on a console session in a pseudo-terminal of its own: with it off, Ctrl-C
// neither stops a running loop (the terminal's SIGINT) nor a READ (the byte 3, then
// text); Ctrl-Break (Ctrl-\, SIGQUIT) still stops the loop.
#include <gtest/gtest.h>

#include <signal.h>

#include <string>

#include "tests/engine/console_fixture.h"
#include "tests/engine/engine_fixture.h"
#include "tests/support/process_state.h"

namespace kovra::test {
namespace {

using ConsoleCtrlCTest = EngineTest;

// Types `line`, then `key` while the line's loop runs.
void key_in_loop(ConsoleSession& session, const std::string& line, const char* key) {
  session.type(line + "\r");
  ASSERT_TRUE(session.expect(line + "\r\n")) << session.out;
  const long ticks = stat_cpu_ticks(process_stat(session.pid()));
  ASSERT_TRUE(eventually([&] { return runs_a_loop(session.pid(), ticks); })) << session.out;
  session.type(key);
}

TEST_F(ConsoleCtrlCTest, SwitchedOffCtrlCIsIgnoredInLoopsAndTextInReads) {
  ConsoleSession session;
  ASSERT_TRUE(session.expect("USER>")) << session.out;

  key_in_loop(session, "U 0:(/CTRLC=0) F i=1:1:30 H .05", "\x03");
  ASSERT_TRUE(session.expect("USER>")) << session.out;
  session.type("W \"[\",i,\"]\"\r");
  ASSERT_TRUE(session.expect("[30]")) << "the loop ran to its end: " << session.out;
  EXPECT_EQ(session.out.find("INTERRUPT"), std::string::npos) << session.out;

  session.type("R x ZZDUMP x\r");
  ASSERT_TRUE(session.expect("R x ZZDUMP x\r\n")) << session.out;
  ASSERT_TRUE(eventually([&] { return waits_for_input(session.pid()); })) << "the READ waits";
  session.type("a\x03" "b\r");
  ASSERT_TRUE(session.expect("0000: 61 03 62 ")) << "Ctrl-C is a character of the line: " << session.out;

  key_in_loop(session, "F  H .05", "\x1c");
  ASSERT_TRUE(session.expect("<INTERRUPT>")) << "Ctrl-Break interrupts whatever CTRLC says: " << session.out;

  key_in_loop(session, "U 0:(/CTRLC=1) F  H .05", "\x03");
  ASSERT_TRUE(session.expect("<INTERRUPT>")) << session.out;
  ASSERT_TRUE(session.expect("USER>")) << session.out;
  session.type("H\r");
  EXPECT_EQ(session.wait_exit(), 0) << session.out;
}

// Every pass of the loop compiles a line of forty nested indirections. Ctrl-C and the
// terminal's hang-up reach it: were each level's text compiled again for each way it
// might be read, the first compile would never end and neither would be acted on.
TEST_F(ConsoleCtrlCTest, CtrlCAndHangUpStopACompileHeavyLoop) {
  ConsoleSession session;
  ASSERT_TRUE(session.expect("USER>")) << session.out;
  const std::string loop = "S X=\"X\",L=\"X\" X \"F I=1:1:40 S L=\"\"@(\"\"_L_\"\")\"\"\" F  X \"S Y=\"_L";
  key_in_loop(session, loop, "\x03");
  ASSERT_TRUE(session.expect("<INTERRUPT>")) << session.out;
  ASSERT_TRUE(session.expect("USER>")) << session.out;

  session.type(loop + "\r");
  ASSERT_TRUE(session.expect(loop + "\r\n")) << session.out;
  const pid_t pid = session.pid();
  ::kill(pid, SIGHUP);
  EXPECT_GE(session.wait_exit(), 0) << "the session left through its exit path: " << session.out;
  EXPECT_EQ(rt_job_exists(pid), 0);
}

}  // namespace
}  // namespace kovra::test
