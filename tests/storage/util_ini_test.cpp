/*
 * Checks the INI line reader, the text helpers, and the lookups and listings against tables of
 * inputs and expected results. The reader runs over unnamed temporary files, one call per expected
 * line, while the lookups and listings read files written into a scratch folder. Output variables
 * start with a marker such as "stale" or "kept", so a result left untouched shows.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "engine/storage/base/db_util_ini.h"
#include "tests/support/scratch_folder.h"

namespace kovra {
namespace {

using File = std::unique_ptr<std::FILE, int (*)(std::FILE*)>;

// An unnamed temporary file holding `content`, positioned at its start.
File file_with(const std::string& content) {
  // If tmpfile fails the pointer is null, fclose is not run on it, and the caller must test for
  // it.
  File file(std::tmpfile(), &std::fclose);
  if (file) {
    std::fwrite(content.data(), 1, content.size(), file.get());
    // A stream must be repositioned between writing to it and reading from it.
    std::rewind(file.get());
  }
  return file;
}

// ok and at_end are separate: a refused line gives false and false, the end of the file false and
// true.
struct LineResult {
  std::string line;
  bool ok;
  bool at_end;
};

// The calls share one stream, so an entry passes only if the calls before it consumed exactly
// their own lines. Nothing is read after the last entry.
void expect_lines(const std::string& content, const std::vector<LineResult>& expected) {
  const File file = file_with(content);
  ASSERT_TRUE(file);
  for (size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE("line " + std::to_string(i + 1));
    std::string line = "stale";
    // Starts as the opposite of the expected value, so a call that leaves it unset fails.
    bool at_end = !expected[i].at_end;
    EXPECT_EQ(util_read_line(file.get(), line, at_end), expected[i].ok);
    EXPECT_EQ(line, expected[i].line);
    EXPECT_EQ(at_end, expected[i].at_end);
  }
}

TEST(UtilReadLine, LineEndsAndEndOfFile) {
  // A last line without a newline is still a line: "last" comes back with at_end false, and the
  // next call reports the end.
  expect_lines("abc\r\nplain\n\n\r\ncr\rinside\nlast", {{"abc", true, false},
                                                       {"plain", true, false},
                                                       {"", true, false},
                                                       {"", true, false},
                                                       {"cr\rinside", true, false},
                                                       {"last", true, false},
                                                       {"", false, true},
                                                       {"", false, true}});
  expect_lines("", {{"", false, true}});
  expect_lines("only\n", {{"only", true, false}, {"", false, true}});
  // Only a CR that ends a line is dropped, not one the file ends with.
  expect_lines("end\r", {{"end\r", true, false}, {"", false, true}});
}

TEST(UtilReadLine, OverlongLineIsConsumedAndRefused) {
  const std::string max(1024, 'm');
  const std::string over = std::string(1024, 'o') + "X";
  // A line may hold 1024 characters, not counting its CR LF. With 1025 the first 1024 are kept,
  // the call returns false and the rest is skipped up to the newline, so "next" is read whole.
  expect_lines(max + "\n" + max + "\r\n" + over + "\n" + "next\n" + over + "\r\n" +
                   std::string(5000, 'z') + "\nafter\n" + over,
               {{max, true, false},
                {max, true, false},
                {std::string(1024, 'o'), false, false},
                {"next", true, false},
                {std::string(1024, 'o'), false, false},
                {std::string(1024, 'z'), false, false},
                {"after", true, false},
                {std::string(1024, 'o'), false, false},
                {"", false, true}});
}

TEST(UtilTrim, RemovesBlanksAtBothEnds) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"  a b \t", "a b"}, {"\t\tx", "x"}, {"x  ", "x"}, {" \t ", ""}, {"", ""}, {"a\r", "a\r"}};
  for (const auto& [text, expected] : cases) {
    SCOPED_TRACE(testing::PrintToString(text));
    std::string trimmed = text;
    util_trim(trimmed);
    EXPECT_EQ(trimmed, expected);
  }
}

TEST(UtilSectionName, BracketsAreRemovedInPlace) {
  // The name changes only when the brackets enclose at least one character. Blanks inside belong
  // to it: "[ Server ]" becomes " Server ".
  const std::vector<std::tuple<std::string, bool, std::string>> cases = {
      {"[Server]", true, "Server"},
      {"[ Server ]", true, " Server "},
      {"[x]", true, "x"},
      {"[]", false, "[]"},
      {"[", false, "["},
      {"[Server", false, "[Server"},
      {"Server]", false, "Server]"},
      {"Server", false, "Server"},
  };
  for (const auto& [text, is_section, expected] : cases) {
    SCOPED_TRACE(text);
    std::string name = text;
    EXPECT_EQ(util_section_name(name), is_section);
    EXPECT_EQ(name, expected);
  }
}

TEST(UtilSplitKeyValue, SplitsAtFirstEquals) {
  // Both sides come back trimmed. Without an equals sign the whole line is the key and the value
  // is emptied. Each side is cut to 1024 characters on its own.
  const std::vector<std::tuple<std::string, std::string, std::string>> cases = {
      {"Key = Value", "Key", "Value"},
      {"\tKey=\tValue with = sign ", "Key", "Value with = sign"},
      {"Key=", "Key", ""},
      {"=value", "", "value"},
      {"  lone key  ", "lone key", ""},
      {"", "", ""},
      {std::string(1100, 'k') + "=" + std::string(1100, 'v'), std::string(1024, 'k'),
       std::string(1024, 'v')},
  };
  for (const auto& [line, key, value] : cases) {
    SCOPED_TRACE(line.substr(0, 40));
    std::string got_key = "stale";
    std::string got_value = "stale";
    util_split_key_value(line, got_key, got_value);
    EXPECT_EQ(got_key, key);
    EXPECT_EQ(got_value, value);
  }
}

class UtilIniValue : public testing::Test {
 protected:
  // Must stay ahead of folder_: members are initialised in declaration order, and folder_ is read
  // from it.
  test::ScratchFolder scratch_;
  const std::string folder_ = scratch_.path();
};

TEST_F(UtilIniValue, LooksUpKeysInSections) {
  const std::string path = folder_ + "/kovra.ini";
  // The temporary stream closes at the end of this statement, before the first lookup. Binary mode
  // keeps the CR LF pairs as written.
  std::ofstream(path, std::ios::binary)
      << "Orphan=before any section\r\n"
         "; comment\r\n"
         "[Server]\r\n"
         "InstallName = First\r\n"
         "  installname=Second  \r\n"
         "Port=1972\r\n"
         "; Port=5\r\n"
         "  # Port=6\r\n"
         "\r\n"
         "[ Server ]\r\n"
         "Port=9999\r\n"
         "[Other]\r\n"
         "Port=1\r\n"
         "Empty=\r\n"
         "[SERVER]\r\n"
         "Extra = yes\r\n"
      << std::string(1030, 'L') << "\r\n"
      << "Tail=ok";

  // Names match without regard to case, and a repeated key gives its last value, here "Second".
  // The later "[SERVER]" continues "[Server]", while " Server " with its blanks is a section of
  // its own. "Tail" shows that reading goes on past the refused line of 1030 characters.
  const std::vector<std::tuple<std::string, std::string, std::string>> found = {
      {"Server", "InstallName", "Second"},
      {"server", "PORT", "1972"},
      {" Server ", "Port", "9999"},
      {"Other", "Port", "1"},
      {"Other", "Empty", ""},
      {"Server", "Extra", "yes"},
      {"Server", "Tail", "ok"},
  };
  for (const auto& [section, key, expected] : found) {
    SCOPED_TRACE(section + "/" + key);
    std::string value = "stale";
    EXPECT_TRUE(util_ini_value(path, section, key, value));
    EXPECT_EQ(value, expected);
  }

  // A key ahead of the first header is not found, even through an empty section name. Commented
  // keys and the first 1024 characters of a refused line are not keys either.
  const std::vector<std::pair<std::string, std::string>> missing = {
      {"Server", "Orphan"}, {"", "Orphan"},        {"Server", "Missing"},
      {"Absent", "Port"},   {"Server", "; Port"}, {"Server", "# Port"},
      {"Server", std::string(1024, 'L')}};
  for (const auto& [section, key] : missing) {
    SCOPED_TRACE(section + "/" + key.substr(0, 20));
    std::string value = "kept";
    EXPECT_FALSE(util_ini_value(path, section, key, value));
    EXPECT_EQ(value, "kept");
  }

  std::string value = "kept";
  EXPECT_FALSE(util_ini_value(folder_ + "/missing.ini", "Server", "Port", value));
  EXPECT_EQ(value, "kept");
}

// The listings: names in file order, the first section and the first key of a name count.
TEST_F(UtilIniValue, ListsSectionsAndKeysInFileOrder) {
  const std::string path = folder_ + "/list.ini";
  std::ofstream(path, std::ios::binary) << "Orphan=1\n"
                                           "[b]\n"
                                           "Two = 2\n"
                                           "one=1\n"
                                           "; skipped=1\n"
                                           "TWO=again\n"
                                           "[[x]]\n"
                                           "k=v\n"
                                           "[B]\n"
                                           "late=1\n"
                                        << "[" << std::string(1030, 's') << "]\n"
                                        << "[a]\r\n"
                                           "bare\r\n";
  // "[B]" repeats "[b]" and is not listed again, "[[x]]" loses one pair of brackets, and the
  // overlong header is skipped.
  EXPECT_EQ(util_ini_sections(path), (std::vector<std::string>{"b", "[x]", "a"}));
  const auto listed = [&](const std::string& section) {
    std::vector<std::string> lines;
    for (const IniEntry& e : util_ini_section_entries(path, section)) lines.push_back(e.key + "=" + e.value);
    return lines;
  };
  // "TWO=again" does not replace "Two=2", and "late" under the repeated "[B]" is left out.
  // util_ini_value does the reverse on both points.
  EXPECT_EQ(listed("B"), (std::vector<std::string>{"Two=2", "one=1"}));
  EXPECT_EQ(listed("[X]"), (std::vector<std::string>{"k=v"}));
  EXPECT_EQ(listed("a"), (std::vector<std::string>{"bare="}));
  EXPECT_TRUE(listed("x").empty());
  EXPECT_TRUE(util_ini_sections(folder_ + "/missing.ini").empty());
  EXPECT_TRUE(util_ini_section_entries(folder_ + "/missing.ini", "b").empty());
}

}  // namespace
}  // namespace kovra
