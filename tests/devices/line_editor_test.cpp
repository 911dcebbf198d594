/*
 * Runs the line editor without a terminal: a scripted key source feeds it, and a one-row screen
 * model records its echo, cursor and beeps. A test fills in the edit rules, calls the read once or
 * several times, and compares the returned text and ending key with what the row shows. Reads that
 * share a recall list through their rules see the lines of earlier reads. The column where the row
 * starts has to match the start column in the rules, or the echo and the model disagree.
 */
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "engine/devices/rt_dev_con_edit.h"
#include "engine/devices/rt_dev_recall.h"
#include "platform/terminal.h"

namespace kovra {
namespace {

// Keys from what a terminal sends, decoded as the console decodes them; the end of the
// script is the deadline.
class ScriptKeys : public EditKeySource {
 public:
  // Keeps a view and copies nothing, so the bytes must outlive the reads. Built from a plain C
  // string it stops at the first NUL; input that holds a NUL needs an explicit length.
  explicit ScriptKeys(std::string_view bytes) : bytes_(bytes) {}
  bool next_key(EditKey& key) override {
    TerminalKey decoded;
    const std::size_t taken = platform_terminal_decode(bytes_, false, decoded);
    // Nothing left to decode counts as the deadline, so a script without an ending key finishes
    // the read instead of blocking.
    if (taken == 0) return false;
    bytes_.remove_prefix(taken);
    key.code = decoded.code;
    key.sequence = decoded.sequence;
    return true;
  }

