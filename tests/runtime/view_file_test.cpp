// $VIEW's FILE area in the process: the "day,seconds" form of file times and the
// splitting of a command line, and the trees' walks over links and wildcards.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "engine/functions/rt_func_view_file.h"
#include "platform/file_trees.h"
#include "tests/support/test_installation.h"

namespace kovra {
namespace {

namespace fs = std::filesystem;

TEST(ViewFileTimes, DaysAndSecondsInSixtyFourBitsWithFloorDivision) {
  const struct {
    int64_t seconds, west;
    const char* shown;
  } cases[] = {
      {0, 0, "47117,0"},
      {86399, 0, "47117,86399"},
      {-1, 0, "47116,86399"},
      {-86400, 0, "47116,0"},
      {-86401, 0, "47115,86399"},
      {1720000000, -3600, "67024,38800"},  // an hour east of universal time
      {1720000000, 18000, "67024,17200"},  // five hours west
      {2147483648, 0, "71972,11648"},      // one past the 32-bit range
      {2208988800, 0, "72684,0"},
      {-4070908800, 0, "0,0"},  // 1840-12-31
  };
  for (const auto& c : cases)
    EXPECT_EQ(rt_func_view_file_horolog(c.seconds, c.west), c.shown) << c.seconds << " " << c.west;
}

TEST(ViewFileCommandLine, SplitAsWindowsProgramsSplitTheirs) {
  using Words = std::vector<std::string>;
  const struct {
    const char* line;
    Words words;
  } cases[] = {
      {"", {}},
      {" \t ", {}},
      {"prog", {"prog"}},
      {"  prog  a\tb  ", {"prog", "a", "b"}},
      {R"(sh -c "exit 7")", {"sh", "-c", "exit 7"}},
      {R"(a"b c"d e)", {"ab cd", "e"}},
      {R"(a "" b)", {"a", "", "b"}},
      {R"(a\"b)", {"a\"b"}},            // an odd run of backslashes: a literal quote
      {R"(a\\"b c")", {"a\\b c"}},      // an even run: half of them, and the quote groups
      {R"(a\\\"b)", {"a\\\"b"}},
      {R"(c:\dir\file d\\)", {"c:\\dir\\file", "d\\\\"}},  // backslashes before no quote stay
      {R"("a ""b"" c")", {"a \"b\" c"}},  // two quotes inside a group: one literal quote
      {R"("open end)", {"open end"}},
  };
  for (const auto& c : cases) EXPECT_EQ(rt_func_view_file_split_command(c.line), c.words) << c.line;
}

struct FileTreeTest : testing::Test {
  void SetUp() override {
    fs::remove_all(dir);
    fs::create_directories(dir);
  }
  void TearDown() override { fs::remove_all(dir); }
  void put(const std::string& name, const std::string& bytes) { std::ofstream(dir + name) << bytes; }
  const std::string dir = test::test_installation().home + "trees/";
};

TEST_F(FileTreeTest, WildcardsMatchOnlyInTheLastPartAndOnlyStarAndQuestionMark) {
  fs::create_directories(dir + "a*b");
  for (const char* name : {"x.txt", ".y.txt", "z.log", "[q].txt"}) put(std::string("a*b/") + name, "");
  const std::string base = dir + "a*b/";
  EXPECT_EQ(platform_tree_sources(base + "*.txt"),
            (std::vector<std::string>{base + ".y.txt", base + "[q].txt", base + "x.txt"}));
  EXPECT_EQ(platform_tree_sources(base + "[q].*"), (std::vector<std::string>{base + "[q].txt"}));
  EXPECT_EQ(platform_tree_sources(base + "?.log"), (std::vector<std::string>{base + "z.log"}));
  EXPECT_EQ(platform_tree_sources(base + "*.none"), (std::vector<std::string>{}));
  EXPECT_EQ(platform_tree_sources(base + "z.log"), (std::vector<std::string>{base + "z.log"}));
  EXPECT_EQ(platform_tree_sources(dir + "missing/*"), (std::vector<std::string>{}));
}

TEST_F(FileTreeTest, CopiesOverwriteFilesButNeverWriteThroughALink) {
  fs::create_directories(dir + "src");
  put("src/f", "new");
  put("outside", "keep");
  fs::create_directories(dir + "dst/src");
  fs::create_symlink(dir + "outside", dir + "dst/src/f");  // where the copy of f goes
  EXPECT_TRUE(platform_tree_copy(dir + "src", dir + "dst"));
  EXPECT_FALSE(fs::is_symlink(dir + "dst/src/f"));
  EXPECT_EQ(test::read_file(dir + "dst/src/f"), "new");
  EXPECT_EQ(test::read_file(dir + "outside"), "keep");
  // A move never replaces what is there.
  EXPECT_FALSE(platform_tree_move(dir + "src", dir + "dst"));
  EXPECT_TRUE(fs::exists(dir + "src/f"));
  // Moving a folder into itself fails and leaves it.
  EXPECT_FALSE(platform_tree_move(dir + "src", dir + "src/inner"));
  EXPECT_TRUE(fs::exists(dir + "src/f"));
}

}  // namespace
}  // namespace kovra
