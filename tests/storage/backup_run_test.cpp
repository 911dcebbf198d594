// The backup run inside this test process, attached to a test instance with no write
// daemon: a change made between the phases, write failures at each part of the file, an
// interrupt during the full phase, and the backup marks a failed run puts back.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "engine/core/rt_error.h"
#include "engine/storage/backup/rt_backup.h"
#include "engine/storage/files/db_buf_mgr.h"
#include "engine/storage/files/db_struct.h"
#include "engine/storage/shared/db_event.h"
#include "engine/storage/shared/db_job.h"
#include "engine/storage/shared/db_wait_checks.h"
#include "platform/file_io.h"
#include "platform/folders.h"
#include "tests/engine/backup_file_reader.h"
#include "tests/engine/engine_fixture.h"
#include "tests/support/event_waits.h"
#include "tests/support/file_faults.h"
#include "tests/support/installed_source.h"

namespace kovra::test {
namespace {

struct BackupRunTest : EngineTest {
  void TearDown() override {
    interrupt_flag() = false;
    EngineTest::TearDown();
  }

  static std::string path(const std::string& name) { return test_installation().home + name; }

  // The files of the installation folder whose name begins with `prefix`.
  static std::vector<std::string> files_beginning(const std::string& prefix) {
    std::vector<std::string> names, found;
    int error = 0;
    platform_folder_files(test_installation().home, names, error);
    for (const std::string& name : names)
      if (name.rfind(prefix, 0) == 0) found.push_back(name);
    return found;
  }

  // Byte 1 of every entry of USER's first MB map, as the pool has it now.
  static std::vector<uint8_t> user_marks() {
    std::vector<uint8_t> page(kBlockSize);
    {
      const CacheSection section(0);
      db_buf_peek_block(0, 0, page.data());
    }
    std::vector<uint8_t> marks;
    for (size_t j = 0; j < kBlocksPerMb; ++j) marks.push_back(db_map_entry(page.data(), j)[1]);
    return marks;
  }
  static void mark_all_user_blocks() {
    const CacheSection section(1);
    BlockRef map{0, 0, nullptr};
    BlockRefGuard guard(map);
    db_buf_ref_fetch(map);
    for (size_t j = 0; j < kBlocksPerMb; ++j) db_map_entry(map.page, j)[1] = kBackupMark;
    guard.release(release_changed);
  }
  // The USER blocks a file holds.
  static std::set<int64_t> user_blocks(const std::string& file) {
    const BackupImage image = read_backup(read_bytes(path(file)));
    EXPECT_TRUE(image.readable && image.terminated) << file;
    std::set<int64_t> blocks;
    for (const BackupBlock& b : image.blocks)
      if (b.database == 0) blocks.insert(b.block);
    return blocks;
  }
};

bool truncation_asked() { return test::event_wait_single(ev_jd_truncate, ev_jd_truncate) == ev_jd_truncate; }

TEST_F(BackupRunTest, AChangeBetweenThePhasesIsInTheFile) {
  const InstalledSource<BackupPhaseStep> step(
      rt_backup_phase_step(), {[] { EXPECT_EQ(x_output("S ^z=\"made between the phases\""), ""); }});
  ASSERT_EQ(rt_backup_run("F", path("between.bak"), "USER", nullptr), "");
  const BackupImage image = read_backup(read_bytes(path("between.bak")));
  ASSERT_TRUE(image.readable);
  const std::string text = "made between the phases";
  bool found = false;
  for (const BackupBlock& b : image.blocks)
    found = found || std::search(b.page.begin(), b.page.end(), text.begin(), text.end()) != b.page.end();
  EXPECT_TRUE(found) << "the finish phase copies the changed page the write daemon has not taken";
}

TEST_F(BackupRunTest, AFailedWriteLeavesTheOldFileAndAsksNoTruncation) {
  EXPECT_EQ(x_output("F i=1:1:300 S ^w(i)=$J(i,20)"), "");
  // Twice: from the second run on, the pages copied are the same and so is the size.
  ASSERT_EQ(rt_backup_run("", path("w.bak"), "USER", nullptr), "");
  ASSERT_EQ(rt_backup_run("T", path("w.bak"), "USER", nullptr), "");
  EXPECT_TRUE(truncation_asked()) << "a successful run asks for it";
  const std::vector<uint8_t> old = read_bytes(path("w.bak"));
  ASSERT_GT(old.size(), 300u);
  struct Case {
    const char* part;
    int64_t fail_after;
  };
  const Case cases[] = {
      {"header", 10},
      {"database list", 188 + 5},
      {"block records", 188 + 38 + 40},
      {"sizes", int64_t(old.size()) - 4 - 8 + 3},
      {"checksum", int64_t(old.size()) - 2},
  };
  for (const Case& c : cases) {
    std::vector<std::string> lines;
    {
      const HeldWriteFault fault({c.fail_after, 5, 0});
      EXPECT_EQ(rt_backup_run("TR", path("w.bak"), "USER",
                              [&](std::string_view line) { lines.emplace_back(line); }),
                "13")
          << c.part;
    }
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), "Failed to write backup file.") << c.part;
    EXPECT_EQ(read_bytes(path("w.bak")), old) << c.part << ": the file already there stays";
    EXPECT_EQ(files_beginning("w.bak"), std::vector<std::string>{"w.bak"}) << c.part << ": no temporary file left";
    EXPECT_FALSE(truncation_asked()) << c.part;
    EXPECT_EQ(rt_job_start_blocked(), 0) << c.part;
  }
}

