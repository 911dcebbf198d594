/*
 * Runs the engine as a session on a terminal and compares what it shows, down to control sequences
 * and line ends. Input is written only after read_until has seen the prompt, so echo and output
 * come in a fixed order. A session ends by H, by a hang-up or through its login line, and then its
 * exit status is checked. Login tests write kovra.ini first, because the engine they start
 * afterwards has to find the line there.
 */
#include <gtest/gtest.h>

#include <string>

#include "tests/engine/engine_fixture.h"

namespace kovra::test {
namespace {

// What a session on a terminal shows around its own output: the terminal's title saved
// and set at the start, the saved one given back at the end.
std::string title_set(pid_t pid) {
  // CSI 22;0t pushes the current title on the terminal's own stack, and OSC 0 up to the BEL sets
  // the new one; kTitleBack pops the stack.
  return "\x1b[22;0t\x1b]0;Kovra : " + test_installation().instance + " job " + std::to_string(pid) + "\a";
}
constexpr char kTitleBack[] = "\x1b[23;0t";

// A session on a terminal: the console with the prompt, the CON login line.
struct TerminalTest : EngineTest {
  static void set_login(const std::string& line) {
    write_home_file("kovra.ini", "[Server]\r\nInstallName=" + test_installation().instance +
                                     "\r\n[Process]\r\nNamespace=USER\r\n[Login]\r\nCON=" + line + "\r\n");
  }
};

TEST_F(TerminalTest, PromptEchoesNewLinesAroundEachLine) {
  EngineProcess session({}, Stdio::terminal);
  ASSERT_TRUE(session.read_until("USER>")) << session.out;
  session.write("W 1\n");
  ASSERT_TRUE(session.read_until("1\r\nUSER>")) << session.out;
  session.write("W Z\n");
  ASSERT_TRUE(session.read_until("<UNDEFINED> *Z\r\n\r\nUSER>")) << session.out;
  session.write("H\n");
  // The pid is part of the title, so it is kept for the comparison after finish().
  const pid_t pid = session.pid();
  const EngineResult r = session.finish();
  EXPECT_TRUE(r.exit.success()) << r.exit.code;
  // After "W 1" come its echo, the output 1 and a new line before the next prompt; an error has an
  // empty line on either side.
  EXPECT_EQ(r.out, title_set(pid) + "USER>W 1\r\n1\r\nUSER>W Z\r\n\r\n<UNDEFINED> *Z\r\n\r\nUSER>H\r\n" + kTitleBack)
      << "the console echoes";
}

TEST_F(TerminalTest, EndOfTerminalInputEndsTheSession) {
  EngineProcess session({}, Stdio::terminal);
  ASSERT_TRUE(session.read_until("USER>"));
  const pid_t pid = session.pid();
  session.hang_up();
  EXPECT_TRUE(session.wait().success()) << "a prompt loop on an input that has ended";
  EXPECT_EQ(rt_job_exists(pid), 0);
}

TEST_F(TerminalTest, LoginLineRunsBeforeThePrompt) {
  set_login("  W \"hi\"  ");
  EngineProcess session({}, Stdio::terminal);
  ASSERT_TRUE(session.read_until("hiUSER>")) << session.out;
  session.write("H\n");
  EXPECT_TRUE(session.finish().exit.success());
}

TEST_F(TerminalTest, LoginLineErrorsEndTheSessionUnlessTrapped) {
  const struct {
    const char* login;
    const char* shown;  // the session's whole output
  } cases[] = {
      {"W NOPE", "\r\n<UNDEFINED> *NOPE\r\n"},
      {"W 1,", "\r\n<SYNTAX>"},
      {"H", ""},
  };
  for (const auto& c : cases) {
    set_login(c.login);
    EngineProcess session({}, Stdio::terminal);
    const pid_t pid = session.pid();
    const EngineResult r = session.finish();
    EXPECT_TRUE(r.exit.success()) << c.login;
    // rfind with position 0 tests for a prefix. For H nothing follows the title, so only the title
    // is compared here.
    EXPECT_EQ(r.out.rfind(title_set(pid) + c.shown, 0), 0u) << c.login << " gave " << r.out;
    EXPECT_TRUE(r.out.ends_with(kTitleBack)) << c.login << " gave " << r.out;
    EXPECT_EQ(r.out.find("USER>"), std::string::npos) << c.login << ": no direct mode after the login line";
  }

  // Without the C++ escapes the trap's code is S $EC="", which clears the error that W NOPE
  // raises.
  set_login("S $ET=\"S $EC=\"\"\"\"\" W NOPE");
  EngineProcess trapped({}, Stdio::terminal);
  EXPECT_TRUE(trapped.read_until("USER>")) << "a handled error lets the session go on: " << trapped.out;
  trapped.write("H\n");
  EXPECT_TRUE(trapped.finish().exit.success());
}

}  // namespace
}  // namespace kovra::test
