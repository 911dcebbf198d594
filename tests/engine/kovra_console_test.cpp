/*
 * Drives the engine's interactive console as a user at a terminal would: each test opens a
 * ConsoleSession, types raw key bytes and waits for the expected text in the output. Waiting for
 * USER> or for the echo of a command before typing on keeps keys from arriving ahead of the state
 * they are meant for. The tests cover line editing, Ctrl-C, the $X and $Y cursor model, how READ
 * ends, and hang-up.
 */
#include <gtest/gtest.h>

#include <initializer_list>
#include <string>
#include <string_view>

#include "tests/engine/console_fixture.h"
#include "tests/engine/engine_fixture.h"
#include "tests/support/process_state.h"
#include "tests/support/text.h"

namespace kovra::test {
namespace {

// Byte sequences a terminal sends for these keys. A single-character READ hands the whole sequence
// to $KEY, so kUp comes back below as 1B 5B 41.
constexpr const char* kUp = "\x1b[A";
constexpr const char* kLeft = "\x1b[D";
constexpr const char* kRight = "\x1b[C";
constexpr const char* kDelete = "\x1b[3~";

using ConsoleTest = EngineTest;

TEST_F(ConsoleTest, LinesAreEditedAndRecalled) {
  ConsoleSession session;
  ASSERT_TRUE(session.expect("USER>")) << session.out;
  session.type("W 1+1\r");
  ASSERT_TRUE(session.expect("W 1+1\r\n2\r\nUSER>")) << session.out;
  session.type(kUp);
  ASSERT_TRUE(session.expect("W 1+1")) << "Up shows the last line: " << session.out;
  // W 1+1 -> (Left Left, Backspace, 4) W 4+1 -> (Delete) W 41 -> (Right, 0) W 410
  session.type(cat({kLeft, kLeft, "\x7f", "4", kDelete, kRight, "0\r"}));
  // The line break before 410 tells the computed result from the echo of the edited line, which
  // also ends in 410.
  ASSERT_TRUE(session.expect("\r\n410\r\nUSER>")) << session.out;
  session.type("H\r");
  EXPECT_EQ(session.wait_exit(), 0) << session.out;
}

TEST_F(ConsoleTest, CtrlCStopsALoopAndReturnsToThePrompt) {
  ConsoleSession session;
  ASSERT_TRUE(session.expect("USER>")) << session.out;
  session.type("F  S x=1\r");
  ASSERT_TRUE(session.expect("F  S x=1\r\n")) << session.out;
  // CPU ticks taken before the wait are the baseline for runs_a_loop: Ctrl-C has to reach the
  // running FOR, not the line editor.
  const long ticks = stat_cpu_ticks(process_stat(session.pid()));
  ASSERT_TRUE(eventually([&] { return runs_a_loop(session.pid(), ticks); })) << session.out;
  session.type("\x03");
  ASSERT_TRUE(session.expect("<INTERRUPT>")) << session.out;
  ASSERT_TRUE(session.expect("USER>")) << session.out;
  session.type("W 7*6\r");
  // 42 does not occur in the echoed command, so finding it proves that the line was executed after
  // the interrupt.
  ASSERT_TRUE(session.expect("42")) << "the session goes on: " << session.out;
  // Inside READ Ctrl-C is the byte 3 of the key reader: INTERRUPT at once.
  session.type("R x\r");
  ASSERT_TRUE(session.expect("R x\r\n")) << session.out;
  session.type("ab\x03");
  ASSERT_TRUE(session.expect("<INTERRUPT>")) << session.out;
  ASSERT_TRUE(session.expect("USER>")) << session.out;
  session.type("H\r");
  EXPECT_EQ(session.wait_exit(), 0) << session.out;
}

TEST_F(ConsoleTest, EscapeSequencesMoveTheCursorModel) {
  ConsoleSession session;
  ASSERT_TRUE(session.expect("USER>")) << session.out;
  // The new line puts $X at 0 and the sequence ESC [10C moves it right by 10, so $X prints 10
  // instead of counting the characters written. The echo holds the text *27 and no escape byte, so
  // it cannot satisfy the match below.
  session.type("W !,*27,\"[10C\" W $X,\"|\",$Y>0 S $X=3 W $X\r");
  ASSERT_TRUE(session.expect("\x1b[10C10|1")) << session.out;
  ASSERT_TRUE(session.expect("3\r\nUSER>")) << session.out;
  const std::string letters(45, 'a');
  // With 40 columns, 45 letters leave $X at 45 - 40 = 5. The letters are still expected in one
  // unbroken run: only the model wraps, and no line break is sent.
  session.type(cat({"U 0:(40) W \"", letters, "\",$X,!\r"}));
  ASSERT_TRUE(session.expect(cat({"\r\n", letters, "5\r\n"}))) << "COLUMNS 40 wraps the model: " << session.out;
  session.type("H\r");
  EXPECT_EQ(session.wait_exit(), 0) << session.out;
}

TEST_F(ConsoleTest, ReadSetsKeyAndTestByItsEnd) {
  ConsoleSession session;
  ASSERT_TRUE(session.expect("USER>")) << session.out;
  // $KEY shown by ZZDUMP: "0000: " and its bytes in hex.
  const struct {
    const char* line;
    const char* keys;
    // Expected output after the read. A terminating key sets $KEY and leaves $TEST 1; "ef" has
    // none, so the one-second timeout gives an empty $KEY and $TEST 0, while "gh" fills the
    // two-character limit and gives an empty $KEY with $TEST 1.
    const char* shown;
  } cases[] = {
      {"R x:5 W \"|\",x,\"|\",$T ZZDUMP $K", "ab\r", "|ab|1\r\n0000: 0D "},
      {"R x:5 W \"|\",x,\"|\",$T ZZDUMP $K", "cd\x1b", "|cd|1\r\n0000: 1B "},
      {"R x:1 W \"|\",x,\"|\",$K=\"\",\"|\",$T", "ef", "|ef|1|0"},
      {"R x:0 W \"|\",x,\"|\",$K=\"\",\"|\",$T", "", "||1|0"},
      {"R x#2:5 W \"|\",x,\"|\",$K=\"\",\"|\",$T", "gh", "|gh|1|1"},
      {"R *x:5 W \"|\",x,\"|\",$T ZZDUMP $K", kUp, "|27|1\r\n0000: 1B 5B 41 "},
      {"R *x W \"|\",x ZZDUMP $K", "q", "q|113\r\n0000: 71 "},
      {"U 0:(/TERM=\"END\") X \"R x\" W \"|\",x,\"|\",$K", "abEND", "abEND\b\b\b   \b\b\b|ab|END"},
      {"R x W \"|\",x,\"|\" ZZDUMP $K", "aEND\r", "|aEND|\r\n0000: 0D "},
      {"U 0:(/DELIM=\"X\") R x:5 W \"|\",x,\"|\",$K,\"|\",$T", "a\rbX", "|a\rb|X|1"},
  };
  // All cases share one session, so their order matters: the last one leaves X as the delimiter,
  // and a case added after it could no longer end its line with a carriage return.
  for (const auto& c : cases) {
    session.type(cat({c.line, "\r"}));
    ASSERT_TRUE(session.expect(std::string(c.line).substr(0, 20))) << session.out;
    // The read has begun: the keys are not type-ahead.
    ASSERT_TRUE(eventually([&] { return waits_for_input(session.pid()); })) << c.line;
    session.type(c.keys);
    EXPECT_TRUE(session.expect(c.shown)) << c.line << ": " << session.out;
    ASSERT_TRUE(session.expect("USER>")) << session.out;
  }
  session.type("HX");  // DELIM is X now
  EXPECT_EQ(session.wait_exit(), 0) << session.out;
}

TEST_F(ConsoleTest, ClosingTheTerminalEndsTheSession) {
  ConsoleSession session;
  ASSERT_TRUE(session.expect("USER>")) << session.out;
  // Kept in a variable because the job lookup still needs it after wait_exit.
  const pid_t pid = session.pid();
  session.type("R x\r");
  ASSERT_TRUE(session.expect("R x\r\n"));
  kill(pid, SIGHUP);  // what the terminal's hang-up sends
  // Any non-negative status passes; the lookup that follows checks that the job is no longer
  // registered.
  EXPECT_GE(session.wait_exit(), 0) << "the session left through its exit path";
  EXPECT_EQ(rt_job_exists(pid), 0);
}

}  // namespace
}  // namespace kovra::test