// Marks cleared by a run that fails are set again: the next differential backup still
// copies those blocks, and one after a successful run copies none of them.
TEST_F(BackupRunTest, AFailedOrInterruptedRunPutsItsMarksBack) {
  EXPECT_EQ(x_output("F i=1:1:300 S ^m(i)=$J(i,20)"), "");
  mark_all_user_blocks();
  const std::vector<uint8_t> all(kBlocksPerMb, kBackupMark);
  ASSERT_EQ(user_marks(), all);

  {
    const HeldWriteFault fault({int64_t(188 + 38 + 200), 5, 0});
    EXPECT_EQ(rt_backup_run("F", path("m.bak"), "USER", nullptr), "13");
  }
  EXPECT_EQ(user_marks(), all) << "after a failed write";

  // Interrupted once USER's full phase is done, while %SYS is copied: the file already
  // at the path stays as it was.
  const std::vector<uint8_t> old(100, 7);
  write_bytes(path("m.bak"), old);
  std::vector<std::string> lines;
  try {
    rt_backup_run("RF", path("m.bak"), "USER,%SYS", [&](std::string_view line) {
      lines.emplace_back(line);
      if (line == "Full backup database %SYS") interrupt_flag() = true;
    });
    ADD_FAILURE() << "no interrupt";
  } catch (const mexception& e) {
    EXPECT_EQ(e.kind, ek_interrupt);
  }
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), "Backup interrupted.");
  EXPECT_EQ(read_bytes(path("m.bak")), old);
  EXPECT_EQ(files_beginning("m.bak"), std::vector<std::string>{"m.bak"}) << "no temporary file left";
  EXPECT_EQ(rt_job_start_blocked(), 0);
  EXPECT_EQ(user_marks(), all) << "after an interrupt";

  ASSERT_EQ(rt_backup_run("D", path("m1.bak"), "USER", nullptr), "");
  EXPECT_EQ(user_blocks("m1.bak").size(), kBlocksPerMb) << "every marked block and the map";
  flush_dirty_pages();  // as the write daemon would, without setting marks
  ASSERT_EQ(rt_backup_run("D", path("m2.bak"), "USER", nullptr), "");
  EXPECT_TRUE(user_blocks("m2.bak").empty()) << "nothing changed since";
}

}  // namespace
}  // namespace kovra::test
