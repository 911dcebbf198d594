// The write daemon's before-image file: the flush's writing, complete and clean headers,
// the replay of each start state, and the checks that keep a replay from writing into
// the wrong place.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "engine/storage/files/db_config_local.h"
#include "engine/storage/shared/db_server_block.h"
#include "engine/storage/files/db_struct.h"
#include "engine/storage/files/db_write_flush.h"
#include "platform/file_io.h"
#include "service/wd_bij.h"
#include "service/wd_flush.h"
#include "tests/storage/storage_fixture.h"
#include "tests/support/file_faults.h"
#include "tests/support/installed_source.h"
#include "tests/support/test_installation.h"
#include "tests/support/test_storage_instance.h"

namespace kovra {
namespace {

using Bytes = std::vector<uint8_t>;

// Drives the before-image file through its cycle of begin, append, complete and recover, against a
// real storage instance. Most tests use write_complete to leave a file whose records are not yet
// applied, alter the header, the table or a record, and then replay it. The outcome is judged from
// the data files, read directly through read_block, and from the header or the whole bytes of the
// image file. The last test produces the records from a changed block through the daemon's own
// flush.
Bytes read_block(int database, uint64_t block) {
  uint64_t offset = 0;
  const int fd = db_config_block_file(database, block, offset);
  Bytes image(kBlockSize);
  int error = 0;
  EXPECT_TRUE(platform_file_read_at(fd, offset, image.data(), image.size(), error));
  return image;
}

// The map block of MB 0 with one more written mark and a stale CRC word, which the
// apply has to compute again.
Bytes changed_map(int database, uint8_t mark) {
  Bytes image = read_block(database, 0);
  image[kBlockHeaderSize + 60 * 100 + 1] = mark;
  db_block_set_stored_crc(image.data(), 0);
  return image;
}

// Compares a CRC computed from the block with the word stored in it; nothing is changed.
bool crc_valid(const Bytes& block) { return db_block_crc_of(block.data()) == db_block_stored_crc(block.data()); }

// The image as applied: the record's image with its CRC.
Bytes with_crc(Bytes image) {
  // The CRC is stored in the copy taken by value, so the caller's image keeps its stale word and
  // can still be used as the record.
  db_block_crc(image.data());
  return image;
}

// The database is an index into the configured table, so 0 is USER and 1 is OTHER in the default
// setup. The block counts within that database.
struct Record {
  int32_t database;
  uint64_t block;
  Bytes image;
};

class BijTest : public ::testing::Test {
 protected:
  void SetUp() override { start({{"USER"}, {"OTHER"}}); }
  void TearDown() override {
    wd_bij_close(file_);
  }

  // May be called again inside a test to begin afresh. The old instance is destroyed before the
  // new one is built; a plain assignment would have both alive for a moment. Removing the file
  // first lets the open create an empty one, and its error is ignored because the file may not
  // exist.
  void start(std::vector<test::StorageDatabase> databases) {
    wd_bij_close(file_);
    instance_.reset();
    test::StorageOptions options;
    options.databases = std::move(databases);
    instance_ = std::make_unique<test::TestStorageInstance>(options);
    path_ = test::test_installation().home + "test.bij";
    int error = 0;
    platform_file_remove(path_, error);
    wd_bij_open(file_, path_);
  }

  // One flush's records, left complete (not applied).
  void write_complete(const std::vector<Record>& records) {
    // The ASSERT macros leave only this helper, not the calling test. The 16 is the code that
    // append would return if its write failed.
    ASSERT_EQ(wd_bij_begin(file_), 0);
    for (const Record& r : records) ASSERT_EQ(wd_bij_append(file_, r.database, r.block, r.image.data(), 16), 0);
    ASSERT_EQ(wd_bij_complete(file_), 0);
  }

  // Patches the header through the descriptor already open, so a test can forge a state without
  // closing the file.
  void put_int(size_t at, int32_t value) {
    int error = 0;
    ASSERT_TRUE(platform_file_write_at(file_.fd, at, &value, sizeof value, error));
  }
  int32_t header_int(size_t at) {
    int32_t value = 0;
    int error = 0;
    EXPECT_TRUE(platform_file_read_at(file_.fd, at, &value, sizeof value, error));
    return value;
  }
  // Reads the file whole, so comparing two results also detects a change of length.
  std::string file_bytes() { return test::read_file(path_); }
  void expect_clean() {
    EXPECT_EQ(header_int(kBijStateAt), bij_clean);
    EXPECT_EQ(header_int(kBijCountAt), 0);
  }

