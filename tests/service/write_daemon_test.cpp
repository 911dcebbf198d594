/*
 * Tests the way of a changed page from the buffer pool to the database files, first by calling the
 * flush functions in this process, then by running the daemon program against an instance held by
 * another one. A test usually changes a page with stamp, lets a flush run and reads the block back
 * with file_block, so that pool and file are compared as separate copies. The in-process tests
 * pass their own before-image file to the flush. Tests that start the daemon attach to the
 * holder's instance, steer the daemon with events, and change nothing until wd_replay_done holds.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "engine/storage/files/db_buf_mgr.h"
#include "engine/storage/files/db_config_local.h"
#include "engine/storage/shared/db_event.h"
#include "engine/storage/journal/db_journal.h"
#include "engine/storage/shared/db_mutex.h"
#include "engine/storage/shared/db_server_block.h"
#include "engine/storage/shared/db_shm.h"
#include "engine/storage/shared/db_stat.h"
#include "engine/storage/files/db_struct.h"
#include "engine/storage/files/db_write_flush.h"
#include "platform/clock.h"
#include "platform/file_io.h"
#include "platform/process.h"
#include "service/wd_bij.h"
#include "service/wd_flush.h"
#include "service/wd_main.h"
#include "tests/storage/storage_fixture.h"
#include "tests/support/file_faults.h"
#include "tests/support/instance_holder.h"
#include "tests/service/daemon_control.h"
#include "tests/support/probe_runner.h"
#include "tests/support/storage_probes.h"
#include "tests/support/test_installation.h"
#include "tests/support/text.h"

namespace kovra::test {
namespace {

// A free block of the first MB, changed in its tail, where no structure lives.
constexpr uint64_t kFreeBlock = 9;
// stamp fills 16 bytes from here, 8000 to 8015, so a block must be at least 8016 bytes long.
constexpr size_t kTail = 8000;

// Reads through the file descriptor and not through the pool, so it shows what a flush has really
// written. A failed read is recorded as a test failure, and the buffer is returned all the same.
std::vector<uint8_t> file_block(uint64_t block, int32_t database = 0) {
  std::vector<uint8_t> bytes(kBlockSize);
  uint64_t offset = 0;
  const int fd = db_config_block_file(database, block, offset);
  int error = 0;
  EXPECT_TRUE(platform_file_read_at(fd, offset, bytes.data(), kBlockSize, error)) << "block " << block;
  return bytes;
}

// A free block gets a block type: the before-image file carries only typed blocks.
void stamp(uint64_t block, uint8_t value) {
  change(block, [value](uint8_t* page) {
    // A page that already has a type keeps it, so stamping block 0 leaves it a map.
    if (db_block_type(page) == blk_free) page[4] = blk_data;
    std::memset(page + kTail, value, 16);
  });
}

// One byte speaks for the 16, since stamp gives them the same value. The tests take 0 to mean that
// no stamp has reached the file.
uint8_t stamp_of(const std::vector<uint8_t>& block) { return block[kTail]; }

// Every page the pool holds is clean and equal, CRC aside, to its block in the file,
// whose stored CRC is valid.
void expect_files_hold_the_pool() {
  // The descriptors are read here without taking mutex_cache, so call this when nothing else is
  // changing pages.
  BufferPool& p = db_buf_pool_open();
  EXPECT_EQ(buf_dirty_count(p), 0);
  EXPECT_EQ(buf_changed_pages(p), 0);
  for (int32_t i = 0; i < p.count; ++i) {
    const BufferDescriptor& d = p.descriptors[i];
    if (d.state != buf_valid || d.database < 0) continue;
    const std::vector<uint8_t> file = file_block(d.block, d.database);
    EXPECT_EQ(db_block_stored_crc(file.data()), db_block_crc_of(file.data())) << "block " << d.block;
    // The first 4 bytes hold the CRC, which the line above checks against the file's own contents
    // and not against the pool.
    EXPECT_EQ(std::memcmp(file.data() + 4, buf_page(p, i) + 4, kBlockSize - 4), 0) << "block " << d.block;
  }
}

// A running total: take it before a flush and compare the difference.
int32_t blocks_written() { return stat_block_open()->accumulators[stat_blocks_written]; }

// False also when the block has no page in the pool, so false alone does not prove that a clean
// page is there.
bool page_dirty(uint64_t block) {
  const int32_t i = page_of(block);
  return i >= 0 && db_buf_pool_open().descriptors[i].dirty != buf_clean;
}

// The before-image file of the flushes in this process.
class WriteFlushTest : public StorageTest {
 protected:
  // The base class comes first, because the path is read from the server block of the instance it
  // sets up; TearDown goes the opposite way.
  void SetUp() override {
    StorageTest::SetUp();
    wd_bij_open(file_, shm_server_block_held()->bij_path);
  }
  void TearDown() override {
    wd_bij_close(file_);
    StorageTest::TearDown();
  }
  // Reads the header from the file at each call, so it shows what the flush left on disk and not
  // what file_ remembers.
  int32_t bij_word(size_t at) {
    const std::vector<uint8_t> bytes = [&] {
      std::vector<uint8_t> b(kBijHeaderSize);
      int error = 0;
      EXPECT_TRUE(platform_file_read_at(file_.fd, 0, b.data(), b.size(), error));
      return b;
    }();
    int32_t word;
    std::memcpy(&word, bytes.data() + at, sizeof word);
    return word;
  }
  BijFile file_;
};

// The expected counts come from the layout: blocks 9 and 12 both lie in the first MB, so they
// share map 0 and make 2 + 1 = 3 writes. Block 0 is its own map, so changing it alone makes 1.
TEST_F(WriteFlushTest, ChangedBlocksAndTheirMapsReachTheFilesWithBackupMarks) {
  struct Case {
    const char* what;
    std::vector<uint64_t> changed;
    int32_t written;  // blocks, maps included
  } cases[] = {
      {"one block: the block and its map", {kFreeBlock}, 2},
      {"two blocks of one MB share their map", {kFreeBlock, kFreeBlock + 3}, 3},
      {"the map alone", {0}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    make(StorageOptions{});
    // The file opened in SetUp belongs to the instance before this make, so it is closed and
    // opened again at the path the new server block gives.
    wd_bij_close(file_);
    wd_bij_open(file_, shm_server_block_held()->bij_path);
    for (const uint64_t block : c.changed) stamp(block, 0x5A);
    const int32_t before = blocks_written();

    EXPECT_EQ(wd_write_blocks(file_, db_write_flush_begin()), wd_ok);

    EXPECT_EQ(blocks_written() - before, c.written);
    expect_files_hold_the_pool();
    const std::vector<uint8_t> map = file_block(0);
    // Entry 0 is the map's own: writing a map marks the map itself for backup too.
    EXPECT_EQ(db_map_entry(map.data(), 0)[1], kBackupMark);
    for (const uint64_t block : c.changed) {
      EXPECT_EQ(stamp_of(file_block(block)), 0x5A) << "block " << block;
      EXPECT_EQ(db_map_entry(map.data(), block)[1], kBackupMark) << "block " << block;
    }
    // After a completed flush the header is back to clean with no records counted.
    EXPECT_EQ(bij_word(kBijStateAt), bij_clean);
    EXPECT_EQ(bij_word(kBijCountAt), 0);
    EXPECT_EQ(wd_write_blocks(file_, db_write_flush_begin()), wd_ok) << "nothing left to write";
    // An unchanged total shows that setting the backup marks did not leave the map dirty again.
    EXPECT_EQ(blocks_written() - before, c.written);
  }
}

TEST_F(WriteFlushTest, AFailedWriteLeavesTheBlocksDirtyAndALaterFlushWritesThem) {
  struct Case {
    const char* what;
    // The limits follow the order of the writes for two blocks, the stamped one and its map: a
    // header, two records, a second header, then the data file. With 0 the first header fails, 100
    // bytes past one header is inside the first record, and 10 bytes past two headers and two
    // records is inside the first data block.
    int64_t fail_after;  // bytes written before every write fails
    bool file_untouched;
  } cases[] = {
      {"the writing header", 0, true},
      {"a record", int64_t(kBijHeaderSize) + 100, true},
      {"the apply into the data file", int64_t(2 * kBijHeaderSize + 2 * kBijRecordSize) + 10, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    make(StorageOptions{});
    wd_bij_close(file_);
    wd_bij_open(file_, shm_server_block_held()->bij_path);
    // The log keeps growing over the cases, so its length here marks where this case's messages
    // begin.
    const size_t logged = log_text().size();
    stamp(kFreeBlock, 0x11);
    const int code = test::with_write_fault({.fail_after = c.fail_after},
                                            [&] { return wd_write_blocks(file_, db_write_flush_begin()); });

    EXPECT_NE(code, wd_ok);
    EXPECT_TRUE(page_dirty(kFreeBlock));
    // The backup mark was set in the pool before the failure, so the map needs writing as much as
    // the block does.
    EXPECT_TRUE(page_dirty(0)) << "the marked map";
    // In the apply case some bytes may have reached the data file, so its content is not checked
    // until the next flush has succeeded.
    if (c.file_untouched) {
      EXPECT_EQ(stamp_of(file_block(kFreeBlock)), 0);
    }
    EXPECT_NE(log_text().find("Error in write daemon"), std::string::npos);

    EXPECT_EQ(wd_flush(file_), wd_ok);
    expect_files_hold_the_pool();
    EXPECT_EQ(stamp_of(file_block(kFreeBlock)), 0x11);
    const std::string log = log_text().substr(logged);
    // One failure followed by one success gives one error line and then the line that says work
    // goes on.
    EXPECT_EQ(count_of(log, "Error in write daemon"), 1) << log;
    EXPECT_NE(log.find("Write daemon continue work.\r\n"), std::string::npos) << log;
  }
}

TEST_F(WriteFlushTest, RepeatedFailuresSetTheDatabasesReadOnlyOnce) {
  auto readonly = [] { return db_config_readonly(*db_config_entry(0)); };
  int failures = 0;
  // Four failures in a row stay below the limit of five, and the success after them sets the count
  // back to 0.
  for (int k = 1; k < 5; ++k) EXPECT_FALSE(wd_count_result(wd_data_sync_failed, failures)) << "failure " << k;
  EXPECT_FALSE(wd_count_result(wd_ok, failures));
  EXPECT_EQ(failures, 0) << "a success starts the count again";
  EXPECT_FALSE(readonly());
  for (int k = 1; k < 5; ++k) wd_count_result(wd_data_sync_failed, failures);
  EXPECT_FALSE(readonly());
  // The fifth in a row reaches the limit although its code differs from the four before it: the
  // failures are counted together, whatever their kind.
  EXPECT_TRUE(wd_count_result(wd_journal_not_durable, failures));
  EXPECT_TRUE(readonly());
  EXPECT_NE(log_text().find("databases set read-only."), std::string::npos);
  EXPECT_FALSE(wd_count_result(wd_journal_not_durable, failures)) << "set once, not at every failure after";
}

// ---- the journal comes first -------------------------------------------------------

// Answers the flush's journal request in a thread, running `on_request` first (the
// data files as the request finds them), then making the journal durable and answering
// done, or answering failed.
class FakeJournalDaemon {
 public:
  FakeJournalDaemon(bool succeed, std::function<void()> on_request)
      : succeed_(succeed), on_request_(std::move(on_request)), thread_([this] { run(); }) {}
  // The thread holds a pointer to this object, so a copy must not be made.
  FakeJournalDaemon(const FakeJournalDaemon&) = delete;
  FakeJournalDaemon& operator=(const FakeJournalDaemon&) = delete;
  // The loop looks at stop_ about once a millisecond, so the join is short unless on_request_ is
  // still running.
  ~FakeJournalDaemon() {
    stop_ = true;
    thread_.join();
  }
  int requests() const { return requests_.load(); }

 private:
  void run() {
    auto& raised = rt_event_table_open(db_config_database_count())->fixed[ev_jd_flush].raised;
    while (!stop_) {
      // Set afresh in each round, because a failed exchange overwrites it with the value it found.
      int32_t one = 1;
      // Taking the request and clearing it are one atomic step, so a raise that comes later is
      // kept for the next round.
      if (std::atomic_ref<int32_t>(raised).compare_exchange_strong(one, 0)) {
        on_request_();
        ++requests_;
        // The durable position moves before the answer is raised, so a flush woken by it already
        // finds the journal durable.
        if (succeed_) db_journal_set_durable(db_journal_position());
        rt_event_raise(succeed_ ? ev_jd_done : ev_jd_failed);
      }
      platform_sleep_ms(1);
    }
  }
  bool succeed_;
  std::function<void()> on_request_;
  std::atomic<bool> stop_{false};
  std::atomic<int> requests_{0};
  // Declared last: members are initialised in this order, and run uses the others as soon as the
  // thread starts.
  std::thread thread_;
};

// Puts a record that is a bare header into the journal, so that the flush has something to wait
// for and must ask the journal daemon.
void append_journal_record() {
  JournalRecord r{kJournalHeaderSize, jrn_tstart, 1, 0};
  unsigned char bytes[kJournalHeaderSize];
  std::memcpy(bytes, &r, sizeof bytes);
  db_journal_append(bytes);
}

TEST_F(WriteFlushTest, NoBlockReachesItsFileBeforeTheJournalIsDurable) {
  for (const bool journal_ok : {true, false}) {
    SCOPED_TRACE(journal_ok ? "the journal is made durable" : "the journal flush fails");
    make(StorageOptions{});
    wd_bij_close(file_);
    wd_bij_open(file_, shm_server_block_held()->bij_path);
    stamp(kFreeBlock, 0x22);
    append_journal_record();
    // -1 stands for no request at all, which a test against 0 would otherwise mistake for an
    // untouched file.
    std::atomic<int> stamp_at_request{-1};
    // Declared after stamp_at_request, so its thread is joined before the variable it writes to
    // goes away.
    const FakeJournalDaemon jd(journal_ok, [&] { stamp_at_request = stamp_of(file_block(kFreeBlock)); });

    const int code = wd_write_blocks(file_, db_write_flush_begin());

    EXPECT_GE(jd.requests(), 1);
    EXPECT_EQ(stamp_at_request.load(), 0) << "the block was in its file before the journal";
    EXPECT_EQ(code, journal_ok ? wd_ok : int(wd_journal_not_durable));
    EXPECT_EQ(stamp_of(file_block(kFreeBlock)), journal_ok ? 0x22 : 0);
    EXPECT_EQ(page_dirty(kFreeBlock), !journal_ok);
  }
}

// Half the pool queued is work at once, however far the next timed flush is; less is
// left to the timed flush.
TEST_F(WriteFlushTest, TheWaitForWorkFlushesOnceHalfThePoolIsQueued) {
  const int64_t next_timed_flush = platform_monotonic_ms() + 3600 * 1000;
  std::atomic<int> work{-1};
  std::thread daemon([&] { work = wd_wait_for_work(next_timed_flush); });
  const int32_t half = db_buf_pool_open().count / 2;
  // Each touch takes another block, from 3 upward, so the queue grows by one page a round and
  // stops one short of half.
  for (int32_t k = 0; k < half - 1; ++k) {
    touch(3 + uint64_t(k), release_changed);
    EXPECT_EQ(work.load(), -1) << "flush asked with " << k + 1 << " of " << half << " pages queued";
  }
  touch(3 + uint64_t(half) - 1, release_changed);
  bounded([&] { daemon.join(); });
  EXPECT_EQ(work.load(), wd_do_flush);
  EXPECT_EQ(buf_dirty_count(db_buf_pool_open()), half);
}

TEST_F(WriteFlushTest, APageChangedAgainDuringTheFlushStaysDirtyForTheNext) {
  stamp(kFreeBlock, 0x31);
  append_journal_record();
  // The engine changes the block again while the flush waits for the journal.
  const FakeJournalDaemon jd(true, [] { stamp(kFreeBlock, 0x32); });

  // The order is: copy 0x31, ask for the journal, stamp 0x32 in the other thread, write the copy.
  // Marking the page clean at the end without noticing the change between would lose 0x32.
  EXPECT_EQ(wd_write_blocks(file_, db_write_flush_begin()), wd_ok);
  EXPECT_EQ(stamp_of(file_block(kFreeBlock)), 0x31) << "the copy taken, not the later change";
  EXPECT_TRUE(page_dirty(kFreeBlock));
  EXPECT_GE(buf_dirty_count(pool()), 1);

  EXPECT_EQ(wd_write_blocks(file_, db_write_flush_begin()), wd_ok);
  EXPECT_EQ(stamp_of(file_block(kFreeBlock)), 0x32);
  expect_files_hold_the_pool();
}

// ---- the daemon program against an instance held by another process -------------------

pid_t start_daemon(const std::vector<std::string>& args = {}) { return start_program(KOVRA_WD_PATH, args); }

// Asks for a flush and waits for its answer: true for done.
bool flush_now() {
  // Both generations are read before the request is raised; read after it, a quick answer would
  // already be counted and the wait would miss it.
  const int32_t done = rt_event_watch(ev_wd_done).generation;
  const int32_t failed = rt_event_watch(ev_wd_failed).generation;
  rt_event_raise(ev_wd_flush);
  EXPECT_TRUE(eventually([&] {
    return rt_event_watch(ev_wd_done).generation != done || rt_event_watch(ev_wd_failed).generation != failed;
  }));
  return rt_event_watch(ev_wd_done).generation != done;
}

TEST(WriteDaemonProcess, AFlushOnRequestAndTheStopPutEveryChangeInTheFiles) {
  InstanceHolder holder;
  const AttachedInstance engine;
  ASSERT_TRUE(engine.ok());
  const pid_t daemon = start_daemon();
  // Changes wait until the daemon has finished its replay of the before-image file.
  ASSERT_TRUE(eventually(wd_replay_done));

  stamp(kFreeBlock, 0x41);
  EXPECT_TRUE(flush_now());
  EXPECT_EQ(stamp_of(file_block(kFreeBlock)), 0x41);
  EXPECT_EQ(db_map_entry(file_block(0).data(), kFreeBlock)[1], kBackupMark);
  expect_files_hold_the_pool();

  // Changed after the last flush: the stop writes them.
  stamp(kFreeBlock, 0x42);
  stamp(kFreeBlock + 1, 0x43);
  // No flush is asked for here, so these two stamps can reach the files through the timed flush or
  // the stop.
  const ChildExit exit = stop_write_daemon(daemon);
  EXPECT_TRUE(exit.success()) << "exited " << exit.exited << " code " << exit.code;
  EXPECT_EQ(stamp_of(file_block(kFreeBlock)), 0x42);
  EXPECT_EQ(stamp_of(file_block(kFreeBlock + 1)), 0x43);
  expect_files_hold_the_pool();
}

TEST(WriteDaemonProcess, GlobalsSetByAnEngineAreSoundInTheFilesAfterTheStop) {
  InstanceHolder holder(StorageOptions{.pages = 256});
  const AttachedInstance engine;
  ASSERT_TRUE(engine.ok());
  const pid_t daemon = start_daemon();
  ASSERT_TRUE(eventually(wd_replay_done));

  const ProbeResult set = run_probe({"set-many", "W", "1", "3000"});
  EXPECT_EQ(set.out, "done\n") << set.err;
  const ChildExit exit = stop_write_daemon(daemon);
  EXPECT_TRUE(exit.success()) << "exited " << exit.exited << " code " << exit.code;

  expect_files_hold_the_pool();
  // Read from the files alone: nothing of the pool is left to answer.
  mutex_acquire(mutex_cache);
  // Discarding loses nothing, since the check above found no dirty page. The probe below then has
  // to load the blocks from the files.
  test::discard_clean_pages();
  mutex_release(mutex_cache);
  const ProbeResult check = run_probe({"check-many", "W", "1", "3000"});
  EXPECT_EQ(check.out, "present=3000 missing=0 wrong=0\ncheck=clean\n") << check.err;
}

TEST(WriteDaemonProcess, AStopSeenWhileAFlushWaitsForThePoolStillFlushes) {
  InstanceHolder holder;
  const AttachedInstance engine;
  ASSERT_TRUE(engine.ok());
  const pid_t daemon = start_daemon();
  ASSERT_TRUE(eventually(wd_replay_done));
  stamp(kFreeBlock, 0x71);
  // An engine holds the pool when the flush and then the stop come, and lets it go later.
  mutex_acquire(mutex_cache);
  rt_event_raise(ev_wd_flush);
  EXPECT_TRUE(eventually([] {
    // The waiters bit in the owner word shows that another thread or process is queued on the
    // mutex, here the daemon inside its flush.
    return (std::atomic_ref<int32_t>(mutex_table_open()->slots[mutex_cache].owner).load() & kMutexWaitersBit) != 0;
  })) << "the flush waits for the pool";
  rt_event_raise(ev_wd_stop);
  // Gives the daemon time to see the stop while the pool is still held.
  platform_sleep_ms(400);
  mutex_release(mutex_cache);

  // The stop has been raised already, so the test just waits for the exit.
  const ChildExit exit = platform_wait_child(daemon, kHangMs);
  EXPECT_TRUE(exit.success()) << "exited " << exit.exited << " code " << exit.code;
  EXPECT_EQ(stamp_of(file_block(kFreeBlock)), 0x71);
  expect_files_hold_the_pool();
}

TEST(WriteDaemonProcess, ChangesAreWrittenUnaskedWithinTheInterval) {
  InstanceHolder holder;
  const AttachedInstance engine;
  ASSERT_TRUE(engine.ok());
  const pid_t daemon = start_daemon();
  ASSERT_TRUE(eventually(wd_replay_done));
  stamp(kFreeBlock, 0x51);
  // Nobody raises ev_wd_flush, so the write has to come from the daemon itself.
  EXPECT_TRUE(eventually([] { return stamp_of(file_block(kFreeBlock)) == 0x51; }));
  EXPECT_TRUE(stop_write_daemon(daemon).success());
}

TEST(WriteDaemonProcess, SecondCopyExitsZeroAndTheFirstWorksOn) {
  InstanceHolder holder;
  const AttachedInstance engine;
  ASSERT_TRUE(engine.ok());
  const pid_t daemon = start_daemon();
  ASSERT_TRUE(eventually(wd_replay_done));

  const ProbeResult second = run_program(KOVRA_WD_PATH, {});
  EXPECT_TRUE(second.exit.success()) << "code " << second.exit.code << ": " << second.out << second.err;
  // A wait of 0 ms only asks whether the child has ended.
  EXPECT_FALSE(platform_wait_child(daemon, 0).exited) << "the first copy still runs";

  stamp(kFreeBlock, 0x61);
  EXPECT_TRUE(flush_now());
  EXPECT_EQ(stamp_of(file_block(kFreeBlock)), 0x61);
  EXPECT_TRUE(stop_write_daemon(daemon).success());
}

TEST(WriteDaemonProcess, WithoutAnInstanceItSaysSoAndFails) {
  const std::string instance = test_installation().instance;
  // No InstanceHolder is made here, so the program finds no instance to attach to.
  const ProbeResult result = run_program(KOVRA_WD_PATH, {});
  EXPECT_TRUE(result.exit.exited && !result.exit.signaled);
  EXPECT_EQ(result.exit.code, 1);
  EXPECT_EQ(result.out, "Kovra server for " + instance + " is not up. Start service and try again.\r\n");
}

}  // namespace
}  // namespace kovra::test
