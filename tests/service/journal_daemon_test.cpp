#include <gtest/gtest.h>

#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <future>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine/storage/shared/db_transact_id.h"
#include "engine/storage/files/db_buf_mgr.h"
#include "engine/storage/files/db_config_local.h"
#include "engine/storage/shared/db_event.h"
#include "engine/storage/btree/db_gds.h"
#include "engine/storage/shared/db_job_table.h"
#include "engine/storage/journal/db_journal.h"
#include "engine/storage/journal/db_journal_sync.h"
#include "engine/storage/shared/db_mutex.h"
#include "engine/storage/shared/db_server_block.h"
#include "engine/storage/shared/db_shm.h"
#include "engine/storage/shared/db_stat.h"
#include "platform/clock.h"
#include "platform/file_io.h"
#include "platform/futex.h"
#include "platform/process.h"
#include "service/jd_flush.h"
#include "tests/service/daemon_control.h"
#include "tests/support/file_faults.h"
#include "tests/support/journal_buffer.h"
#include "tests/support/installed_source.h"
#include "tests/support/instance_holder.h"
#include "tests/support/probe_runner.h"
#include "tests/support/test_installation.h"
#include "tests/support/test_storage_instance.h"
#include "tests/support/waits.h"
#include "tests/support/text.h"

namespace kovra::test {
namespace {

constexpr uint32_t kSetNewKind = 11;
constexpr size_t kFileHeader = 4096;

// A data record whose body starts with its sequence number, padded to `length` bytes.
std::vector<unsigned char> record(int64_t sequence, uint32_t length = 40) {
  std::vector<unsigned char> bytes(length, 0);
  const uint32_t header[3] = {length, kSetNewKind, uint32_t(getpid())};
  std::memcpy(bytes.data(), header, sizeof header);
  std::memcpy(bytes.data() + 20, &sequence, 8);
  return bytes;
}

struct FileRecord {
  uint32_t kind;
  uint32_t pid;
  int64_t sequence;  // data records only
};

// The records of a journal file's body, forwards; a frame whose trailing length does not
// match ends the list with a record of kind 0.
std::vector<FileRecord> file_records(const std::string& path) {
  const std::string bytes = read_file(path);
  std::vector<FileRecord> out;
  for (size_t at = kFileHeader; at + 24 <= bytes.size();) {
    uint32_t length = 0, trailer = 0;
    std::memcpy(&length, bytes.data() + at, 4);
    if (length < 20 || at + length + 4 > bytes.size()) break;
    std::memcpy(&trailer, bytes.data() + at + length, 4);
    FileRecord r{0, 0, 0};
    if (trailer == length) {
      std::memcpy(&r.kind, bytes.data() + at + 4, 4);
      std::memcpy(&r.pid, bytes.data() + at + 8, 4);
      if (r.kind == kSetNewKind) std::memcpy(&r.sequence, bytes.data() + at + 20, 8);
    }
    out.push_back(r);
    if (r.kind == 0) break;
    at += length + 4;
  }
  return out;
}

std::vector<int64_t> sequences(const std::vector<FileRecord>& records) {
  std::vector<int64_t> out;
  for (const FileRecord& r : records)
    if (r.kind == kSetNewKind) out.push_back(r.sequence);
  return out;
}

std::vector<int64_t> count_up(int64_t from, int64_t to) {
  std::vector<int64_t> out;
  for (int64_t s = from; s <= to; ++s) out.push_back(s);
  return out;
}

// A header's name field (previous at 4, next at 260).
std::string header_name(const std::string& path, size_t offset) {
  const std::string bytes = read_file(path);
  if (bytes.size() < kFileHeader) return "<short>";
  return std::string(bytes.c_str() + offset);
}

uint64_t file_size(const std::string& path) {
  int error = 0;
  const ScopedFile file(platform_file_open(path, FileAccess::read_only, error));
  uint64_t size = 0;
  if (file.fd() >= 0) platform_file_size(file.fd(), size, error);
  return size;
}

uint32_t buffer_used() { return journal_used(); }

// The pages of [from, to) of a file that the system's file cache holds.
size_t cached_pages(const std::string& path, uint64_t from, uint64_t to) {
  int error = 0;
  const ScopedFile file(platform_file_open(path, FileAccess::read_only, error));
  const size_t page = size_t(sysconf(_SC_PAGESIZE));
  void* view = mmap(nullptr, to, PROT_READ, MAP_SHARED, file.fd(), 0);
  if (view == MAP_FAILED) throw std::runtime_error("cannot map " + path);
  std::vector<unsigned char> resident((to + page - 1) / page);
  const int rc = mincore(view, to, resident.data());
  munmap(view, to);
  if (rc != 0) throw std::runtime_error("cannot look at the cached pages of " + path);
  size_t cached = 0;
  for (uint64_t k = from / page; k < resident.size(); ++k) cached += resident[k] & 1;
  return cached;
}

// Whether the file system of `folder` lets written pages go when asked (a memory file
// system keeps them: they are the file).
bool drops_written_pages(const std::string& folder) {
  const std::string path = folder + "/drop-probe";
  int error = 0;
  std::vector<unsigned char> bytes(1 << 20, 1);
  bool dropped = false;
  {
    const ScopedFile file(platform_file_create(path, error));
    if (file.fd() >= 0 && platform_file_write_at(file.fd(), 0, bytes.data(), bytes.size(), error) &&
        platform_file_sync(file.fd(), error)) {
      platform_file_drop_cached(file.fd(), 0, bytes.size());
      dropped = cached_pages(path, 0, bytes.size()) == 0;
    }
  }
  platform_file_remove(path, error);
  return dropped;
}


int32_t journal_bytes_counted() { return stat_block_open()->accumulators[stat_journal_bytes_written]; }

bool every_database_readonly() {
  for (int i = 0; i < db_config_database_count(); ++i)
    if (!db_config_readonly(*db_config_entry(i))) return false;
  return db_config_database_count() > 0;
}

// Appends records `from` to `to` of `length` bytes each.
void append(int64_t from, int64_t to, uint32_t length = 40) {
  for (int64_t s = from; s <= to; ++s) db_journal_append(record(s, length).data());
}

// ---- the flush in this process, against an instance made here ------------------------

// Records 1 and 2 flushed and synced, 3 to 5 appended after them: where the failed-sync
// tests start from.
struct Synced {
  uint64_t durable;
  uint64_t file_size;
};

class JournalFlushTest : public ::testing::Test {
 protected:
  void SetUp() override {
    rt_job_table_open();
    jd_.chain.block = shm_server_block_held();
    jd_.chain.new_journal_id = rt_transact_new_id;
    ASSERT_TRUE(jd_open_journal(jd_.chain));
    path_ = jd_.chain.block->current_journal;
  }
  void TearDown() override {
    jd_close(jd_.chain);
    rt_job_table_close();
  }

