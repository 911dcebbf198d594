/*
 * Checks the log writer against real files in a test installation: several processes writing at
 * once, the switch to a .bak file at a size limit, failures to rename or open, and changes of the
 * log's name and limit. Tests write lines, then read the files or the captured standard error
 * back. They share the process's settings and the log folder, so those that alter a setting put it
 * back for the tests that follow.
 */
#include "engine/storage/base/db_log.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <regex>
#include <sstream>
#include <thread>

#include "engine/core/db_exception.h"
#include "engine/storage/base/db_settings.h"
#include "platform/folders.h"
#include "tests/support/probe_runner.h"
#include "tests/support/test_installation.h"

namespace kovra {
namespace {

// Matches a stamp such as Mon 5 Jan 2015 10:20:30, with a day of one or two digits.
const std::string kStamp = R"([A-Z][a-z]{2} \d{1,2} [A-Z][a-z]{2} \d{4} \d{2}:\d{2}:\d{2})";

// File names are appended directly, so the folder has to end in a separator.
std::string home() { return test::test_installation().home; }

// getline removes only the newline, so the carriage return stays on each line and the patterns
// have to expect it.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

TEST(Log, ThreeProcessesLoseAndInterleaveNothing) {
  std::filesystem::remove(home() + "kovra.log");
  std::vector<std::thread> threads;
  // Sized before the threads start, so each writes its own element and the vector never
  // reallocates under them.
  std::vector<test::ProbeResult> results(3);
  for (int p = 0; p < 3; ++p)
    threads.emplace_back([&, p] { results[p] = test::run_probe({"log", "200", "writer" + std::to_string(p)}); });
  for (auto& t : threads) t.join();
  for (const auto& r : results) ASSERT_TRUE(r.exit.success()) << r.err;

  const std::regex line(kStamp + R"(: (writer\d) line (\d+)\r)");
  std::map<std::string, int> next;
  for (const std::string& text : lines_of(test::read_file(home() + "kovra.log"))) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(text, m, line)) << "damaged line: " << text;
    // The counter starts at 0 for a new writer, so a lost, repeated or reordered line breaks the
    // match. Lines of different writers may alternate freely.
    EXPECT_EQ(std::stoi(m[2]), next[m[1]]++) << "each writer's lines arrive in order";
  }
  for (int p = 0; p < 3; ++p) EXPECT_EQ(next["writer" + std::to_string(p)], 200);
}

TEST(Log, FullLogMovesToBakAndRestartsWithTheSwitchLine) {
  // Assigned directly because log_set_file_chunk ignores values up to 1024.
  settings_local().log_file_chunk = 1000;
  const std::string log = home() + "kovra.log";
  for (int i = 0; i < 30; ++i) log_write_line("filler %02d", i);
  // Read after the writes, so this is the new log begun by the switch. At some 37 bytes a line, 30
  // lines pass 1000 bytes only near the end.
  const std::string before = test::read_file(log);
  ASSERT_LT(before.size(), 1100u) << "switched once the log passed 1000 bytes";

  const std::string bak = test::read_file(log + ".bak");
  ASSERT_GT(bak.size(), 1000u);
  EXPECT_NE(bak.find("filler 00"), std::string::npos);
  const std::vector<std::string> fresh = lines_of(before);
  // The switch line alone is not enough: the line after it shows that logging went on.
  ASSERT_GE(fresh.size(), 2u);
  EXPECT_TRUE(std::regex_match(fresh[0], std::regex(kStamp + ": Logging file has been switched. The previous "
                                                             "kovra.log file has been renamed to kovra.log.bak \r")))
      << fresh[0];
  // Nothing lost: every filler line is in one of the two files.
  for (int i = 0; i < 30; ++i) {
    char text[24];
    std::snprintf(text, sizeof text, "filler %02d", i);
    EXPECT_TRUE(bak.find(text) != std::string::npos || before.find(text) != std::string::npos) << text;
  }
  std::filesystem::remove(log);
  std::filesystem::remove(log + ".bak");
  settings_local().log_file_chunk = 100000;
}

