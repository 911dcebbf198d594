/*
 * Checks joining, resolving and validating paths on plain strings, with tables of inputs and
 * expected results; the tests create no files. util_full_path gets a copy of the input path and
 * puts its result in the same string.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/storage/base/db_util_path.h"

namespace kovra {
namespace {

TEST(UtilJoinPath, AddsOneSeparatorOnlyWhenNeeded) {
  // An empty folder adds nothing, so the name stays relative, while an empty name still gets its
  // separator: "a" and "" give "a/".
  const std::vector<std::vector<std::string>> cases = {
      {"/a", "b", "/a/b"}, {"/a/", "b", "/a/b"}, {"/", "b", "/b"}, {"", "b", "b"}, {"a", "", "a/"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c[0] + " + " + c[1]);
    EXPECT_EQ(util_join_path(c[0], c[1]), c[2]);
  }
}

struct FullPathCase {
  std::string base;
  std::string path;
  std::string expected;
};

TEST(UtilFullPath, ResolvesAgainstBaseFolder) {
  // On "/a/b", "c/./d/../e/" drops ".", lets ".." remove "d" and loses the trailing slash, giving
  // "/a/b/c/e". At the root ".." has no effect, and an absolute path ignores the base.
  const std::vector<FullPathCase> cases = {
      {"/a/b", "../x", "/a/x"},
      {"/a/b", "/y//./z/", "/y/z"},
      {"/a/b", "x", "/a/b/x"},
      {"/a/b/", "x", "/a/b/x"},
      {"/a/b", ".", "/a/b"},
      {"/a/b", "", "/a/b"},
      {"/a/b", "c/./d/../e/", "/a/b/c/e"},
      {"/a", "../../../x", "/x"},
      {"/a/b", "/..", "/"},
      {"/a/b", "/", "/"},
      {"/a/b", "//", "/"},
      {"/a/b", "..", "/a"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.base + " + " + c.path);
    std::string path = c.path;
    EXPECT_TRUE(util_full_path(c.base, path));
    EXPECT_EQ(path, c.expected);
  }
}

TEST(UtilFullPath, LongPaths) {
  // 254 chars or more: taken as resolved and kept, even when relative.
  const std::string long_relative = std::string(254, 'r');
  std::string path = long_relative;
  EXPECT_TRUE(util_full_path("/base", path));
  EXPECT_EQ(path, long_relative);

  // A result of exactly 254 chars is accepted.
  path = std::string(253, 'r');
  EXPECT_TRUE(util_full_path("/", path));
  EXPECT_EQ(path, "/" + std::string(253, 'r'));

  // One char more is refused and the path left as it was.
  const std::string too_long = std::string(250, 'r');
  path = too_long;
  EXPECT_FALSE(util_full_path("/base", path));
  EXPECT_EQ(path, too_long);

  // The length that counts is the resolved one, not that of base plus path.
  const std::string long_base = "/" + std::string(200, 'a') + "/" + std::string(60, 'b');
  // The base alone has 262 characters; ".." removes its last folder, so the result has 203.
  path = "../x";
  EXPECT_TRUE(util_full_path(long_base, path));
  EXPECT_EQ(path, "/" + std::string(200, 'a') + "/x");
}

TEST(UtilCheckFileName, RejectsReservedAndControlCharsAndLongNames) {
  // Bytes above 0x7F pass, so UTF-8 names are accepted. The limit is 255 bytes. The last name
  // needs its explicit length, since the literal alone would end at the NUL and test just "a".
  const std::vector<std::pair<std::string, bool>> cases = {
      {"data.db", true},
      {"with space-and_dash.1", true},
      {"caf\xC3\xA9.db", true},
      {std::string(255, 'a'), true},
      {std::string(256, 'a'), false},
      {"a*b", false},
      {"a?b", false},
      {"a\"b", false},
      {"a<b", false},
      {"a>b", false},
      {"a|b", false},
      {"a\tb", false},
      {"a\x1F", false},
      {"a\x7F", false},
      {std::string("a\0b", 3), false},
  };
  for (const auto& [name, valid] : cases) {
    SCOPED_TRACE(testing::PrintToString(name));
    EXPECT_EQ(util_check_file_name(name), valid);
  }
}

}  // namespace
}  // namespace kovra
