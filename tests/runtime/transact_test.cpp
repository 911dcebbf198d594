// Transactions inside one process of an instance made here: the id generator, the
// level limit, the journal records of nested brackets, the quiet-point marker, and a
// commit whose sync fails. Threads stand in for the journal and write daemons.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include "engine/core/rt_error.h"
#include "engine/storage/shared/db_job.h"
#include "engine/core/rt_reftext.h"
#include "engine/runtime/process/rt_job.h"
#include "engine/runtime/process/rt_transact.h"
#include "engine/storage/shared/db_transact_id.h"
#include "engine/storage/shared/db_event.h"
#include "engine/storage/shared/db_job_table.h"
#include "engine/storage/journal/db_journal.h"
#include "engine/storage/shared/db_name_context.h"
#include "engine/storage/shared/db_process_context.h"
#include "engine/storage/shared/db_server_block.h"
#include "engine/storage/files/db_write_flush.h"
#include "platform/clock.h"
#include "platform/process.h"
#include "tests/support/event_waits.h"
#include "tests/support/journal_buffer.h"
#include "tests/support/test_storage_instance.h"
#include "tests/support/value_helpers.h"

namespace kovra {
namespace {

// The second goes in the high 32 bits and the counter in the low 32, so ids compared as unsigned
// order by second first, then by counter. The cast comes before the shift because shifting a
// 32-bit value by 32 is undefined.
uint64_t id_of(uint32_t second, uint32_t counter) { return uint64_t(second) << 32 | counter; }

// ---- the generator's step ----------------------------------------------------------------

struct StepCase {
  const char* what;
  // The stored state before the step and the clock's second handed to it; the want_ pair is the
  // state the step must leave behind.
  uint32_t second, counter, now;
  uint32_t want_second, want_counter;
};

constexpr uint32_t kSecond = 1800000000;  // 2027

TEST(TransactIdStep, EachIdIsAboveTheOneBefore) {
  const StepCase cases[] = {
      {"same second: the counter goes on", kSecond, 5, kSecond, kSecond, 6},
      {"a later second starts at 0", kSecond, 5, kSecond + 1, kSecond + 1, 0},
      {"a clock gone back keeps the stored second", kSecond, 5, kSecond - 100, kSecond, 6},
      {"the counter's end moves into the next second", kSecond, 0x7FFFFFFC, kSecond, kSecond + 1, 0},
      {"2038: a second above 2^31 is later", 0x7FFFFFF0u, 3, 0x80000010u, 0x80000010u, 0},
      {"after 2038 an earlier clock keeps the second", 0x80000010u, 3, 0x7FFFFFF0u, 0x80000010u, 4},
  };
  for (const StepCase& c : cases) {
    SCOPED_TRACE(c.what);
    // Working copies: the step advances both in place, and the case's own values are still needed
    // for the last comparison.
    uint32_t second = c.second, counter = c.counter;
    const int64_t id = rt_transact_id_step(second, counter, c.now);
    EXPECT_EQ(second, c.want_second);
    EXPECT_EQ(counter, c.want_counter);
    EXPECT_EQ(uint64_t(id), id_of(c.want_second, c.want_counter));
    // Compared unsigned, since a second of 0x80000010 sets the top bit and makes the int64 id
    // negative; a signed comparison would put it below the id before it.
    EXPECT_GT(uint64_t(id), id_of(c.second, c.counter));
  }
}

TEST(TransactNewId, IdsCarryTheClockAndIncreaseThroughTheServerBlock) {
  test::TestStorageInstance instance;
  ServerBlock* block = shm_server_block_held();
  // The generator's clock: time() reads a coarser one, up to a tick behind.
  const auto now = [] { return uint32_t(uint64_t(platform_wall_ms() / 1000)); };
  // Clock readings on both sides of the loop bound the ids' seconds. An exact second can't be
  // asked for, as the clock may tick between two ids.
  const uint32_t before = now();
  std::vector<uint64_t> ids;
  for (int i = 0; i < 5; ++i) ids.push_back(uint64_t(rt_transact_new_id()));
  const uint32_t after = now();
  for (size_t i = 1; i < ids.size(); ++i) EXPECT_GT(ids[i], ids[i - 1]);
  EXPECT_GE(uint32_t(ids.front() >> 32), before);
  EXPECT_LE(uint32_t(ids.back() >> 32), after);
  EXPECT_EQ(id_of(uint32_t(block->tsn_second), uint32_t(block->tsn_counter)), ids.back())
      << "the generator keeps the last id";

  // A generator ahead of the clock (restored from a journal of a faster clock).
  block->tsn_second = int32_t(after + 3600);
  // With the stored second an hour ahead, the next id keeps that second and only the counter
  // moves, from 7 to 8.
  block->tsn_counter = 7;
  EXPECT_EQ(uint64_t(rt_transact_new_id()), id_of(after + 3600, 8));
}

// ---- commands in a process of an instance made here ------------------------------------

// The daemons' answers without their files: each journal flush request counts the
// journal as durable and answers done, or failed; each write flush request numbers a
// flush and answers done, or failed. These tests change no block.
class FakeDaemons {
 public:
  FakeDaemons()
      : journal_([this] { run(ev_jd_flush, ev_jd_exit, journal_flushes_); }),
        write_([this] { run(ev_wd_flush, ev_wd_stop, write_flushes_); }) {}
  // A loop looks at stop_ only between waits, so each join returns after the wait in progress has
  // ended. The flag must be set before the first join, or the threads would go on for ever.
  ~FakeDaemons() {
    stop_ = true;
    journal_.join();
    write_.join();
  }
  void fail(bool yes) { fail_ = yes; }
  int journal_flushes() const { return journal_flushes_.load(); }
  int write_flushes() const { return write_flushes_.load(); }