TEST(Log, FailedSwitchKeepsTheLogAndTellsOnce) {
  settings_local().log_file_chunk = 1000;
  const std::string log = home() + "kovra.log";
  // A folder with content where the .bak file should go: the rename cannot replace it.
  std::filesystem::create_directories(log + ".bak/blocker");
  testing::internal::CaptureStderr();
  // Sixty lines come to roughly 2000 bytes, so many writes happen after the limit is passed while
  // the rename still cannot succeed.
  for (int i = 0; i < 60; ++i) log_write_line("kept %02d", i);
  const std::string err = testing::internal::GetCapturedStderr();
  const std::string text = test::read_file(log);
  for (int i = 0; i < 60; ++i) {
    char line[24];
    std::snprintf(line, sizeof line, "kept %02d", i);
    EXPECT_NE(text.find(line), std::string::npos) << line << " was lost";
  }
  // First and last position agree when the message occurs once, but also when it is absent, which
  // is why the next check is needed.
  EXPECT_EQ(err.find("Error 5. Failed to rename file kovra.log to file kovra.log.bak."),
            err.rfind("Error 5. Failed to rename file kovra.log to file kovra.log.bak."));
  EXPECT_NE(err.find("Error 5."), std::string::npos);
  // The blocking folder has content, so a plain remove would fail.
  std::filesystem::remove_all(log + ".bak");
  std::filesystem::remove(log);
  settings_local().log_file_chunk = 100000;
}

TEST(Log, UnopenableLogThrowsMessageThreeOnStandardError) {
  const std::string saved = settings_local().log_path;
  settings_local().log_path = home() + "no-such-folder/kovra.log";
  std::filesystem::create_directories(home() + "no-such-folder");  // room for the lock file only
  std::filesystem::create_directories(home() + "no-such-folder/kovra.log");  // a folder cannot be appended to
  testing::internal::CaptureStderr();
  try {
    log_write_line("never written");
    // Reached only if the write returned normally.
    ADD_FAILURE() << "no exception";
  } catch (const exception& e) {
    EXPECT_STREQ(e.what(), "Failed to open file kovra.log to write");
  }
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(std::regex_search(err, std::regex(kStamp + ": Error 3. Failed to open file kovra.log to write\r\n")))
      << err;
  // Restored before the next write, which shows that the failure left the logger usable.
  settings_local().log_path = saved;
  log_write_line("the log works again");
  EXPECT_NE(test::read_file(saved).find("the log works again"), std::string::npos);
}

TEST(Log, SetFileNameMovesTheLogOrRefusesWithoutCutting) {
  const std::string saved = settings_local().log_path;
  EXPECT_TRUE(log_set_file_name(home() + "moved.log"));
  log_write_line("in the moved log");
  EXPECT_NE(test::read_file(home() + "moved.log").find("in the moved log"), std::string::npos);
  // A relative name lands in the installation folder, whatever the current folder.
  EXPECT_TRUE(log_set_file_name("sub/../relative.log"));
  EXPECT_EQ(settings_log_path(), platform_install_folder() + "relative.log");
  // A refused name must leave the earlier path in force, not a shortened one. The second case is
  // 255 bytes long as given, although it resolves to /y. The NUL case passes its length, since the
  // string would otherwise end at the NUL.
  const struct {
    std::string path;
    const char* why;
  } refused[] = {
      {std::string(251, 'x'), "longer than 250 bytes"},
      {"/" + std::string(249, 'x') + "/../y", "resolves shorter, but was given longer"},
      {std::string(240, 'x'), "made absolute it passes 250 bytes"},
      {std::string("a\0b.log", 7), "holds a NUL byte"},
      {"", "empty"},
  };
  for (const auto& c : refused) {
    EXPECT_FALSE(log_set_file_name(c.path)) << c.why;
    EXPECT_EQ(settings_log_path(), platform_install_folder() + "relative.log") << c.why;
  }
  // Folder and name together make exactly 250 bytes, the longest path accepted.
  EXPECT_TRUE(log_set_file_name(std::string(250 - platform_install_folder().size(), 'y')));
  EXPECT_EQ(settings_log_path().size(), 250u) << "250 bytes are kept whole";
  settings_local().log_path = saved;
}

TEST(Log, FileChunkChangesOnlyAbove1024) {
  const uint32_t saved = settings_log_file_chunk();
  // Includes the limit itself: 1024 is refused, and 1025 below is the first value accepted.
  for (const uint32_t refused : {0u, 1000u, 1024u}) {
    log_set_file_chunk(refused);
    EXPECT_EQ(settings_log_file_chunk(), saved) << refused;
  }
  log_set_file_chunk(1025);
  EXPECT_EQ(settings_log_file_chunk(), 1025u);
  settings_local().log_file_chunk = saved;
}

}  // namespace
}  // namespace kovra
