/*
 * Checks the console's terminal side in two halves. The screen tests put a pseudo-terminal or a
 * pipe in the place of standard output, because the size and title calls take no descriptor, and
 * compare results once the real output is back. The key tests need no terminal: they hand byte
 * strings to the decoder and check the key code, the normalised sequence and the number of bytes
 * taken.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <string>

#include "platform/terminal.h"
#include "tests/platform/terminal_fixture.h"

namespace kovra {
namespace {

using test::StdoutOnTerminal;

TEST(TerminalScreen, SizeIsTheTerminalsAndFollowsItsChanges) {
  struct Seen {
    bool told;
    int columns;
    int rows;
  };
  Seen first{}, resized{}, no_size{}, no_terminal{};
  {
    StdoutOnTerminal terminal(132, 43);
    first.told = platform_terminal_size(first.columns, first.rows);
    // A second size from the same terminal shows that the answer is not kept from the first call.
    terminal.resize(90, 31);
    resized.told = platform_terminal_size(resized.columns, resized.rows);
    terminal.resize(0, 0);
    no_size.told = platform_terminal_size(no_size.columns, no_size.rows);
  }
  int pipe_fds[2];
  ASSERT_EQ(pipe(pipe_fds), 0);
  const int saved = dup(STDOUT_FILENO);
  dup2(pipe_fds[1], STDOUT_FILENO);
  no_terminal.told = platform_terminal_size(no_terminal.columns, no_terminal.rows);
  // Standard output has to be back before the first check, or gtest's messages would go into the
  // pipe.
  dup2(saved, STDOUT_FILENO);
  for (const int fd : {saved, pipe_fds[0], pipe_fds[1]}) close(fd);

  EXPECT_TRUE(first.told);
  EXPECT_EQ(first.columns, 132);
  EXPECT_EQ(first.rows, 43);
  EXPECT_TRUE(resized.told);
  EXPECT_EQ(resized.columns, 90);
  EXPECT_EQ(resized.rows, 31);
  EXPECT_FALSE(no_size.told) << "a terminal of no size tells none";
  EXPECT_FALSE(no_terminal.told);
}

TEST(TerminalScreen, TitleIsSentOnceSavedAndWithoutControlBytes) {
  std::string shown;
  {
    StdoutOnTerminal terminal(80, 25);
    // Both the BEL after "a" and the ESC before "]" are dropped, while the printable "]" stays:
    // "ab]c".
    platform_terminal_set_title("Kovra : a\ab\x1b]c job 12");
    platform_terminal_set_title("second");
    shown = terminal.shown();
  }
  EXPECT_EQ(shown, "\x1b[22;0t\x1b]0;Kovra : ab]c job 12\a\x1b]0;second\a")
      << "the old title is saved once; a control byte in the title would end the sequence";
}

TEST(TerminalScreen, TitleGoesOnlyToATerminal) {
  int pipe_fds[2];
  ASSERT_EQ(pipe(pipe_fds), 0);
  const int saved = dup(STDOUT_FILENO);
  dup2(pipe_fds[1], STDOUT_FILENO);
  platform_terminal_set_title("x");
  dup2(saved, STDOUT_FILENO);
  close(saved);
  // With the last write end closed, the read below meets end of file and returns 0; left open, it
  // would block on the empty pipe.
  close(pipe_fds[1]);
  char byte = 0;
  EXPECT_EQ(read(pipe_fds[0], &byte, 1), 0) << "nothing written to a pipe";
  close(pipe_fds[0]);
}

TEST(TerminalKeys, SequencesOfCommonTerminalsDecodeToOneForm) {
  const struct {
    std::string bytes;
    int code;
    // Empty for a plain key. A modifier adds a letter: "\x1b[1;5C" gives "\x1b[C" and "c" for
    // Ctrl.
    std::string sequence;
    std::size_t taken;
  } cases[] = {
      {"a", 'a', "", 1},
      {"\r", 13, "", 1},
      {"\x7f", 8, "", 1},  // the Backspace key
      {std::string(1, '\0'), 0, "", 1},
      {"\x1b[A", 27, "\x1b[A", 3},
      {"\x1bOD", 27, "\x1b[D", 3},  // application cursor mode
      {"\x1b[Hx", 27, "\x1b[1~", 3},
      {"\x1bOF", 27, "\x1b[4~", 3},
      {"\x1b[7~", 27, "\x1b[1~", 4},
      {"\x1b[3~", 27, "\x1b[3~", 4},
      {"\x1b[6~", 27, "\x1b[6~", 4},
      {"\x1bOP", 27, "\x1bOP", 3},
      {"\x1b[15~", 27, "\x1bOT", 5},
      {"\x1b[24~", 27, "\x1bOO", 5},
      {"\x1b[1;2A", 27, "\x1b[As", 6},
      {"\x1b[1;5C", 27, "\x1b[Cc", 6},
      {"\x1b[1;3D", 27, "\x1b[Da", 6},
      {"\x1b[1;7D", 27, "\x1b[Da", 6},  // Alt wins over Ctrl
      {"\x1b[3;5~", 27, "\x1b[3~c", 6},
      {"\x1b[99~", 27, "\x1b[99~", 5},  // unknown: kept as sent
      {"\x1b[99999999999999~", 27, "\x1b[99999999999999~", 17},
      {"\x1bx", 27, "", 1},             // Alt-x: the Escape key, then x
  };
  for (const auto& c : cases) {
    TerminalKey key;
    // True means more bytes may follow. The messages leave out the first byte, so an entry must
    // not be empty: substr(1) would throw.
    EXPECT_EQ(platform_terminal_decode(c.bytes, true, key), c.taken) << c.bytes.substr(1);
    EXPECT_EQ(key.code, c.code) << c.bytes.substr(1);
    EXPECT_EQ(key.sequence, c.sequence) << c.bytes.substr(1);
  }
}

TEST(TerminalKeys, ALoneEscapeWaitsForMoreThenStandsAlone) {
  for (const std::string bytes : {"\x1b", "\x1b[", "\x1b[1;"}) {
    TerminalKey key;
    EXPECT_EQ(platform_terminal_decode(bytes, true, key), 0u) << "incomplete: " << bytes.substr(1);
    // Once nothing more is coming, only the Escape is taken; for "\x1b[1;" the other three bytes
    // stay for later calls.
    EXPECT_EQ(platform_terminal_decode(bytes, false, key), 1u) << bytes.substr(1);
    EXPECT_EQ(key.code, 27);
    EXPECT_EQ(key.sequence, "");
  }
  TerminalKey key;
  EXPECT_EQ(platform_terminal_decode("", false, key), 0u);
}

}  // namespace
}  // namespace kovra