 private:
  void run(int request, int stop, std::atomic<int>& count) {
    while (!stop_) {
      // A negative result means there is no request to answer; going round again is what lets the
      // loop notice stop_.
      if (test::event_wait_single(request, stop) < 0) continue;
      const bool ok = !fail_;
      if (request == ev_jd_flush) {
        // The durable position moves before the done event is raised, so a committer woken by the
        // event already finds its records covered. A failed flush leaves the position where it
        // was.
        if (ok) db_journal_set_durable(db_journal_position());
        // Counted before the event, so that a test whose commit has returned can rely on seeing
        // the flush in journal_flushes().
        ++count;
        rt_event_raise(ok ? ev_jd_done : ev_jd_failed);
        continue;
      }
      // The flush is ended under the number it was given at its beginning, with the result, also
      // when it failed; only then is the event raised.
      const uint32_t sequence = db_write_flush_begin();
      db_write_flush_end(sequence, ok);
      ++count;
      rt_event_raise(ok ? ev_wd_done : ev_wd_failed);
    }
  }
  std::atomic<bool> stop_{false};
  std::atomic<bool> fail_{false};
  std::atomic<int> journal_flushes_{0};
  std::atomic<int> write_flushes_{0};
  // The threads are declared last because members are initialised in this order: both loops use
  // the flags and counters above as soon as they start.
  std::thread journal_;
  std::thread write_;
};

// The part of a journal record these tests compare. The process id is left out because
// own_records() has already filtered by it.
struct TxRecord {
  uint32_t kind;
  int64_t tx;
  int32_t body;  // the int32 of kinds 2 and 6, else 0
  bool operator==(const TxRecord&) const = default;
};

// GoogleTest finds this through the type's namespace and prints the fields in a failed comparison
// instead of raw bytes.
void PrintTo(const TxRecord& r, std::ostream* os) { *os << "{" << r.kind << ", " << r.tx << ", " << r.body << "}"; }

// This process's records in the journal buffer, oldest first.
std::vector<TxRecord> own_records() {
  std::vector<TxRecord> records;
  const uint32_t used = test::journal_used();
  const JournalBuffer* b = db_journal_buffer();
  // Steps from frame to frame by the record's length plus the trailer, so the walk holds only
  // while it starts at the first frame and the used part ends on a whole one.
  for (uint32_t at = 0; at < used;) {
    JournalRecord head;
    // Copied out rather than read in place, since a frame may start at an address not aligned for
    // the header.
    std::memcpy(&head, b->records + at, sizeof head);
    int32_t body = 0;
    // These two kinds carry a level, read 20 bytes from the start of the record; for the others
    // body stays 0, which is what the expected lists contain.
    if (head.kind == jrn_tstart_nested || head.kind == jrn_tcommit) std::memcpy(&body, b->records + at + 20, 4);
    if (head.process_id == uint32_t(platform_process_id())) records.push_back({head.kind, head.transaction_id, body});
    at += head.length + kJournalFrameTrailer;
  }
  return records;
}

// Reads the level from the shared job table rather than from the process context, so a test can
// check that the two agree. Without an entry it gives -1, which can't be mistaken for level 0.
int32_t own_entry_level() {
  int32_t count = 0;
  const JobEntry* table = rt_job_table_held(count);
  for (int32_t i = 0; i < count; ++i)
    if (table[i].pid == platform_process_id()) return table[i].tlevel;
  return -1;
}

// Each test gets its own instance with this process registered in the job table, which the
// transaction calls need for the entry they update. TearDown runs before the members are
// destroyed, so the table is closed while the instance still exists.
struct TransactTest : testing::Test {
  void SetUp() override {
    ASSERT_EQ(rt_job_register(platform_process_id()), platform_process_id());
    context = &rt_name_utils_context();
  }
  void TearDown() override { rt_job_table_close(); }

