#include <gtest/gtest.h>

#include <string>

#include "platform/terminal.h"

namespace kovra {
namespace {

TEST(TerminalKeys, SequencesOfCommonTerminalsDecodeToOneForm) {
  const struct {
    std::string bytes;
    int code;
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
    EXPECT_EQ(platform_terminal_decode(c.bytes, true, key), c.taken) << c.bytes.substr(1);
    EXPECT_EQ(key.code, c.code) << c.bytes.substr(1);
    EXPECT_EQ(key.sequence, c.sequence) << c.bytes.substr(1);
  }
}

TEST(TerminalKeys, ALoneEscapeWaitsForMoreThenStandsAlone) {
  for (const std::string bytes : {"\x1b", "\x1b[", "\x1b[1;"}) {
    TerminalKey key;
    EXPECT_EQ(platform_terminal_decode(bytes, true, key), 0u) << "incomplete: " << bytes.substr(1);
    EXPECT_EQ(platform_terminal_decode(bytes, false, key), 1u) << bytes.substr(1);
    EXPECT_EQ(key.code, 27);
    EXPECT_EQ(key.sequence, "");
  }
  TerminalKey key;
  EXPECT_EQ(platform_terminal_decode("", false, key), 0u);
}

}  // namespace
}  // namespace kovra