  std::unique_ptr<test::TestStorageInstance> instance_;
  std::string path_;
  BijFile file_;
};

TEST_F(BijTest, FlushWritesRecordsCompletesThenAppliesWithCrcAndCleans) {
  std::vector<int> steps;
  const test::InstalledSource<BijFlushSteps> observed(wd_bij_flush_steps(),
                                                      {[&](int s) { steps.push_back(s); }});
  // The marks differ, so an image written to the wrong database would not match.
  const Bytes user = changed_map(0, 0xFF), other = changed_map(1, 0xFE);
  write_complete({{0, 0, user}, {1, 0, other}});
  EXPECT_EQ(header_int(kBijStateAt), bij_complete);
  EXPECT_EQ(header_int(kBijCountAt), 2);
  EXPECT_EQ(read_block(0, 0)[kBlockHeaderSize + 60 * 100 + 1], 0) << "nothing reaches a data file before the apply";

  ASSERT_EQ(wd_bij_recover(file_, false), 0);
  expect_clean();
  EXPECT_EQ(read_block(0, 0), with_crc(user));
  EXPECT_EQ(read_block(1, 0), with_crc(other));
  EXPECT_TRUE(crc_valid(read_block(0, 0)));
  // Step 3 occurs twice for two records, between the completed header and the cleaning at the end.
  EXPECT_EQ(steps, (std::vector<int>{1, 2, 3, 3, 4}));
}

// Every start state: what the replay gives, whether the records reach the data file,
// and what is left in the file.
TEST_F(BijTest, StartStates) {
  enum class Patch { none, state_writing, state_applying, state_bad, version, signature };
  struct Case {
    const char* name;
    Patch patch;
    int code;
    bool applied;
    bool cleaned;  // else the file is left byte for byte
    const char* log;
  };
  const Case cases[] = {
      {"complete", Patch::none, 0, true, true, nullptr},
      {"applying", Patch::state_applying, 0, true, true, nullptr},
      {"writing", Patch::state_writing, 0, false, true, nullptr},
      {"bad state", Patch::state_bad, 28, false, false, "Unsupported BIJ state."},
      {"bad version", Patch::version, 26, false, false, "Unsupported BIJ version."},
      {"bad signature", Patch::signature, 27, false, false, "Unsupported BIJ signature."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh instance for each case, since an applied record of the case before would already
    // have changed block 0.
    start({{"USER"}, {"OTHER"}});
    std::atomic_ref<int32_t>(shm_server_block_held()->write_daemon_error).store(0);
    const Bytes before = read_block(0, 0), image = changed_map(0, 0xFF);
    write_complete({{0, 0, image}});
    switch (c.patch) {
      case Patch::none: break;
      case Patch::state_writing: put_int(kBijStateAt, bij_writing); break;
      case Patch::state_applying: put_int(kBijStateAt, bij_applying); break;
      case Patch::state_bad: put_int(kBijStateAt, 5); break;
      case Patch::version: put_int(kBijVersionAt, 2); break;
      case Patch::signature: put_int(kBijSignatureAt, 0x61766f4c); break;
    }
    // Taken after the patch, so the comparison below shows what the replay did to the file and not
    // what the test did.
    const std::string file_before = file_bytes();
    EXPECT_EQ(wd_bij_recover(file_, false), c.code);
    // A file still in the writing state may lack records, so its replay changes no data block, yet
    // the header is cleaned and the code is 0.
    EXPECT_EQ(read_block(0, 0), c.applied ? with_crc(image) : before);
    if (c.cleaned) {
      expect_clean();
    } else {
      EXPECT_EQ(file_bytes(), file_before);
    }
    if (c.log) {
      EXPECT_NE(test::log_text().find(std::string("Error in write daemon, reason: ") + c.log + "\r\n"), std::string::npos);
    }
  }
}

TEST_F(BijTest, AbsentFileIsCreatedEmptyAndNeedsNothing) {
  EXPECT_TRUE(platform_file_exists(path_));
  // An empty file has no state to read; the replay succeeds and does not write a header either.
  EXPECT_EQ(wd_bij_recover(file_, false), 0);
  EXPECT_TRUE(file_bytes().empty()) << "no header: no state";
}

TEST_F(BijTest, ForeignFileIsNeverOverwrittenByAFlush) {
  write_complete({{0, 0, changed_map(0, 0xFF)}});
  put_int(kBijSignatureAt, 0x61766f4c);
  const std::string before = file_bytes();
  // Begin looks at the existing header before it writes its own, and returns the same code as a
  // replay would.
  EXPECT_EQ(wd_bij_begin(file_), 27);
  EXPECT_EQ(file_bytes(), before);
}

TEST_F(BijTest, FlushAppliesAnUnappliedCompleteFileBeforeOverwritingIt) {
  const Bytes image = changed_map(0, 0xFF);
  write_complete({{0, 0, image}});
  // Until they are applied, the records may be the only full copy of those blocks. Begin therefore
  // replays a complete file first, and only then marks it as writing.
  ASSERT_EQ(wd_bij_begin(file_), 0);
  EXPECT_EQ(read_block(0, 0), with_crc(image));
  EXPECT_EQ(header_int(kBijStateAt), bij_writing);
}

TEST_F(BijTest, FailedApplyLeavesTheFileToBeAppliedAgain) {
  const Bytes image = changed_map(0, 0xFF);
  // OTHER comes first, so its block is the one that gets through and USER's is the one that fails.
  write_complete({{1, 0, changed_map(1, 0xFE)}, {0, 0, image}});
  // The applying header and the first block still go; the second block fails.
  EXPECT_EQ(test::with_write_fault({int64_t(kBijHeaderSize + kBlockSize), 5, 0},
                                   [&] { return wd_bij_recover(file_, false); }),
            11);
  EXPECT_EQ(header_int(kBijStateAt), bij_applying);
  EXPECT_NE(test::log_text().find("Error in write daemon WDE-011\r\n"), std::string::npos);
  // The applying state makes the second replay start over from the first record. Writing OTHER's
  // block again gives the same bytes, so the repetition does no harm.
  ASSERT_EQ(wd_bij_recover(file_, false), 0);
  EXPECT_EQ(read_block(0, 0), with_crc(image));
  expect_clean();
}

TEST_F(BijTest, FailedRecordWriteIsReportedWithTheCallersCode) {
  ASSERT_EQ(wd_bij_begin(file_), 0);
  // A budget of zero bytes makes the very first write fail.
  EXPECT_EQ(test::with_write_fault({0, 5, 0},
                                   [&] { return wd_bij_append(file_, 0, 0, changed_map(0, 0xFF).data(), 18); }),
            18);
  // A record that failed must not be counted, or a completed header would claim an image that is
  // not there.
  EXPECT_EQ(file_.count, 0);
  EXPECT_NE(test::log_text().find("Error in write daemon WDE-018\r\n"), std::string::npos);
}

TEST_F(BijTest, FileIsCutBehindTheRecordsEveryEighthFlush) {
  const Bytes image = changed_map(0, 0xFF);
  // The first flush leaves room for three records. Flushes 2 to 7 write one record each and reuse
  // that length; the eighth cuts the file down to the header and one record.
  write_complete({{0, 0, image}, {0, 0, image}, {0, 0, image}});
  ASSERT_EQ(wd_bij_recover(file_, false), 0);
  for (int flush = 2; flush <= 8; ++flush) {
    write_complete({{0, 0, image}});
    ASSERT_EQ(wd_bij_recover(file_, false), 0);
    EXPECT_EQ(file_bytes().size(), flush < 8 ? kBijHeaderSize + 3 * kBijRecordSize : kBijHeaderSize + kBijRecordSize)
        << "flush " << flush;
  }
}

// A record the table cannot place is refused before anything is written: the valid
// record ahead of it stays unapplied and the file is kept as it is.
TEST_F(BijTest, RecordsOutsideTheTableAreRefusedWholeWithALogLine) {
  struct Case {
    const char* name;
    int32_t database;
    uint64_t block;
    uint16_t type;
  };
  const Case cases[] = {
      {"database past the table", 2, 0, blk_mb_map},
      {"negative database", -1, 0, blk_mb_map},
      {"block past its extent", 0, kBlocksPerMb, blk_data},
      {"free block type", 0, 0, blk_free},
      {"type past long value", 0, 0, blk_long_value + 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    start({{"USER"}, {"OTHER"}});
    const Bytes before = read_block(1, 0);
    Bytes bad = changed_map(0, 0xFF);
    db_block_set_type(bad.data(), c.type);
    // The good record stands first, so a replay that checked and wrote one record at a time would
    // already have changed OTHER. The bad one is number 1 in the log because records count from 0.
    write_complete({{1, 0, changed_map(1, 0xFE)}, {c.database, c.block, bad}});
    const std::string file_before = file_bytes();
    EXPECT_EQ(wd_bij_recover(file_, false), kBijBadRecord);
    EXPECT_EQ(file_bytes(), file_before);
    EXPECT_EQ(read_block(1, 0), before);
    EXPECT_NE(test::log_text().find("Error in write daemon, reason: BIJ record 1 "), std::string::npos);
  }
}

TEST_F(BijTest, RecordsOfAnUnmountedDatabaseKeepTheFile) {
  const Bytes before = read_block(0, 0);
  write_complete({{0, 0, changed_map(0, 0xFF)}, {1, 0, changed_map(1, 0xFE)}});
  // Unmounted only after the records were written. USER is still mounted, but its record is held
  // back too: the replay applies nothing while some records have no place to go.
  db_config_entry(1)->mount = 0;
  const std::string file_before = file_bytes();
  EXPECT_EQ(wd_bij_recover(file_, false), kBijUnmountedRecords);
  EXPECT_EQ(file_bytes(), file_before);
  EXPECT_EQ(read_block(0, 0), before);
  EXPECT_NE(test::log_text().find("records of databases not mounted"), std::string::npos);
}

TEST_F(BijTest, InitSkipsAutoCreateRecordsPriorAppliesThem) {
  const Bytes user_before = read_block(0, 0), user = changed_map(0, 0xFF), other = changed_map(1, 0xFE);
  db_config_entry(0)->auto_create = 1;
  write_complete({{0, 0, user}, {1, 0, other}});
  const std::string file_before = file_bytes();

  // With true, records of a database marked auto_create are skipped, and the file is still cleaned
  // afterwards.
  ASSERT_EQ(wd_bij_recover(file_, true), 0);
  EXPECT_EQ(read_block(0, 0), user_before);
  EXPECT_EQ(read_block(1, 0), with_crc(other));
  expect_clean();

  int error = 0;
  // The first replay cleaned the header, so the saved bytes are put back to run the same records
  // again with false, which applies them to USER as well.
  ASSERT_TRUE(platform_file_write_at(file_.fd, 0, file_before.data(), file_before.size(), error));
  ASSERT_EQ(wd_bij_recover(file_, false), 0);
  EXPECT_EQ(read_block(0, 0), with_crc(user));
}

// kovradb.ini edited between the flush and the replay (the same names in another
// order): the records would land in the other database.
TEST_F(BijTest, ReplayRefusesAFileWrittenForOtherDatabases) {
  write_complete({{0, 0, changed_map(0, 0xFF)}});
  const std::string file_before = file_bytes();
  wd_bij_close(file_);
  // The instance is rebuilt by hand because start() would remove the image file. Index 0 now means
  // OTHER, so a record written for USER would overwrite OTHER's block 0.
  instance_.reset();
  test::StorageOptions options;
  options.databases = {{"OTHER"}, {"USER"}};
  instance_ = std::make_unique<test::TestStorageInstance>(options);
  wd_bij_open(file_, path_);
  const Bytes before = read_block(0, 0);

  EXPECT_EQ(wd_bij_recover(file_, false), kBijNamesDiffer);
  EXPECT_EQ(file_bytes(), file_before);
  EXPECT_EQ(read_block(0, 0), before);
  EXPECT_NE(test::log_text().find("written for the databases USER,OTHER"), std::string::npos);
  // Begin also makes this check, since it would otherwise replay the complete file into the wrong
  // databases or write over it.
  EXPECT_EQ(wd_bij_begin(file_), kBijNamesDiffer) << "a flush must not overwrite it either";
  EXPECT_EQ(file_bytes(), file_before);
}

// The flush of the write daemon over this file: one changed block gives two records, the
// block and the map of its MB, complete before anything is applied.
class BijFlushTest : public test::StorageTest {
 protected:
  void TearDown() override {
    // Closed before the base class takes the storage instance down.
    wd_bij_close(file_);
    StorageTest::TearDown();
  }
  BijFile file_;
};

TEST_F(BijFlushTest, OneChangedBlockGivesItAndItsMapCompleteThenCleanWithValidCrcs) {
  constexpr uint64_t kBlock = 9;
  wd_bij_open(file_, shm_server_block_held()->bij_path);
  test::change(kBlock, [](uint8_t* page) {
    db_block_set_type(page, blk_data);
    page[8000] = 0x5A;
  });
  // Filled in while the flush runs, because the header is already clean again when the flush
  // returns. The starting values cannot pass the checks below, so a step that never came is
  // noticed.
  struct Seen {
    int32_t state = 0, count = 0, database[2] = {-1, -1};
    uint64_t block[2] = {};
    uint16_t type[2] = {};
  } seen;
  const test::InstalledSource<BijFlushSteps> observed(wd_bij_flush_steps(), {[&](int step) {
    // At step 2 the header says complete and the records are in the file, which is the moment to
    // look at them.
    if (step != 2) return;
    std::vector<uint8_t> bytes(kBijHeaderSize + 2 * kBijRecordSize);
    int error = 0;
    ASSERT_TRUE(platform_file_read_at(file_.fd, 0, bytes.data(), bytes.size(), error));
    std::memcpy(&seen.state, bytes.data() + kBijStateAt, 4);
    std::memcpy(&seen.count, bytes.data() + kBijCountAt, 4);
    for (int i = 0; i < 2; ++i) {
      // A record starts with the database in 4 bytes and the block in 8, and the image follows at
      // byte 12. The copies go through memcpy because the block number at offset 4 need not be
      // aligned.
      const uint8_t* r = bytes.data() + kBijHeaderSize + i * kBijRecordSize;
      std::memcpy(&seen.database[i], r, 4);
      std::memcpy(&seen.block[i], r + 4, 8);
      seen.type[i] = db_block_type(r + 12);
    }
  }});

  ASSERT_EQ(wd_write_blocks(file_, db_write_flush_begin()), 0);

  EXPECT_EQ(seen.state, bij_complete);
  EXPECT_EQ(seen.count, 2);
  EXPECT_EQ(seen.database[0], 0);
  EXPECT_EQ(seen.database[1], 0);
  // The sum leaves the order of the two records open: 0 + 9 and 9 + 0 both give 9. The next check
  // picks whichever record has block 0 and expects it to be the map.
  EXPECT_EQ(seen.block[0] + seen.block[1], kBlock) << "the block and its map, block 0";
  EXPECT_EQ(seen.type[seen.block[0] == 0 ? 0 : 1], blk_mb_map);
  std::vector<uint8_t> header(kBijHeaderSize);
  int error = 0;
  ASSERT_TRUE(platform_file_read_at(file_.fd, 0, header.data(), header.size(), error));
  int32_t state = -1, count = -1;
  std::memcpy(&state, header.data() + kBijStateAt, 4);
  std::memcpy(&count, header.data() + kBijCountAt, 4);
  EXPECT_EQ(state, bij_clean);
  EXPECT_EQ(count, 0);
  EXPECT_EQ(read_block(0, kBlock)[8000], 0x5A);
  // Covers the whole MB, so the blocks the flush did not touch must have a matching CRC too.
  for (uint64_t b = 0; b < kBlocksPerMb; ++b) EXPECT_TRUE(crc_valid(read_block(0, b))) << "block " << b;
}

}  // namespace
}  // namespace kovra