  // Declared before the daemons: the instance is there when their threads start, and goes only
  // after they have been joined.
  test::TestStorageInstance instance;
  FakeDaemons daemon;
  ProcessContext* context = nullptr;
};

TEST_F(TransactTest, NestedBracketsWriteTheirRecordsAndEndAtTheOuterCommit) {
  std::vector<int32_t> levels;
  rt_transact_start();
  const int64_t tx = context->transaction_id;
  ASSERT_NE(tx, 0);
  EXPECT_EQ(rt_job_get_tx(platform_process_id()), tx);
  levels.push_back(context->tlevel);
  rt_transact_start();
  levels.push_back(context->tlevel);
  EXPECT_EQ(own_entry_level(), 2) << "the job entry mirrors $TLEVEL";
  rt_transact_commit();
  levels.push_back(context->tlevel);
  EXPECT_EQ(context->transaction_id, tx) << "an inner commit keeps the transaction";
  rt_transact_commit();
  levels.push_back(context->tlevel);

  EXPECT_EQ(levels, (std::vector<int32_t>{1, 2, 1, 0}));
  EXPECT_EQ(context->transaction_id, 0);
  EXPECT_EQ(rt_job_get_tx(platform_process_id()), 0);
  EXPECT_EQ(own_entry_level(), 0);
  // A nested start records the level it came from, 1, and a commit the level it ends, so the two
  // commits carry 2 and then 1. The marker comes first, with transaction 0, because no transaction
  // was open when the outer start ran.
  EXPECT_EQ(own_records(), (std::vector<TxRecord>{{jrn_marker, 0, 0},
                                                {jrn_tstart, tx, 0},
                                                {jrn_tstart_nested, tx, 1},
                                                {jrn_tcommit, tx, 2},
                                                {jrn_tcommit, tx, 1}}));
  EXPECT_GE(daemon.journal_flushes(), 1) << "the outer commit waited for the journal's sync";
  EXPECT_EQ(daemon.write_flushes(), 0) << "and for no write flush";
}

TEST_F(TransactTest, NestingStopsAtTheLevelLimit) {
  struct Case {
    int32_t limit;
  } cases[] = {{1}, {3}, {255}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.limit);
    // The limit is taken from the server block at run time, so each case takes effect at the next
    // start without a new instance.
    shm_server_block_held()->transact_level_limit = c.limit;
    for (int32_t level = 1; level <= c.limit; ++level) rt_transact_start();
    // Taken after the last accepted start, so that a difference can only come from the refused
    // one.
    const size_t records = own_records().size();
    EXPECT_EQ(test::raised([] { rt_transact_start(); }), "TLEVEL ,ZTLEVEL, rt_transact*91");
    EXPECT_EQ(context->tlevel, c.limit);
    EXPECT_EQ(own_entry_level(), c.limit);
    EXPECT_EQ(own_records().size(), records) << "the refused TSTART writes nothing";
    while (context->tlevel > 0) rt_transact_commit();
  }
}

TEST_F(TransactTest, CommitOutsideATransactionIsRefusedAndWritesNothing) {
  // At level 0 the commit raises before it writes a record or changes the level.
  EXPECT_EQ(test::raised([] { rt_transact_commit(); }), "COMMAND ,ZCOMMAND, rt_transact*108");
  EXPECT_TRUE(own_records().empty());
  EXPECT_EQ(context->tlevel, 0);
  EXPECT_EQ(test::raised([] { rt_transact_restart(); }), "UNIMPLEMENTED ,ZUNIMPLEMENTED, rt_transact*99");
}

TEST_F(TransactTest, MarkerOnlyWhenNoOtherProcessIsInATransaction) {
  constexpr int32_t kOther = 0x7FFF0001;
  ASSERT_EQ(rt_job_register(kOther), kOther);
  // A level above 0 in the job table is all it takes to count as an open transaction; the other
  // process exists only as this entry.
  rt_job_set_tlevel(kOther, 1);
  rt_transact_start();
  const int64_t tx = context->transaction_id;
  rt_transact_commit();
  EXPECT_EQ(own_records(), (std::vector<TxRecord>{{jrn_tstart, tx, 0}, {jrn_tcommit, tx, 1}}))
      << "another transaction is open: no quiet point";
  // The result 1 tells that another process is in a transaction. The call also puts this process's
  // own entry into transaction 5, which is why that entry is cleared by hand below.
  EXPECT_EQ(rt_job_begin_tx(platform_process_id(), 5), 1);

  rt_job_set_tlevel(kOther, 0);
  rt_job_set_tx(platform_process_id(), 0);
  rt_job_set_tlevel(platform_process_id(), 0);
  // With both entries at level 0 the result is 0, and the call itself writes the marker and sets
  // this entry's transaction and level; no TSTART is involved here.
  EXPECT_EQ(rt_job_begin_tx(platform_process_id(), 6), 0);
  EXPECT_EQ(own_records().back(), (TxRecord{jrn_marker, 0, 0}));
  EXPECT_EQ(rt_job_get_tx(platform_process_id()), 6);
  EXPECT_EQ(own_entry_level(), 1);
}

TEST_F(TransactTest, AFailedFlushIsAnErrorAndStillEndsTheTransaction) {
  daemon.fail(true);
  // The start succeeds although the daemons already fail; the error comes out at the outer commit,
  // which waits for the sync.
  rt_transact_start();
  const int64_t tx = context->transaction_id;
  EXPECT_EQ(test::raised([] { rt_transact_commit(); }), "DATABASE ,ZDATABASE, rt_transact*130");
  // The level and the transaction are already cleared when the error reaches the caller, and the
  // commit record stays in the buffer. A caller that catches the error must not commit again,
  // since at level 0 that raises COMMAND.
  EXPECT_EQ(context->tlevel, 0);
  EXPECT_EQ(context->transaction_id, 0);
  EXPECT_EQ(rt_job_get_tx(platform_process_id()), 0);
  EXPECT_EQ(own_records().back(), (TxRecord{jrn_tcommit, tx, 1}));
}

}  // namespace
}  // namespace kovra