  Synced two_synced_then_three_more() {
    append(1, 2);
    EXPECT_EQ(jd_flush(jd_), JdFlush::flushed);
    const Synced synced{db_journal_control()->durable, file_size(path_)};
    append(3, 5);
    return synced;
  }

  TestStorageInstance instance_;
  JournalDaemon jd_;
  std::string path_;
};

TEST_F(JournalFlushTest, WrittenRecordsAreSyncedDurableCountedAndAnswered) {
  append(1, 3);
  const uint64_t position = db_journal_position();
  const int32_t done = event_generation(ev_jd_done);
  const int32_t counted = journal_bytes_counted();

  EXPECT_EQ(jd_flush(jd_), JdFlush::flushed);
  EXPECT_EQ(sequences(file_records(path_)), count_up(1, 3));
  EXPECT_EQ(buffer_used(), 0u);
  EXPECT_EQ(db_journal_control()->durable, position);
  EXPECT_EQ(event_generation(ev_jd_done), done + 2) << "answered once the buffer has room, again once synced";
  EXPECT_EQ(journal_bytes_counted(), counted + 3 * 44);
  EXPECT_FALSE(every_database_readonly());

  // An empty buffer is no flush: no answer, nothing written.
  EXPECT_EQ(jd_flush(jd_), JdFlush::empty);
  EXPECT_EQ(event_generation(ev_jd_done), done + 2);
}

TEST_F(JournalFlushTest, WriteFailureIsLoggedOncePerStreakAndLosesNoRecord) {
  const std::string line = "Failed to extend journal file " + path_ + ".\r\n";
  append(1, 3);
  const uint64_t size = file_size(path_);
  const uint64_t durable = db_journal_control()->durable;
  const int32_t failed = event_generation(ev_jd_failed);
  const int32_t counted = journal_bytes_counted();

  {
    const test::HeldWriteFault fault({0, 28, 0});  // ENOSPC from the first byte
    EXPECT_EQ(jd_flush(jd_), JdFlush::failed);
    EXPECT_EQ(jd_flush(jd_), JdFlush::failed);
    EXPECT_EQ(count_of(log_text(), line), 1);
    EXPECT_TRUE(every_database_readonly());
    EXPECT_EQ(event_generation(ev_jd_failed), failed + 2);
    EXPECT_EQ(file_size(path_), size) << "a failed write is cut back";
    EXPECT_EQ(buffer_used(), 3u * 44) << "the records stay for the next flush";
    EXPECT_EQ(db_journal_control()->durable, durable);
    EXPECT_EQ(journal_bytes_counted(), counted) << "nothing was written";
  }
  append(4, 4);
  EXPECT_EQ(jd_flush(jd_), JdFlush::flushed);
  EXPECT_EQ(sequences(file_records(path_)), count_up(1, 4));

  // A success ends the streak: the next failure is logged again.
  append(5, 5);
  EXPECT_EQ(test::with_write_fault({0, 28, 0}, [&] { return jd_flush(jd_); }), JdFlush::failed);
  EXPECT_EQ(count_of(log_text(), line), 2);
}

uint64_t written_position() { return std::atomic_ref<uint64_t>(db_journal_control()->written).load(); }

// Records leave the buffer as soon as they are in the file; they count as durable only
// once synced, which waits while appenders keep the buffer busy unless a waiter wants
// durability.
TEST_F(JournalFlushTest, RecordsLeaveTheBufferWhenWrittenAndAreDurableOnlyOnceSynced) {
  const uint64_t durable = db_journal_control()->durable;
  append(1, 3);
  const uint64_t first = db_journal_position();
  std::vector<int> seen;
  bool busy = false;
  {
    const InstalledSource<JournalFlushSteps> observed(jd_flush_steps(), {[&](int step) {
      seen.push_back(step);
      if (step != jd_step_taken || busy) return;
      busy = true;
      EXPECT_EQ(buffer_used(), 0u) << "taken out of the buffer";
      EXPECT_EQ(written_position(), first);
      EXPECT_EQ(db_journal_control()->durable, durable) << "not durable before the sync";
      EXPECT_EQ(sequences(file_records(path_)), count_up(1, 3));
      append(4, 6);  // an appender keeps the buffer busy
    }});
    EXPECT_EQ(jd_flush(jd_), JdFlush::flushed);
    EXPECT_EQ(seen, (std::vector<int>{jd_step_written, jd_step_taken}));
    EXPECT_EQ(db_journal_control()->durable, durable) << "no sync while records keep coming";
    EXPECT_EQ(buffer_used(), 3u * 44);

    // The next flush takes the rest and, the buffer empty, syncs all of it.
    const uint64_t second = db_journal_position();
    seen.clear();
    EXPECT_EQ(jd_flush(jd_), JdFlush::flushed);
    EXPECT_EQ(db_journal_control()->durable, second);
    EXPECT_EQ(sequences(file_records(path_)), count_up(1, 6));
  }

  // A waiter for durability (its wait given up at once) makes the flush sync although
  // the buffer is busy again.
  append(7, 7);
  const uint64_t third = db_journal_position();
  EXPECT_FALSE(db_journal_wait_durable(third, 0));
  busy = false;
  {
    const InstalledSource<JournalFlushSteps> observed(jd_flush_steps(), {[&](int step) {
      if (step != jd_step_taken || busy) return;
      busy = true;
      append(8, 8);
    }});
    EXPECT_EQ(jd_flush(jd_), JdFlush::flushed);
  }
  EXPECT_EQ(db_journal_control()->durable, third);
  EXPECT_EQ(buffer_used(), 44u);
  EXPECT_EQ(jd_flush(jd_), JdFlush::flushed);
  EXPECT_EQ(sequences(file_records(path_)), count_up(1, 8));
}

// A drain of half the buffer or more that leaves it empty finds appenders waiting for its
// room, not ended: it answers them and leaves the sync (and a quiet marker) to a later
// flush, unless a waiter wants durability. A smaller drain that empties it syncs.
TEST_F(JournalFlushTest, DrainOfHalfTheBufferLeavesTheSyncToALaterFlush) {
  constexpr uint32_t kLength = 4000;
  const uint32_t capacity = db_journal_buffer()->capacity;
  const int64_t half = capacity / 2 / (kLength + 4) + 1;
  const uint64_t durable = db_journal_control()->durable;
  const uint64_t size = file_size(path_);
  append(1, half, kLength);
  const uint64_t filled = db_journal_position();
  const int32_t done = event_generation(ev_jd_done);

  EXPECT_EQ(jd_flush(jd_), JdFlush::flushed);
  EXPECT_EQ(buffer_used(), 0u);
  EXPECT_EQ(written_position(), filled);
  EXPECT_EQ(db_journal_control()->durable, durable) << "no sync while appenders wait for room";
  EXPECT_EQ(event_generation(ev_jd_done), done + 1) << "the room is answered";
  EXPECT_EQ(file_size(path_), size + uint64_t(half) * (kLength + 4)) << "no marker";

  // The next flush, with less to drain, syncs everything written.
  append(half + 1, half + 1, kLength);
  const uint64_t last = db_journal_position();
  EXPECT_EQ(jd_flush(jd_), JdFlush::flushed);
  EXPECT_EQ(db_journal_control()->durable, last);
  EXPECT_EQ(sequences(file_records(path_)), count_up(1, half + 1));

  // A waiter for durability (its wait given up at once) has a drain of that size synced.
  append(half + 2, 2 * half + 1, kLength);
  const uint64_t waited = db_journal_position();
  EXPECT_FALSE(db_journal_wait_durable(waited, 0));
  EXPECT_EQ(jd_flush(jd_), JdFlush::flushed);
  EXPECT_EQ(db_journal_control()->durable, waited);
}

// A flush that drains on while appenders keep the buffer busy syncs every 16 MB behind
// the drain, on a thread of its own, one such sync at a time: the records one covers
// become durable once the flush has seen it end, those after it wait for a later sync.
// A sync behind the drain that fails is a failed flush like any other: every record not
// synced goes back (kept in the daemon, the buffer being too small) and leaves the file,
// and the next flush writes each once.
TEST_F(JournalFlushTest, StreamingDrainSyncsBehindItAndAFailedSyncBehindLosesNothing) {
  constexpr uint32_t kLength = 4092;  // 4096 bytes with the trailing length
  constexpr uint64_t kMb = 1048576;
  const int64_t per_drain = db_journal_buffer()->capacity / 2 / (kLength + 4) + 1;
  int64_t next = 1;
  uint64_t streamed_to = 0;  // the records appended while a flush drains, up to this
  // Each drain of the flush finds half the buffer appended behind what it took out,
  // until `streamed_to` bytes of records have gone.
  const InstalledSource<JournalFlushSteps> observed(jd_flush_steps(), {[&](int step) {
    if (step != jd_step_taken || db_journal_position() >= streamed_to) return;
    append(next, next + per_drain - 1, kLength);
    next += per_drain;
  }});
  const auto stream = [&](uint64_t bytes) {
    streamed_to = db_journal_position() + bytes;
    if (buffer_used() != 0) return;
    append(next, next + per_drain - 1, kLength);
    next += per_drain;
  };

  const uint64_t durable = db_journal_control()->durable;
  stream(36 * kMb);
  EXPECT_EQ(jd_flush(jd_), JdFlush::flushed);
  const uint64_t end = db_journal_position();
  EXPECT_EQ(buffer_used(), 0u);
  EXPECT_EQ(written_position(), end);
  EXPECT_GE(db_journal_control()->durable, durable + 16 * kMb) << "synced behind the drain";
  EXPECT_LT(db_journal_control()->durable, end) << "the last records wait for a later sync";
  // The next flush, with nothing to drain, syncs the rest.
  EXPECT_EQ(jd_flush(jd_), JdFlush::flushed);
  EXPECT_EQ(db_journal_control()->durable, end);

  const uint64_t size = file_size(path_);
  {
    const test::HeldWriteFault fault({-1, 5, 0, true});
    stream(36 * kMb);
    EXPECT_EQ(jd_flush(jd_), JdFlush::failed);
    EXPECT_EQ(db_journal_control()->durable, end);
    EXPECT_EQ(file_size(path_), size) << "cut from the file";
    EXPECT_TRUE(every_database_readonly());
  }
  streamed_to = 0;
  while (jd_flush(jd_) == JdFlush::flushed && db_journal_control()->durable < db_journal_position()) {
  }
  EXPECT_EQ(db_journal_control()->durable, db_journal_position());
  EXPECT_EQ(sequences(file_records(path_)), count_up(1, next - 1));
}

// A failed sync puts the records it took out back in front of the buffer (so that they
// outlive the daemon) and cuts them from the file; the next flush writes each once.
TEST_F(JournalFlushTest, FailedSyncPutsTheRecordsBackAndLosesNone) {
  const Synced synced = two_synced_then_three_more();
  const uint64_t durable = synced.durable;
  const uint64_t size = synced.file_size;
  const uint64_t position = db_journal_position();

  {
    const test::HeldWriteFault fault({-1, 5, 0, true});
    EXPECT_EQ(jd_flush(jd_), JdFlush::failed);
    EXPECT_EQ(buffer_used(), 3u * 44) << "back in the buffer";
    EXPECT_EQ(written_position(), durable);
    EXPECT_EQ(db_journal_control()->durable, durable);
    EXPECT_EQ(file_size(path_), size) << "cut from the file";
    EXPECT_TRUE(every_database_readonly());
  }
  EXPECT_EQ(jd_flush(jd_), JdFlush::flushed);
  EXPECT_EQ(db_journal_control()->durable, position);
  EXPECT_EQ(sequences(file_records(path_)), count_up(1, 5));
}

// A committer that leads the drain and whose sync fails: the records it wrote stay in the
// file (a sync another committer began after them may already have answered commits), not
// durable, and every database goes read-only; the next sync makes them durable, each once.
// Each leader's sync counts as under way until its call returns, failed or not.
TEST_F(JournalFlushTest, LeadersFailedSyncLeavesTheRecordsInTheFileForTheNextSync) {
  const Synced synced = two_synced_then_three_more();
  const uint64_t position = db_journal_position();
  {
    const test::HeldWriteFault fault({-1, 5, 0, true});
    EXPECT_FALSE(db_journal_sync_to(position, 0));
    EXPECT_EQ(buffer_used(), 0u) << "written, out of the buffer";
    EXPECT_EQ(written_position(), position);
    EXPECT_EQ(db_journal_control()->durable, synced.durable);
    EXPECT_GT(file_size(path_), synced.file_size) << "left in the file";
    EXPECT_TRUE(every_database_readonly());
    EXPECT_EQ(db_journal_control()->syncs_under_way, 0u);
  }
  // No answer comes for the failed sync: the next committer syncs itself after a slice.
  EXPECT_TRUE(db_journal_sync_to(position, -1));
  EXPECT_EQ(db_journal_control()->durable, position);
  EXPECT_EQ(db_journal_control()->syncs_under_way, 0u);
  EXPECT_EQ(sequences(file_records(path_)), count_up(1, 5));
}

// Records 1 to 3 written into the file and not yet synced, an appender having kept the
// buffer busy with 4 to 6: a daemon asked now to leave its file must sync them first.
// Gives the position after record 3.
uint64_t written_unsynced(JournalDaemon& jd) {
  append(1, 3);
  const uint64_t after_three = db_journal_position();
  bool busy = false;
  const InstalledSource<JournalFlushSteps> observed(jd_flush_steps(), {[&busy](int step) {
    if (step != jd_step_taken || busy) return;
    busy = true;
    append(4, 6);
  }});
  EXPECT_EQ(jd_flush(jd), JdFlush::flushed);
  EXPECT_LT(db_journal_control()->durable, after_three) << "written, not synced";
  return after_three;
}

// Every action that leaves the current file syncs what it holds unsynced before: a later
// sync of another file (or none, once closed) must never count those records durable.
// A journal written at speed keeps only the last 16 MB of its synced records in the file
// cache: the pages before them are let go at each sync (else every megabyte written takes
// new pages), and every record still reads back from the file.
TEST_F(JournalFlushTest, SyncedRecordsLeaveTheFileCacheBehindTheLast16Mb) {
  const std::string folder = path_.substr(0, path_.rfind('/'));
  if (!drops_written_pages(folder)) GTEST_SKIP() << folder << " keeps written pages in memory";
  constexpr uint64_t kMb = 1048576;
  constexpr uint32_t kLength = 4092;  // 4096 bytes with the trailing length
  constexpr int64_t kPerFlush = 256;  // 1 MB
  constexpr int64_t kRecords = 40 * kPerFlush;
  for (int64_t first = 1; first <= kRecords; first += kPerFlush) {
    append(first, first + kPerFlush - 1, kLength);
    ASSERT_EQ(jd_flush(jd_), JdFlush::flushed);
  }
  const uint64_t end = file_size(path_);
  ASSERT_GE(end, kFileHeader + uint64_t(kRecords) * (kLength + 4));  // and the daemon's markers
  EXPECT_EQ(cached_pages(path_, kFileHeader, end - 17 * kMb), 0u) << "records synced long ago stay cached";
  EXPECT_GT(cached_pages(path_, end - 15 * kMb, end), 0u) << "the last records synced are let go too";
  EXPECT_EQ(sequences(file_records(path_)), count_up(1, kRecords));
}

TEST_F(JournalFlushTest, LeavingTheFileSyncsWhatItHoldsUnsyncedFirst) {
  for (const int action : {int(jd_do_switch), int(jd_do_truncate), int(jd_do_reopen), int(jd_do_close)}) {
    SCOPED_TRACE(action);
    const uint64_t after_three = written_unsynced(jd_);
    jd_file_action(jd_, action);
    EXPECT_GE(db_journal_control()->durable, after_three) << "synced in the file it left";
    EXPECT_EQ(jd_flush(jd_), JdFlush::flushed);
    EXPECT_EQ(db_journal_control()->durable, db_journal_position());
  }
}

// A close whose sync of the file it leaves fails: the records go back in front of the
// buffer and leave that file, and the next flush writes them with the rest into the next
// file, each once.
TEST_F(JournalFlushTest, FailedSyncBeforeAFileIsLeftMovesTheRecordsIntoTheNextFile) {
  const uint64_t before = file_size(path_);
  written_unsynced(jd_);
  {
    const test::HeldWriteFault fault({-1, 5, 0, true});
    jd_file_action(jd_, jd_do_close);
    EXPECT_EQ(buffer_used(), 6u * 44) << "back in the buffer";
    EXPECT_TRUE(every_database_readonly());
  }
  EXPECT_EQ(file_size(path_), before) << "cut from the file left";
  EXPECT_EQ(jd_flush(jd_), JdFlush::flushed);
  const std::string next = jd_.chain.block->current_journal;
  ASSERT_NE(next, path_);
  EXPECT_EQ(db_journal_control()->durable, db_journal_position());
  EXPECT_EQ(sequences(file_records(next)), count_up(1, 6));
}

// A failed sync while appenders have filled the buffer again: the records it took out find
// no room to go back and stay with this daemon, so nothing may count them as written (a
// daemon taking over counts what is written as durable); the next flush writes them once.
TEST_F(JournalFlushTest, FailedSyncWithoutRoomToPutBackLeavesNothingCountedWritten) {
  const Synced synced = two_synced_then_three_more();
  const uint64_t durable = synced.durable;
  const uint64_t size = synced.file_size;
  int64_t last = 5;
  {
    const InstalledSource<JournalFlushSteps> observed(jd_flush_steps(), {[&last](int step) {
      if (step != jd_step_taken || last != 5) return;
      const uint32_t room = db_journal_buffer()->capacity - buffer_used();
      const int64_t fill = (room - 2 * 44) / 44;
      append(6, 5 + fill);
      last = 5 + fill;
      db_journal_wait_durable(db_journal_position(), 0);  // a waiter: the daemon syncs now
    }});
    const test::HeldWriteFault fault({-1, 5, 0, true});
    EXPECT_EQ(jd_flush(jd_), JdFlush::failed);
  }
  ASSERT_GT(last, 5);
  EXPECT_EQ(buffer_used(), uint32_t(last - 5) * 44) << "no room for the three taken out";
  EXPECT_EQ(written_position(), durable);
  EXPECT_EQ(db_journal_control()->durable, durable);
  EXPECT_EQ(file_size(path_), size) << "cut from the file";

  EXPECT_EQ(jd_flush(jd_), JdFlush::flushed);
  EXPECT_EQ(db_journal_control()->durable, db_journal_position());
  EXPECT_EQ(sequences(file_records(path_)), count_up(1, last));
}

// Appender processes append while flushes run, every other one with a waiter for
// durability and a failing sync: each failed sync puts the records it took out back in
// front of those appended meanwhile (or keeps them when there is no room). In the end the
// file holds every record once, each process's in its order.
TEST_F(JournalFlushTest, FailedSyncsWithAppendersRunningLoseAndRepeatNothing) {
  constexpr int kProcesses = 3, kRecords = 100000, kValueBytes = 40;
  std::vector<std::future<ProbeResult>> runs;
  for (int i = 0; i < kProcesses; ++i)
    runs.push_back(std::async(std::launch::async, [] {
      return run_probe({"journal-append", std::to_string(kRecords), std::to_string(kValueBytes)});
    }));
  const auto all_done = [&] {
    for (auto& run : runs)
      if (run.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready) return false;
    return true;
  };
  ASSERT_TRUE(eventually([] { return db_journal_buffered() > 0; })) << "the appenders began";
  // Every other flush while they append has a failing sync: once it has taken its
  // records out, it waits for records appended behind them, and a position wanted durable
  // makes it sync at once, with room left for the put-back when it took out little.
  bool fault = false;
  int failed = 0;
  {
    const InstalledSource<JournalFlushSteps> observed(jd_flush_steps(), {[&](int step) {
      if (step != jd_step_taken || !fault) return;
      fault = false;
      while (db_journal_buffered() == 0 && !all_done()) platform_cpu_relax();
      std::atomic_ref<uint64_t>(db_journal_control()->wanted).store(db_journal_position());
    }});
    for (int flushes = 0, finished = false; !finished; ++flushes) {
      finished = all_done();
      fault = !finished && flushes % 2 == 1;
      std::optional<test::HeldWriteFault> failing_sync;
      if (fault) failing_sync.emplace(test::FileWriteFault{-1, 5, 0, true});
      failed += jd_flush(jd_) == JdFlush::failed;
    }
  }
  while (jd_flush(jd_) == JdFlush::flushed) {
  }
  for (auto& run : runs) {
    const ProbeResult r = run.get();
    EXPECT_TRUE(r.exit.success()) << r.err;
  }
  EXPECT_GT(failed, 0);
  EXPECT_EQ(buffer_used(), 0u);
  EXPECT_EQ(db_journal_control()->durable, db_journal_position());
  // Each record's value is its number padded with '.' to kValueBytes, at the record's end.
  const std::string bytes = read_file(path_);
  std::map<uint32_t, std::vector<int64_t>> seen;
  for (size_t at = kFileHeader; at < bytes.size();) {
    uint32_t length = 0, kind = 0, pid = 0, trailer = 0;
    std::memcpy(&length, bytes.data() + at, 4);
    ASSERT_LE(at + length + 4, bytes.size());
    std::memcpy(&kind, bytes.data() + at + 4, 4);
    std::memcpy(&pid, bytes.data() + at + 8, 4);
    std::memcpy(&trailer, bytes.data() + at + length, 4);
    ASSERT_EQ(trailer, length) << "a framed record at " << at;
    if (kind == kSetNewKind) seen[pid].push_back(std::atoi(bytes.substr(at + length - kValueBytes, kValueBytes).c_str()));
    at += length + 4;
  }
  ASSERT_EQ(seen.size(), size_t(kProcesses));
  for (const auto& [pid, order] : seen) EXPECT_EQ(order, count_up(1, kRecords)) << "process " << pid;
}

// A daemon that ended between its write and its sync: the next one syncs the current file
// at its start and only then counts what was written as durable.
TEST_F(JournalFlushTest, TheNextDaemonSyncsWhatAnEndedOneWroteBeforeItCountsAsDurable) {
  const uint64_t durable = db_journal_control()->durable;
  append(1, 3);
  const uint64_t position = db_journal_position();
  {
    const InstalledSource<JournalFlushSteps> observed(jd_flush_steps(), {[](int step) {
      if (step == jd_step_taken) throw std::runtime_error("ended");
    }});
    EXPECT_THROW(jd_flush(jd_), std::runtime_error);
  }
  EXPECT_EQ(buffer_used(), 0u);
  EXPECT_EQ(db_journal_control()->durable, durable);
  jd_close(jd_.chain);

  JournalDaemon next;
  next.chain.block = jd_.chain.block;
  next.chain.new_journal_id = rt_transact_new_id;
  ASSERT_TRUE(jd_open_journal(next.chain));
  const int32_t done = event_generation(ev_jd_done);
  EXPECT_TRUE(jd_sync_inherited(next));
  EXPECT_EQ(db_journal_control()->durable, position);
  EXPECT_EQ(event_generation(ev_jd_done), done + 1) << "waiters look again";
  EXPECT_EQ(jd_flush(next), JdFlush::empty);
  EXPECT_EQ(sequences(file_records(path_)), count_up(1, 3)) << "each record once";
  jd_close(next.chain);
}

constexpr uint32_t kFillRecord = 4096;

TEST_F(JournalFlushTest, WaitForWorkGivesTheRaisedActionOrWhatTheBufferNeeds) {
  const struct {
    int slot;
    int action;
  } raised[] = {{ev_jd_flush, jd_do_flush},       {ev_jd_switch, jd_do_switch}, {ev_jd_truncate, jd_do_truncate},
                {ev_jd_reopen, jd_do_reopen},     {ev_jd_close, jd_do_close},   {ev_jd_spare, jd_do_nothing}};
  for (const auto& r : raised) {
    rt_event_raise(r.slot);
    EXPECT_EQ(jd_wait_for_work(jd_), r.action) << "slot " << r.slot;
  }

  // Records that have waited more than 2 s are due.
  append(1, 1);
  jd_.last_flush_ms = platform_monotonic_ms() - 3000;
  EXPECT_EQ(jd_wait_for_work(jd_), jd_do_flush);

  // Fresh records below 1/16 of the buffer wait out the window; at 1/16 they go at its end.
  jd_.last_flush_ms = platform_monotonic_ms() + 1000;
  EXPECT_EQ(jd_wait_for_work(jd_), jd_idle);
  const uint32_t sixteenth = db_journal_buffer()->capacity / 16;
  append(2, 2 + sixteenth / (kFillRecord + 4), kFillRecord);
  jd_.last_flush_ms = platform_monotonic_ms() + 1000;
  const int64_t start = platform_monotonic_ms();
  EXPECT_EQ(jd_wait_for_work(jd_), jd_do_flush);
  EXPECT_GE(platform_monotonic_ms() - start, 2000) << "not before the window ends";

  rt_event_raise(ev_jd_exit);
  EXPECT_EQ(jd_wait_for_work(jd_), jd_do_exit);
}

// Records of 32 KB: 40 of them pass the 1 MiB after which a marker is due.
constexpr uint32_t kBig = 32768;
constexpr int64_t kPastMarkerCount = 40;

TEST_F(JournalFlushTest, MarkerFollowsOnlyWhenNoTransactionIsOpen) {
  JobEntry* jobs = rt_job_table_open();
  jobs[0] = JobEntry{int32_t(getpid()), 1, 0, 5, 0};  // inside a transaction
  append(1, kPastMarkerCount, kBig);
  ASSERT_EQ(jd_flush(jd_), JdFlush::flushed);
  EXPECT_EQ(file_records(path_).back().kind, kSetNewKind) << "no marker inside a transaction";

  jobs[0] = JobEntry{kJobEntryFree, -1, -1, ~0u, ~0u};
  append(kPastMarkerCount + 1, kPastMarkerCount + 1);
  ASSERT_EQ(jd_flush(jd_), JdFlush::flushed);
  const std::vector<FileRecord> records = file_records(path_);
  ASSERT_FALSE(records.empty());
  EXPECT_EQ(records.back().kind, uint32_t(jrn_marker));
  EXPECT_EQ(records.back().pid, 0u) << "a flush's marker carries process id 0";
  EXPECT_EQ(sequences(records), count_up(1, kPastMarkerCount + 1));
}

TEST_F(JournalFlushTest, FailedMarkerIsCutBackWithoutTheRecordsBeforeIt) {
  append(1, kPastMarkerCount, kBig);
  const uint64_t records_end = file_size(path_) + kPastMarkerCount * (kBig + 4);
  // The records go through; the marker behind them fails.
  {
    const test::HeldWriteFault fault({int64_t(kPastMarkerCount * (kBig + 4)), 28, 0});
    EXPECT_EQ(jd_flush(jd_), JdFlush::failed);
    EXPECT_EQ(file_size(path_), records_end);
    EXPECT_EQ(sequences(file_records(path_)), count_up(1, kPastMarkerCount));
    EXPECT_EQ(buffer_used(), 0u) << "written records leave the buffer: a later flush must not repeat them";
    EXPECT_TRUE(every_database_readonly());
  }
  append(kPastMarkerCount + 1, kPastMarkerCount + 1);
  ASSERT_EQ(jd_flush(jd_), JdFlush::flushed);
  const std::vector<FileRecord> records = file_records(path_);
  EXPECT_EQ(sequences(records), count_up(1, kPastMarkerCount + 1));
  EXPECT_EQ(records.back().kind, uint32_t(jrn_marker)) << "the marker still due follows the next flush";
}

// ---- the daemon program against an instance held by another process -------------------

pid_t start_daemon(const std::vector<std::string>& args = {}) { return start_program(KOVRA_JD_PATH, args); }

std::string current_journal() { return shm_server_block_held()->current_journal; }

// The daemon is past its instance mutex once it has opened the journal.
bool daemon_working() {
  const std::string path = current_journal();
  return !path.empty() && file_size(path) >= kFileHeader;
}

ChildExit stop_journal_daemon(pid_t pid) { return stop_program(pid, ev_jd_exit, kHangMs); }

TEST(JournalDaemonProcess, DrainsUnaskedAndStopsWithItsMarker) {
  InstanceHolder holder;
  const AttachedInstance engine;
  ASSERT_TRUE(engine.ok());
  const pid_t daemon = start_daemon();
  ASSERT_TRUE(eventually(daemon_working));
  const std::string path = current_journal();

  append(1, 1);
  ASSERT_TRUE(eventually([&] { return sequences(file_records(path)) == count_up(1, 1); }))
      << "unasked, a record is written once its window ends";

  append(2, 3);
  const ChildExit exit = stop_journal_daemon(daemon);
  EXPECT_TRUE(exit.success()) << "exited " << exit.exited << " code " << exit.code;
  const std::vector<FileRecord> records = file_records(path);
  EXPECT_EQ(sequences(records), count_up(1, 3));
  ASSERT_FALSE(records.empty());
  EXPECT_EQ(records.back().kind, uint32_t(jrn_marker));
  EXPECT_EQ(records.back().pid, uint32_t(daemon));
  EXPECT_EQ(buffer_used(), 0u);
}

TEST(JournalDaemonProcess, StopAskedWhileTheBufferIsBusyStillEndsWithFlushAndMarker) {
  InstanceHolder holder;
  const AttachedInstance engine;
  ASSERT_TRUE(engine.ok());
  const pid_t daemon = start_daemon();
  ASSERT_TRUE(eventually(daemon_working));
  const std::string path = current_journal();
  append(1, 2);
  // An engine holds the buffer when the stop comes and lets it go a little later.
  mutex_acquire(mutex_journal);
  rt_event_raise(ev_jd_exit);
  platform_sleep_ms(500);
  mutex_release(mutex_journal);

  const ChildExit exit = platform_wait_child(daemon, kHangMs);
  EXPECT_TRUE(exit.success()) << "exited " << exit.exited << " code " << exit.code;
  const std::vector<FileRecord> records = file_records(path);
  EXPECT_EQ(sequences(records), count_up(1, 2));
  ASSERT_FALSE(records.empty());
  EXPECT_EQ(records.back().kind, uint32_t(jrn_marker));
  EXPECT_EQ(records.back().pid, uint32_t(daemon));
}

// An engine killed holding the journal buffer while the daemon, between writing its
// records and taking them out of the buffer, waits for it (a wait no stop may break off):
// the daemon frees the dead engine's slot itself, ends the flush and stops when asked.
TEST(JournalDaemonProcess, FlushWaitingForTheBufferOfAKilledEngineEndsAndTheStopIsAnswered) {
  InstanceHolder holder;
  const AttachedInstance engine;
  ASSERT_TRUE(engine.ok());
  const pid_t daemon = start_daemon();
  ASSERT_TRUE(eventually(daemon_working));
  const std::string path = current_journal();
  const MutexSlot& file_slot = mutex_table_open()->slots[mutex_journal_file];
  // The daemon's flush reads the buffer, then waits here for the file.
  mutex_acquire(mutex_journal_file);
  append(1, 2);
  const int32_t done = event_generation(ev_jd_done);
  rt_event_raise(ev_jd_flush);
  ASSERT_TRUE(eventually([&] { return (std::atomic_ref<const int32_t>(file_slot.owner).load() & kMutexWaitersBit) != 0; }));
  RunningProbe killed;
  start_probe(killed, {"mutex-hold", "-1", std::to_string(int(mutex_journal))});
  ASSERT_TRUE(killed.wait_for_line("ready"));
  const pid_t dead = killed.pid;
  killed.kill_and_wait();
  mutex_release(mutex_journal_file);

  // A flush already under way when the records came may end first with none of them; the
  // records are in the file once the flush that read them has written them, and the daemon,
  // not this process, must be the one that frees the slot (this process waits for nothing
  // of mutex_journal until then).
  const std::string freed = "mutex_journal freed by process " + std::to_string(daemon) + ": its owner, process " +
                            std::to_string(dead) + ", ended without giving it up";
  EXPECT_TRUE(eventually([&] {
    return sequences(file_records(path)) == count_up(1, 2) && count_of(log_text(), freed) == 1;
  })) << "the flush did not end";
  EXPECT_TRUE(eventually([&] { return event_generation(ev_jd_done) != done; })) << "no answer";
  EXPECT_TRUE(eventually([] { return buffer_used() == 0; }));
  const ChildExit exit = stop_journal_daemon(daemon);
  EXPECT_TRUE(exit.success()) << "exited " << exit.exited << " code " << exit.code;
  EXPECT_EQ(count_of(log_text(), freed), 1);
}

TEST(JournalDaemonProcess, SwitchAtTheFileLimitLinksBothFiles) {
  write_home_file("kovra.ini", "[Server]\r\nInstallName=" + test_installation().instance +
                                   "\r\n[Journal]\r\nJournalFileLimit=1\r\n");
  InstanceHolder holder;
  const AttachedInstance engine;
  ASSERT_TRUE(engine.ok());
  const pid_t daemon = start_daemon();
  ASSERT_TRUE(eventually(daemon_working));
  const std::string first = current_journal();

  append(1, kPastMarkerCount, kBig);  // past 1 MB
  rt_event_raise(ev_jd_flush);
  ASSERT_TRUE(eventually([] { return buffer_used() == 0; }));
  append(kPastMarkerCount + 1, kPastMarkerCount + 1);
  rt_event_raise(ev_jd_flush);
  ASSERT_TRUE(eventually([&] { return current_journal() != first && buffer_used() == 0; }));
  const std::string second = current_journal();
  EXPECT_TRUE(stop_journal_daemon(daemon).success());

  const std::string folder = first.substr(0, first.rfind('/') + 1);
  EXPECT_EQ(folder + header_name(first, 260), second) << "the old file names the new one as next";
  EXPECT_EQ(folder + header_name(second, 4), first) << "the new file names the old one as previous";
  std::vector<int64_t> chain = sequences(file_records(first));
  for (int64_t s : sequences(file_records(second))) chain.push_back(s);
  EXPECT_EQ(chain, count_up(1, kPastMarkerCount + 1));
}

TEST(JournalDaemonProcess, PriorReleasesTheSlotsOfTheRunItReplaces) {
  InstanceHolder holder;
  const AttachedInstance engine;
  ASSERT_TRUE(engine.ok());
  append(1, 1);
  // This process stands for a failed run that died holding mutex_journal.
  mutex_acquire(mutex_journal);
  const pid_t daemon = start_daemon({"-prior", std::to_string(getpid())});
  ASSERT_TRUE(eventually(daemon_working));
  rt_event_raise(ev_jd_flush);
  EXPECT_TRUE(eventually([] { return sequences(file_records(current_journal())) == count_up(1, 1); }));
  EXPECT_NE(mutex_table_open()->slots[mutex_journal].owner, int32_t(getpid()));
  EXPECT_TRUE(stop_journal_daemon(daemon).success());
}

TEST(JournalDaemonProcess, SecondCopyExitsZeroAndTheFirstWorksOn) {
  InstanceHolder holder;
  const AttachedInstance engine;
  ASSERT_TRUE(engine.ok());
  const pid_t daemon = start_daemon();
  ASSERT_TRUE(eventually(daemon_working));

  const ProbeResult second = run_program(KOVRA_JD_PATH, {});
  EXPECT_TRUE(second.exit.success()) << "code " << second.exit.code << ": " << second.out << second.err;
  EXPECT_FALSE(platform_wait_child(daemon, 0).exited) << "the first copy still runs";

  append(1, 1);
  rt_event_raise(ev_jd_flush);
  EXPECT_TRUE(eventually([] { return sequences(file_records(current_journal())) == count_up(1, 1); }));
  EXPECT_TRUE(stop_journal_daemon(daemon).success());
}

TEST(JournalDaemonProcess, WithoutAnInstanceItSaysSoAndFails) {
  const std::string instance = test_installation().instance;
  const ProbeResult result = run_program(KOVRA_JD_PATH, {});
  EXPECT_TRUE(result.exit.exited && !result.exit.signaled);
  EXPECT_EQ(result.exit.code, 1);
  EXPECT_EQ(result.out,
            "\nKovra server for " + instance + " is not up. Start service and try again.\n");
}

}  // namespace
}  // namespace kovra::test
