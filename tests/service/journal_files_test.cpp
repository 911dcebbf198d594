// The journal daemon's file operations: opening the chain, switching files, markers,
// journal ids, truncation, and a truncation killed at each of its steps.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "engine/core/db_exception.h"
#include "engine/storage/journal/db_journal_file.h"
#include "engine/storage/shared/db_mutex.h"
#include "engine/storage/shared/db_server_block.h"
#include "engine/storage/base/db_settings.h"
#include "platform/file_io.h"
#include "platform/folders.h"
#include "service/jd_files.h"
#include "tests/support/file_faults.h"
#include "tests/support/installed_source.h"
#include "tests/support/journal_chain.h"
#include "tests/support/test_installation.h"
#include "tests/support/test_storage_instance.h"

namespace kovra {
namespace {

using test::kFlushBegin;
using test::kFlushDone;
using test::kMarker;

// The name has no prefix because this file's fixture leaves the block's journal_prefix unset. The
// sequence is the three-digit ending, so 1 gives the day's first file.
std::string today_name(int sequence) {
  int year, month, day;
  db_journal_today(year, month, day);
  return db_journal_file_name("", JournalFileName{year, month, day, sequence});
}

// Returning a set drops the order in which the folder lists its files, so tests can compare whole
// folder contents. The names come without the folder, which callers put in front again.
std::set<std::string> folder_files(const std::string& folder) {
  std::vector<std::string> names;
  int error = 0;
  platform_folder_files(folder, names, error);
  return {names.begin(), names.end()};
}

std::string log_text() { return test::read_file(settings_log_path()); }

// Gives each test a journal folder, a ServerBlock on the heap in place of the shared one, and a
// chain that works on both. The chain holds a plain pointer to the block; block_ is declared
// before chain_, so it is destroyed after it.
class JournalChainTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The trailing slash is needed: the tests build paths by putting a file name straight after
    // folder_.
    folder_ = test::test_installation().home + "jrnl/";
    int error = 0;
    ASSERT_TRUE(platform_file_make_folders(folder_, error));
    block_ = std::make_unique<ServerBlock>();
    std::strcpy(block_->journal_dir, folder_.c_str());
    chain_.block = block_.get();
    // The increment comes first, so from 100 the first file created gets id 101, the next 102.
    // Tests that check ids count on this start.
    chain_.new_journal_id = [this] { return ++last_id_; };
  }
  // Also runs after tests that never opened the chain or whose open failed, so jd_close has to
  // accept a chain without an open file.
  void TearDown() override { jd_close(chain_); }
  std::string current() const { return block_->current_journal; }
  // Opens the path on a descriptor of its own, which ScopedFile closes again, so the chain's
  // descriptor is not touched and the size can be taken while the chain is open.
  uint64_t size_of(const std::string& path) {
    int error = 0;
    const ScopedFile file(platform_file_open(path, FileAccess::read_only, error));
    uint64_t size = 0;
    platform_file_size(file.fd(), size, error);
    return size;
  }

  std::string folder_;
  std::unique_ptr<ServerBlock> block_;
  JournalChain chain_;
  int64_t last_id_ = 100;
};