 private:
  std::string_view bytes_;
};

// One screen row: backspaces move left, other bytes are written at the cursor.
class ScreenRow : public EditSink {
 public:
  // The columns before start are filled with '>' to stand for a prompt, so echo that strays into
  // them shows up in the comparison.
  explicit ScreenRow(int start) : cursor(start), row(std::size_t(start), '>') {}
  void put(std::string_view bytes) override {
    for (const char c : bytes) {
      if (c == '\b') {
        // A fatal assertion returns from the function, which is why put has to be void; the cursor
        // never goes below column 0.
        ASSERT_GT(cursor, 0) << "the echo backs out of the row";
        --cursor;
        continue;
      }
      // The row grows when a byte is written, not when the cursor moves, so its size is the
      // rightmost column written plus one. Erased characters stay in it as blanks.
      if (std::size_t(cursor) >= row.size()) row.resize(std::size_t(cursor) + 1, ' ');
      row[std::size_t(cursor++)] = c;
    }
  }
  void beep() override { ++beeps; }
  int cursor;
  std::string row;
  int beeps = 0;
};

struct EditCase {
  const char* name;
  const char* keys;
  std::string text;
  std::string key;     // $KEY
  std::string screen;  // the row after the read, the prompt shown as '>'
  int cursor;          // screen column after the read
};

// Wherever editing left the cursor, the read ends with it behind the last character. In "left then
// insert" X goes in at index 1 of "abc", yet the cursor finishes at 2 + 4 = 6. In the backspace
// case two characters go and Z comes in, so the row keeps one blank where c stood.
TEST(LineEditor, KeysEditTheLineAndTheScreenShowsIt) {
  const EditCase cases[] = {
      {"plain line ends on CR", "W 1+1\r", "W 1+1", "\r", ">>W 1+1", 7},
      {"LF and ESC end it too", "ab\n", "ab", "\n", ">>ab", 4},
      {"a lone ESC ends it", "ab\x1b", "ab", "\x1b", ">>ab", 4},
      {"left then insert", "abc\x1b[D\x1b[DX\r", "aXbc", "\r", ">>aXbc", 6},
      {"backspace, 127 as the Backspace key", "abc\x7f\x08Z\r", "aZ", "\r", ">>aZ ", 4},
      {"delete under the cursor", "abc\x1b[D\x1b[D\x1b[3~\r", "ac", "\r", ">>ac ", 4},
      {"home, end and right", "bc\x1b[Ha\x1b[4~d\x1b[C\r", "abcd", "\r", ">>abcd", 6},
      {"xterm home and end", "bc\x1b[Ha\x1b[Fd\r", "abcd", "\r", ">>abcd", 6},
      {"tab is ignored outside TERM", "a\tb\r", "ab", "\r", ">>ab", 4},
      {"insert and page keys are ignored", "a\x1b[2~\x1b[5~\x1bOPb\r", "ab", "\r", ">>ab", 4},
      {"modified arrows are ignored", "ab\x1b[1;5D\x1b[1;2Dc\r", "abc", "\r", ">>abc", 5},
      {"the deadline keeps the text typed", "ab", "ab", "", ">>ab", 4},
  };
  for (const EditCase& c : cases) {
    ScriptKeys keys(c.keys);
    ScreenRow screen(2);
    EditRules rules;
    rules.delims = "\r\n\x1b";
    rules.start_column = 2;
    const EditResult r = rt_edit_read_line(keys, screen, rules);
    EXPECT_EQ(r.text, c.text) << c.name;
    EXPECT_EQ(r.key, c.key) << c.name;
    // An empty key means a timeout in this table because no case sets a maximum length, which also
    // ends a read with an empty key.
    EXPECT_EQ(r.timed_out, c.key.empty()) << c.name;
    EXPECT_EQ(screen.row, c.screen) << c.name;
    EXPECT_EQ(screen.cursor, c.cursor) << c.name;
  }
}

// Right at the end beeps with echo on but not with echo off, while Left at the start beeps either
// way. In the last case End has nowhere to go, the first Home moves one column and the second Home
// beeps again, which makes 2.
TEST(LineEditor, BeepsAtTheEdgesOfTheText) {
  const struct {
    const char* keys;
    bool echo;
    int beeps;
  } cases[] = {
      {"\x1b[D", true, 1},        {"\x1b[D", false, 1},  // Left at the start beeps even without echo
      {"a\x1b[C", true, 1},       {"a\x1b[C", false, 0},
      {"a\x1b[4~\x1b[1~\x1b[1~", true, 2},  // End at the end, Home at the start twice
  };
  for (const auto& c : cases) {
    ScriptKeys keys(c.keys);
    ScreenRow screen(0);
    EditRules rules;
    rules.echo = c.echo;
    rt_edit_read_line(keys, screen, rules);
    EXPECT_EQ(screen.beeps, c.beeps) << c.keys << " echo " << c.echo;
    if (!c.echo) {
      EXPECT_EQ(screen.row, "") << "nothing echoed";
    }
  }
}

TEST(LineEditor, MaximumLengthEndsTheReadWithoutRecall) {
  LineRecall recall;
  rt_recall_init(10, 80, recall);
  rt_recall_add(recall, "old");
  // Up arrives after "a" and must leave the text alone. The third character, c, ends the read, so
  // "def" is never taken from the script.
  ScriptKeys keys("a\x1b[Abcdef");
  ScreenRow screen(0);
  EditRules rules;
  rules.max_length = 3;
  rules.has_max_length = true;
  rules.recall = &recall;
  const EditResult r = rt_edit_read_line(keys, screen, rules);
  EXPECT_EQ(r.text, "abc") << "Up does nothing in READ x#n";
  EXPECT_EQ(r.key, "");
  EXPECT_FALSE(r.timed_out);
  EXPECT_EQ(rt_recall_next(recall), "old") << "READ x#n adds nothing to the recall list";
  EXPECT_EQ(recall.used, 1u);
}

TEST(LineEditor, UpAndDownBringBackEarlierLines) {
  LineRecall recall;
  rt_recall_init(10, 80, recall);
  EditRules rules;
  rules.delims = "\r";
  rules.recall = &recall;
  for (const char* line : {"W 1+1\r", "S x=12345\r"}) {
    // Keys and screen are new for each read; the recall list in the rules carries over.
    ScriptKeys keys(line);
    ScreenRow screen(0);
    rt_edit_read_line(keys, screen, rules);
  }
  // Two Lefts put the cursor before the "+", so Backspace removes the 1 in front of it and 2 takes
  // its place. The literal is split because "\x082" would be read as one hex escape.
  ScriptKeys keys("\x1b[A\x1b[A\x1b[D\x1b[D\x08" "2\r");  // back to W 1+1, edit it to W 2+1
  ScreenRow screen(0);
  const EditResult r = rt_edit_read_line(keys, screen, rules);
  EXPECT_EQ(r.text, "W 2+1");
  // "S x=12345" has nine characters and "W 2+1" five, so four blanks must follow.
  EXPECT_EQ(screen.row, "W 2+1    ") << "the longer recalled line is blanked out";
  EXPECT_EQ(recall.slots[0], "W 2+1") << "the edited line is the newest";
  EXPECT_EQ(recall.used, 3u);

  ScriptKeys down("\x1b[A\x1b[B\r");
  ScreenRow cleared(0);
  EXPECT_EQ(rt_edit_read_line(down, cleared, rules).text, "") << "Down at the newest line clears it";
}

TEST(LineEditor, TermModeEndsOnTheTermString) {
  EditRules rules;
  rules.delims = "\r\n\x1b";
  rules.term_mode = true;
  rules.term = "END";
  // The matched string is cut from the text and handed back as the key.
  ScriptKeys keys("a\rb\tcEND");
  ScreenRow screen(0);
  const EditResult r = rt_edit_read_line(keys, screen, rules);
  EXPECT_EQ(r.text, "a\rb\tc") << "DELIM and Tab are text in TERM mode";
  EXPECT_EQ(r.key, "END");
}

TEST(LineEditor, ALongLineScrollsItsWindow) {
  EditRules rules;
  rules.delims = "\r";
  rules.columns = 10;
  rules.start_column = 5;  // columns 5 to 8 show text, the cursor may stand in 9
  // Seven characters do not fit the four text columns, so the window has to scroll before Home
  // brings it back.
  ScriptKeys keys("abcdefg\x1b[1~\r");
  ScreenRow screen(5);
  const EditResult r = rt_edit_read_line(keys, screen, rules);
  EXPECT_EQ(r.text, "abcdefg");
  EXPECT_LE(screen.row.size(), 9u) << "nothing written into column COLUMNS - 1: " << screen.row;
  EXPECT_EQ(screen.row.substr(5, 4), "abcd") << "Home shows the start again";
}

TEST(LineEditor, BinaryInputTakesEveryByte) {
  EditRules rules;
  rules.delims = "\r";
  rules.zero_is_text = true;
  rules.echo = false;
  rules.max_length = 4;
  rules.has_max_length = true;
  // The length is given because the literal contains a NUL. CR is a delimiter here and 8 is
  // Backspace elsewhere, yet both arrive as text, and the maximum of 4 ends the read.
  ScriptKeys keys(std::string_view("\r\0\x08x", 4));
  ScreenRow screen(0);
  const EditResult r = rt_edit_read_line(keys, screen, rules);
  EXPECT_EQ(r.text, std::string("\r\0\x08x", 4));
  EXPECT_EQ(screen.row, "");
}

}  // namespace
}  // namespace kovra