// A first file stands alone in its chain: both links are empty, and its size is exactly the
// header, so opening writes no record.
TEST_F(JournalChainTest, OpeningWithoutFilesCreatesTodaysFirst) {
  ASSERT_TRUE(jd_open_journal(chain_));
  const std::string path = folder_ + today_name(1);
  EXPECT_EQ(current(), path);
  EXPECT_GE(chain_.fd, 0);
  const JournalFileHeader header = test::read_journal_header(path);
  EXPECT_EQ(header.version, 1);
  EXPECT_EQ(db_journal_header_name(header.previous), "");
  EXPECT_EQ(db_journal_header_name(header.next), "");
  EXPECT_EQ(int64_t{header.journal_id}, 101);
  EXPECT_EQ(size_of(path), kJournalFileHeaderSize);
  struct stat status {};
  // The mask drops the file type bits and leaves the permissions: read and write for the owner,
  // nothing for group and others.
  ASSERT_EQ(stat(path.c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 0777, 0600u);
}

TEST_F(JournalChainTest, OpeningFollowsNextLinksToTheEnd) {
  // the newest name links on to files of older names
  test::write_journal_file(folder_ + "2014-03-09.001", "", "2014-03-07.004", {1});
  // The links run 03-09.001, 03-07.004, 03-08.002. Picking the end by name would stop at
  // 03-09.001; only following next reaches 03-08.002, whose next is empty.
  test::write_journal_file(folder_ + "2014-03-07.004", "2014-03-09.001", "2014-03-08.002", {2});
  test::write_journal_file(folder_ + "2014-03-08.002", "2014-03-07.004", "", {3});
  ASSERT_TRUE(jd_open_journal(chain_));
  EXPECT_EQ(current(), folder_ + "2014-03-08.002");
  int error = 0;
  JournalFileHeader header;
  // Reading through chain_.fd shows that the open descriptor is the file named in current_journal;
  // the name alone would not prove it.
  ASSERT_TRUE(db_journal_read_header(chain_.fd, header, error));
  EXPECT_EQ(db_journal_header_name(header.previous), "2014-03-07.004");
}

// A broken link must fail the open. Settling for the last good file would let new records go into
// the middle of a chain.
TEST_F(JournalChainTest, BadNextLinksLeaveNoFileOpen) {
  struct Case {
    const char* what;
    const char* next;
    // For the loop this differs from next: the search starts at 03-09.002, the newest name, goes
    // to 03-09.001 and is sent back to 03-09.002, so the file visited twice is the one logged.
    const char* logged;  // the path in the log line
  };
  const Case cases[] = {
      {"missing next file", "2014-03-10.001", "2014-03-10.001"},
      {"a name outside the journal pattern", "../kovra.ini", "../kovra.ini"},
      {"a loop back to an earlier file", "2014-03-09.001", "2014-03-09.002"},
  };
  // Each pass writes the same two files again and changes only the second one's next link. The log
  // is searched as a whole, so the three logged paths have to differ for a case not to be met by
  // an earlier one's line.
  for (const Case& c : cases) {
    test::write_journal_file(folder_ + "2014-03-09.001", "", "2014-03-09.002", {1});
    test::write_journal_file(folder_ + "2014-03-09.002", "2014-03-09.001", c.next, {2});
    EXPECT_FALSE(jd_open_journal(chain_)) << c.what;
    EXPECT_EQ(chain_.fd, -1) << c.what;
    EXPECT_NE(log_text().find(std::string("Failed to open file ") + folder_ + c.logged), std::string::npos)
        << c.what;
  }
}

TEST_F(JournalChainTest, SwitchLinksBothFilesBothWays) {
  ASSERT_TRUE(jd_open_journal(chain_));
  const std::string first = current();
  int error = 0;
  // One marker goes into each of the first two files and none into the third, so the two markers
  // expected below also show that switching keeps the records of the files left behind and adds
  // none itself.
  ASSERT_TRUE(jd_write_marker(chain_, 0, error));
  ASSERT_TRUE(jd_switch_file(chain_));
  const std::string second = current();
  EXPECT_EQ(second, folder_ + today_name(2));
  ASSERT_TRUE(jd_write_marker(chain_, 77, error));
  ASSERT_TRUE(jd_switch_file(chain_));
  EXPECT_EQ(current(), folder_ + today_name(3));

  const test::JournalChainView view = test::read_journal_chain(folder_, today_name(3));
  EXPECT_EQ(view.names, (std::vector<std::string>{today_name(1), today_name(2), today_name(3)}));
  EXPECT_TRUE(view.links_agree);
  EXPECT_EQ(view.records, (std::vector<int64_t>{kMarker, kMarker}));
  const JournalFileHeader header = test::read_journal_header(second);
  EXPECT_EQ(int64_t{header.journal_id}, 102);  // each new file takes a new id

  // reopening finds the end of the chain again
  jd_close(chain_);
  // The open has to land on file 3 through the links and must not start a file 4, although the
  // day's next sequence number is free.
  ASSERT_TRUE(jd_open_journal(chain_));
  EXPECT_EQ(current(), folder_ + today_name(3));
}

TEST_F(JournalChainTest, SwitchThatCannotCreateLeavesNoFileOpen) {
  ASSERT_TRUE(jd_open_journal(chain_));
  // a plain file standing where a folder of the new path would go
  test::write_journal_file(folder_ + "plain", "", "", {});
  // Creating the folder x fails because its parent "plain" is a file. The block is changed while
  // the chain is open, so the switch is the first to use the new folder.
  std::strcpy(block_->journal_dir, (folder_ + "plain/x/").c_str());
  EXPECT_FALSE(jd_switch_file(chain_));
  // The old file is not kept open after a failed switch: a caller that gets false has no journal
  // to write to until it opens one.
  EXPECT_EQ(chain_.fd, -1);
  EXPECT_NE(log_text().find("Failed to create directories for "), std::string::npos);
}

// A new file whose header cannot be written is removed again, so no later open stops at it.
TEST_F(JournalChainTest, HeaderThatCannotBeWrittenLeavesNoFile) {
  {
    // With fail_after 0 not even the first byte gets written. The braces end the fault before the
    // checks and before the next open, which needs working writes.
    const test::HeldWriteFault fault({.fail_after = 0, .error = ENOSPC, .chunk = 0});
    // Caught by hand because the message is checked too. Here the failure is an exception, while a
    // bad link or a folder that cannot be made returns false.
    try {
      jd_open_journal(chain_);
      ADD_FAILURE() << "the open did not throw";
    } catch (const exception& failure) {
      EXPECT_NE(std::string(failure.what()).find("Failed to write journal header"), std::string::npos);
    }
  }
  EXPECT_EQ(chain_.fd, -1);
  EXPECT_EQ(folder_files(folder_), std::set<std::string>{});

  // The same open now succeeds and takes sequence 1 again, since the failed attempt left no file
  // with that name.
  ASSERT_TRUE(jd_open_journal(chain_));
  {
    const test::HeldWriteFault fault({.fail_after = 0, .error = ENOSPC, .chunk = 0});
    EXPECT_THROW(jd_switch_file(chain_), exception);
  }
  EXPECT_EQ(chain_.fd, -1);
  // The first file must survive with an empty next link. If it still named the removed second
  // file, the following open would fail on a missing file.
  EXPECT_EQ(folder_files(folder_), std::set<std::string>{today_name(1)});
  EXPECT_EQ(db_journal_header_name(test::read_journal_header(folder_ + today_name(1)).next), "");
}

TEST_F(JournalChainTest, MarkerIsTheFixedRecordAndAFailedOneLeavesNoBytes) {
  ASSERT_TRUE(jd_open_journal(chain_));
  int error = 0;
  ASSERT_TRUE(jd_write_marker(chain_, 4321, error));
  const std::string bytes = test::read_file(current());
  ASSERT_EQ(bytes.size(), kJournalFileHeaderSize + 24);
  // All numbers are little-endian. The first 20 is the record's length without its trailing copy,
  // 14 is the kind, and 0xE1 0x10 is 0x10E1, the 4321 passed in. The last four bytes repeat the
  // length, which lets a reader step backwards, and bring the total to 24.
  const uint8_t expected[24] = {20, 0, 0, 0, 14, 0, 0, 0, 0xE1, 0x10, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 20, 0, 0, 0};
  // The length is passed explicitly because the bytes contain zeros, at which a plain C string
  // would end.
  EXPECT_EQ(bytes.substr(kJournalFileHeaderSize), std::string(reinterpret_cast<const char*>(expected), 24));

  {
    // The write breaks off after 10 of the marker's 24 bytes. The file must be back at the header
    // plus one marker afterwards, since a partial record at the end would break the framing for
    // whatever is appended next.
    const test::HeldWriteFault fault({.fail_after = 10, .error = ENOSPC, .chunk = 0});
    EXPECT_FALSE(jd_write_marker(chain_, 0, error));
  }
  EXPECT_EQ(error, ENOSPC);
  EXPECT_EQ(size_of(current()), kJournalFileHeaderSize + 24);

  jd_close(chain_);
  // Without an open file both calls report failure through their result and do not throw.
  EXPECT_FALSE(jd_write_marker(chain_, 0, error));
  EXPECT_FALSE(jd_update_journal_id(chain_, error));
}

TEST_F(JournalChainTest, JournalIdIsRenewedInPlace) {
  ASSERT_TRUE(jd_open_journal(chain_));
  int error = 0;
  ASSERT_TRUE(jd_write_marker(chain_, 0, error));
  // The open took id 101, so the two renewals give 102 and 103. The marker written before them
  // must still be readable, which shows that only the header changes and the records stay where
  // they are.
  ASSERT_TRUE(jd_update_journal_id(chain_, error));
  ASSERT_TRUE(jd_update_journal_id(chain_, error));
  EXPECT_EQ(int64_t{test::read_journal_header(current()).journal_id}, 103);
  EXPECT_EQ(test::read_journal_records(current()), std::vector<int64_t>{kMarker});
}

// A chain of four files, oldest first, as each truncation case starts it.
struct TruncationCase {
  const char* what;
  std::vector<test::JournalFileSpec> files;
  // Only the chain's files; the test adds notes.txt to the expected folder contents itself.
  std::vector<std::string> kept;   // names left in the folder, oldest first
  std::vector<int64_t> records;    // the chain's records afterwards
};

// The cut is at the last marker before the begin record of the newest completed flush: a
// transaction committed after that record may not be in the data files yet.
TEST_F(JournalChainTest, TruncationKeepsWhatFollowsTheLastMarkerBehindTheNewestFlush) {
  // In the first case the newest completed flush begins in 03-08.001 and the last marker before it
  // follows record 3 in 03-07.002. So 03-07.001 goes as a whole, 03-07.002 is cut down to 4 and 5,
  // and later files stay as they are. The marker itself is dropped with what precedes it. In the
  // fifth case the second begin has no end, so the first flush decides and the later marker is
  // ignored.
  const std::vector<TruncationCase> cases = {
      {"marker in an older file",
       {{"2014-03-07.001", {1, kMarker, 2}},
        {"2014-03-07.002", {3, kMarker, 4, 5}},
        {"2014-03-07.003", {6}},
        {"2014-03-08.001", {7, 8, kFlushBegin, kFlushDone}}},
       {"2014-03-07.002", "2014-03-07.003", "2014-03-08.001"},
       {4, 5, 6, 7, 8, kFlushBegin, kFlushDone}},
      {"no marker at all",
       {{"2014-03-07.001", {1}}, {"2014-03-07.002", {2, 3}}, {"2014-03-08.001", {4, kFlushBegin, kFlushDone}}},
       {"2014-03-07.001", "2014-03-07.002", "2014-03-08.001"},
       {1, 2, 3, 4, kFlushBegin, kFlushDone}},
      {"marker just before the flush",
       {{"2014-03-07.001", {1}}, {"2014-03-08.001", {2, kMarker, kFlushBegin, kFlushDone}}},
       {"2014-03-08.001"},
       {kFlushBegin, kFlushDone}},
      {"markers after the newest flush's begin are passed over",
       {{"2014-03-07.001", {1, kMarker, 2}},
        {"2014-03-08.001", {3, kFlushBegin, kMarker, 4, kFlushDone, kMarker, 5}}},
       {"2014-03-07.001", "2014-03-08.001"},
       {2, 3, kFlushBegin, kMarker, 4, kFlushDone, kMarker, 5}},
      {"a flush that never ended does not count",
       {{"2014-03-07.001", {1, kMarker, 2}}, {"2014-03-08.001", {kFlushBegin, kFlushDone, 3, kMarker, kFlushBegin, 4}}},
       {"2014-03-07.001", "2014-03-08.001"},
       {2, kFlushBegin, kFlushDone, 3, kMarker, kFlushBegin, 4}},
      {"no completed flush: nothing is cut",
       {{"2014-03-07.001", {1, kMarker, 2}}, {"2014-03-08.001", {3, kMarker, kFlushBegin, 4}}},
       {"2014-03-07.001", "2014-03-08.001"},
       {1, kMarker, 2, 3, kMarker, kFlushBegin, 4}},
  };
  for (const TruncationCase& c : cases) {
    // The cases share one folder and use the same names, so files left by the previous case would
    // otherwise count as part of this one.
    for (const std::string& name : folder_files(folder_)) {
      int error = 0;
      platform_file_remove(folder_ + name, error);
    }
    test::write_journal_chain(folder_, c.files);
    // The expected set below has notes.txt but not 2014-03-01.001. Truncation therefore also
    // deletes a file with a journal name that the chain does not reach, even in the cases where
    // nothing is cut, and leaves other names alone.
    test::write_journal_file(folder_ + "2014-03-01.001", "", "", {99});  // outside the chain
    test::write_journal_file(folder_ + "notes.txt", "", "", {98});       // not a journal file
    ASSERT_TRUE(jd_truncate_chain(folder_, "", folder_ + c.files.back().name)) << c.what;

    std::set<std::string> expected(c.kept.begin(), c.kept.end());
    expected.insert("notes.txt");
    EXPECT_EQ(folder_files(folder_), expected) << c.what;
    const test::JournalChainView view = test::read_journal_chain(folder_, c.files.back().name);
    EXPECT_EQ(view.names, c.kept) << c.what;
    EXPECT_TRUE(view.links_agree) << c.what;
    EXPECT_EQ(view.records, c.records) << c.what;
  }
}

// The damage is in the middle file, between the newest file, which is passed in, and the marker in
// the oldest one. Truncation has to read the chain before it changes anything, or files would
// already be gone when it meets the damage.
TEST_F(JournalChainTest, TruncationThatCannotReadTheChainDeletesNothing) {
  const std::vector<test::JournalFileSpec> files = {
      {"2014-03-07.001", {1, kMarker, 2}}, {"2014-03-07.002", {3}}, {"2014-03-07.003", {4}}};
  struct Case {
    const char* what;
    void (*damage)(const std::string& folder);
  };
  const Case cases[] = {
      {"a chain file missing",
       [](const std::string& folder) {
         int error = 0;
         platform_file_remove(folder + "2014-03-07.002", error);
       }},
      {"a trailing length that frames no record",
       [](const std::string& folder) {
         // 4000 is far more than the one short record this file holds, so stepping back by it
         // cannot arrive at the start of a record.
         const uint32_t bad = 4000;
         int error = 0;
         const int fd = platform_file_open(folder + "2014-03-07.002", FileAccess::read_write, error);
         ScopedFile closer(fd);
         platform_file_write_at(fd, kJournalFileHeaderSize + 28, &bad, 4, error);
       }},
      {"a previous link outside the journal pattern",
       [](const std::string& folder) {
         int error = 0;
         const int fd = platform_file_open(folder + "2014-03-07.002", FileAccess::read_write, error);
         ScopedFile closer(fd);
         // Offset 4 is where the header's previous name starts. Five bytes are written so that the
         // zero ends the new name and the rest of the old one does not follow it.
         platform_file_write_at(fd, 4, "../x\0", 5, error);
       }},
  };
  for (const Case& c : cases) {
    for (const std::string& name : folder_files(folder_)) {
      int error = 0;
      platform_file_remove(folder_ + name, error);
    }
    test::write_journal_chain(folder_, files);
    c.damage(folder_);
    // Taken after the damage, because the first case removes a file itself.
    const std::set<std::string> before = folder_files(folder_);
    // The oldest file holds the marker, so it is the one a cut would rewrite; comparing names
    // alone would miss a changed content.
    const std::string first_bytes = test::read_file(folder_ + "2014-03-07.001");
    EXPECT_FALSE(jd_truncate_chain(folder_, "", folder_ + "2014-03-07.003")) << c.what;
    EXPECT_EQ(folder_files(folder_), before) << c.what;
    EXPECT_EQ(test::read_file(folder_ + "2014-03-07.001"), first_bytes) << c.what;
    EXPECT_NE(log_text().find("Journal truncation stopped at "), std::string::npos) << c.what;
  }
}

TEST_F(JournalChainTest, FailedCopyDeletesNothing) {
  // The marker opens the second file, so a successful truncation would rewrite that file and
  // delete the first. The fault hits while the copy is being written: the first file must still
  // exist, the second must be unchanged, and no partial .tr file may remain.
  test::write_journal_chain(folder_, {{"2014-03-07.001", {1}}, {"2014-03-07.002", {kMarker, 2, 3, kFlushBegin, kFlushDone}}});
  const std::set<std::string> before = folder_files(folder_);
  const std::string marker_file = test::read_file(folder_ + "2014-03-07.002");
  {
    const test::HeldWriteFault fault({.fail_after = 20, .error = ENOSPC, .chunk = 0});
    EXPECT_FALSE(jd_truncate_chain(folder_, "", folder_ + "2014-03-07.002"));
  }
  EXPECT_EQ(folder_files(folder_), before);
  EXPECT_EQ(test::read_file(folder_ + "2014-03-07.002"), marker_file);
}

TEST_F(JournalChainTest, StartFinishesCompleteCopiesAndDropsIncompleteOnes) {
  test::write_journal_chain(folder_, {{"2014-03-07.001", {1, kMarker, 2}}, {"2014-03-07.002", {3}}});
  // a complete copy of the marker file, an incomplete one of the next file, and a
  // copy-like name of another program
  test::write_journal_file(folder_ + "2014-03-07.001.tr", "", "2014-03-07.002", {2});
  // Its header is zeroed below while the record stays in place. That is how a copy looks before
  // its last part is written, since truncation writes the records first and the header after them.
  test::write_journal_file(folder_ + "2014-03-07.002.tr", "", "", {3});
  int error = 0;
  const int fd = platform_file_open(folder_ + "2014-03-07.002.tr", FileAccess::read_write, error);
  const std::string zeros(kJournalFileHeaderSize, '\0');
  platform_file_write_at(fd, 0, zeros.data(), zeros.size(), error);
  platform_file_close(fd);
  test::write_journal_file(folder_ + "other.tr", "", "", {});

  // The complete copy replaces its original, so record 1 and the marker disappear and 2 remains.
  // The incomplete copy is deleted and its original keeps record 3. other.tr stays, because
  // without the ending it is not a journal name.
  jd_finish_truncation(folder_, "");
  EXPECT_EQ(folder_files(folder_), (std::set<std::string>{"2014-03-07.001", "2014-03-07.002", "other.tr"}));
  const test::JournalChainView view = test::read_journal_chain(folder_, "2014-03-07.002");
  EXPECT_EQ(view.records, (std::vector<int64_t>{2, 3}));
  EXPECT_TRUE(view.links_agree);
}

// The truncation runs in a child killed with SIGKILL at step k, for every k; the start
// that follows must find every record behind the last marker, in order, and a second
// truncation must then end where an uninterrupted one ends.
TEST_F(JournalChainTest, TruncationKilledAtAnyStepLosesNothing) {
  const std::vector<test::JournalFileSpec> files = {{"2014-03-07.001", {1, 2}},
                                                    {"2014-03-07.002", {3, kMarker, 4}},
                                                    {"2014-03-07.003", {5}},
                                                    {"2014-03-08.001", {6, 7, kFlushBegin, kFlushDone}}};
  const std::string newest = folder_ + files.back().name;
  const std::vector<int64_t> after_marker = {4, 5, 6, 7, kFlushBegin, kFlushDone};

  int steps = 0;
  {
    // An uninterrupted run counts the steps: each call overwrites the number, so the last one
    // remains. The braces take the hook out again before the killed runs.
    const test::InstalledSource<TruncationSteps> counted(jd_truncation_steps(),
                                                         {[&steps](int step) { steps = step; }});
    test::write_journal_chain(folder_, files);
    ASSERT_TRUE(jd_truncate_chain(folder_, "", newest));
  }
  ASSERT_GE(steps, 7);  // copy, sync, header, sync, rename, folder sync, a delete

  for (int kill_at = 1; kill_at <= steps; ++kill_at) {
    for (const std::string& name : folder_files(folder_)) {
      int error = 0;
      platform_file_remove(folder_ + name, error);
    }
    test::write_journal_chain(folder_, files);
    // The hook is installed only in the child's copy of the process, so the parent's own
    // truncation further down runs without it.
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      const test::InstalledSource<TruncationSteps> killed(jd_truncation_steps(), {[kill_at](int step) {
        // SIGKILL cannot be caught, so no destructor or cleanup runs and the folder stays as it
        // was at that step. Written data remains visible to the parent even without a sync, so
        // this tests the order of the steps, not survival of a power cut.
        if (step == kill_at) raise(SIGKILL);
      }});
      jd_truncate_chain(folder_, "", newest);
      // Reached only if the step never came. _exit keeps the child from running the rest of the
      // test and the fixture's teardown; the parent then sees a normal exit and fails the check
      // below.
      _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "step " << kill_at;

    jd_finish_truncation(folder_, "");
    for (const std::string& name : folder_files(folder_))
      EXPECT_EQ(name.find(".tr"), std::string::npos) << "step " << kill_at << ": " << name;
    test::JournalChainView view = test::read_journal_chain(folder_, files.back().name);
    EXPECT_TRUE(view.links_agree) << "step " << kill_at;
    // Holds on both sides of the rename. Before it the marker is still there and the records
    // behind it count; after it the marker is gone. If the first file has not been deleted yet,
    // its records 1 and 2 must not show up, so the shortened file may no longer link back to it.
    EXPECT_EQ(test::records_after_last_marker(view.records), after_marker) << "step " << kill_at;

    // A second run has to finish what the kill left over, including a first file that is outside
    // the chain but still in the folder.
    ASSERT_TRUE(jd_truncate_chain(folder_, "", newest)) << "step " << kill_at;
    view = test::read_journal_chain(folder_, files.back().name);
    EXPECT_EQ(view.records, after_marker) << "step " << kill_at;
    EXPECT_EQ(folder_files(folder_),
              (std::set<std::string>{"2014-03-07.002", "2014-03-07.003", "2014-03-08.001"}))
        << "step " << kill_at;
  }
}

// The daemon's truncation: under mutex_journal_file, then the chain is open again at its end.
TEST(JournalTruncate, ReopensTheChainAndFreesTheMutex) {
  // This test needs a storage instance because jd_truncate takes a mutex from the shared table.
  // Declared first, the instance outlives the chain, which points into its server block.
  test::TestStorageInstance instance;
  ServerBlock* block = shm_server_block_held();
  ASSERT_NE(block, nullptr);
  const std::string folder = test::test_installation().home + "jd/";
  int error = 0;
  ASSERT_TRUE(platform_file_make_folders(folder, error));
  std::strcpy(block->journal_dir, folder.c_str());
  // With a prefix set, the names in the folder and in the links carry the leading k, and both
  // opening and truncation have to match them with it.
  std::strcpy(block->journal_prefix, "k");
  test::write_journal_chain(folder, {{"k2014-03-07.001", {1, kMarker, 2}}, {"k2014-03-07.002", {3, kFlushBegin, kFlushDone}}});
  int64_t id = 0;
  JournalChain chain{block, -1, [&id] { return ++id; }};
  ASSERT_TRUE(jd_open_journal(chain));
  EXPECT_EQ(std::string(block->current_journal), folder + "k2014-03-07.002");

  // The marker is in the older file, so that file is shortened to record 2 and the newest one
  // remains the end of the chain. current_journal is therefore the same before and after, with a
  // file open again.
  EXPECT_TRUE(jd_truncate(chain));
  EXPECT_GE(chain.fd, 0);
  EXPECT_EQ(std::string(block->current_journal), folder + "k2014-03-07.002");
  EXPECT_EQ(test::read_journal_chain(folder, "k2014-03-07.002").records, (std::vector<int64_t>{2, 3, kFlushBegin, kFlushDone}));
  // An owner of 0 means the mutex is free. Left held, it would block the next user of the journal
  // file.
  EXPECT_EQ(mutex_table_open()->slots[mutex_journal_file].owner, 0);
  // No fixture closes this local chain, so it is done here while the instance still exists.
  jd_close(chain);
}

}  // namespace
}  // namespace kovra
