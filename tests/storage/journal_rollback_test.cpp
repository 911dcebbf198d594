// Rolling transactions back from the journal, in this process against an instance made
// here: records undone from the shared buffer and from a chain of journal files, a
// journal daemon caught between writing records and taking them out of the buffer,
// damaged file tails never used, records of unknown databases skipped, $INCREMENT kept,
// and the rollback of every unfinished transaction at instance start.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "engine/storage/shared/db_job.h"
#include "engine/core/rt_reftext.h"
#include "engine/storage/shared/db_transact_id.h"
#include "engine/runtime/process/rt_job.h"
#include "engine/runtime/process/rt_transact.h"
#include "engine/storage/shared/db_event.h"
#include "engine/storage/shared/db_job_table.h"
#include "engine/storage/journal/db_journal.h"
#include "engine/storage/journal/db_journal_file.h"
#include "engine/storage/journal/db_journal_rollback.h"
#include "engine/storage/shared/db_name_context.h"
#include "engine/storage/shared/db_process_context.h"
#include "engine/storage/shared/db_server_block.h"
#include "engine/storage/files/db_write_flush.h"
#include "platform/clock.h"
#include "platform/file_io.h"
#include "platform/process.h"
#include "service/jd_flush.h"
#include "tests/runtime/global_fixture.h"
#include "tests/support/event_waits.h"
#include "tests/support/journal_buffer.h"
#include "tests/support/journal_writes.h"
#include "tests/support/test_installation.h"

namespace kovra {
namespace {

// One record as the tests look at it.
struct Seen {
  uint32_t kind;
  int64_t tx;
  bool operator==(const Seen&) const = default;
};

std::vector<Seen> kinds_and_ids(const unsigned char* bytes, uint64_t from, uint64_t to) {
  std::vector<Seen> out;
  for (uint64_t at = from; at + kJournalHeaderSize <= to;) {
    JournalRecord header;
    std::memcpy(&header, bytes + at, sizeof header);
    out.push_back({header.kind, header.transaction_id});
    at += header.length + kJournalFrameTrailer;
  }
  return out;
}

// The journal daemon's and the write daemon's answers, given by a thread of this process
// while the test waits for them: a journal flush is the daemon's own (written to the
// current file, synced, taken out of the buffer); a write flush is numbered and answered.
class DaemonAnswers {
 public:
  explicit DaemonAnswers(JournalDaemon& jd) : jd_(jd), thread_([this] { run(); }) {}
  ~DaemonAnswers() {
    stop_.store(true);
    thread_.join();
  }
  DaemonAnswers(const DaemonAnswers&) = delete;
  DaemonAnswers& operator=(const DaemonAnswers&) = delete;
  int write_flushes() const { return write_flushes_.load(); }

 private:
  void run() {
    while (!stop_.load()) {
      const int slot = test::event_wait_single(ev_jd_flush, ev_wd_flush);
      if (slot == ev_jd_flush) {
        if (jd_flush(jd_) == JdFlush::empty) rt_event_raise(ev_jd_done);
      } else if (slot == ev_wd_flush) {
        const uint32_t sequence = db_write_flush_begin();
        db_write_flush_end(sequence, true);
        ++write_flushes_;
        rt_event_raise(ev_wd_done);
      }
    }
  }
  JournalDaemon& jd_;
  std::atomic<bool> stop_{false};
  std::atomic<int> write_flushes_{0};
  std::thread thread_;
};

class RollbackTest : public test::GlobalTest {
 protected:
  void SetUp() override {
    GlobalTest::SetUp();
    rt_job_table_open();
    me_ = platform_process_id();
    ASSERT_EQ(rt_job_register(me_), me_);
    jd_.chain.block = shm_server_block_held();
    jd_.chain.new_journal_id = rt_transact_new_id;
    ASSERT_TRUE(jd_open_journal(jd_.chain));
    answers_ = std::make_unique<DaemonAnswers>(jd_);
  }
  void TearDown() override {
    answers_.reset();
    jd_close(jd_.chain);
    rt_job_unregister(me_);
    rt_job_table_close();
    GlobalTest::TearDown();
  }

  // This process enters (or, with 0, leaves) transaction `tx` without its journal
  // bracket; begin() adds the bracket.
  void as_transaction(int64_t tx) {
    ProcessContext& context = rt_name_utils_context();
    context.transaction_id = tx;
    context.tlevel = tx == 0 ? 0 : 1;
    rt_job_set_tx(me_, tx);
    rt_job_set_tlevel(me_, context.tlevel);
  }
  void begin(int64_t tx) {
    as_transaction(tx);
    db_journal_write_tstart();
  }
  void commit(int64_t tx) {
    as_transaction(tx);
    db_journal_write_tcommit();
    as_transaction(0);
  }

  // The journal daemon's flush, here and now, and a new current file.
  void drain() { ASSERT_NE(jd_flush(jd_), JdFlush::failed); }
  void new_file() { ASSERT_TRUE(jd_switch_file(jd_.chain)); }
  std::string current_file() const { return jd_.chain.block->current_journal; }

  // The records the buffer holds now, and those of a file.
  static std::vector<Seen> buffer_records() {
    const JournalBuffer* b = db_journal_buffer_open();
    return kinds_and_ids(b->records, 0, test::journal_used());
  }
  static std::vector<Seen> file_records(const std::string& path) {
    const std::string bytes = test::read_file(path);
    return kinds_and_ids(reinterpret_cast<const unsigned char*>(bytes.data()), kJournalFileHeaderSize, bytes.size());
  }
  static void append_to_file(const std::string& path, const std::string& bytes) {
    int error = 0;
    const int fd = platform_file_open(path, FileAccess::read_write, error);
    ScopedFile closer(fd);
    uint64_t size = 0;
    ASSERT_TRUE(platform_file_size(fd, size, error));
    ASSERT_TRUE(platform_file_write_at(fd, size, bytes.data(), bytes.size(), error));
  }

  JournalDaemon jd_;
  int32_t me_ = 0;
  std::unique_ptr<DaemonAnswers> answers_;
};

constexpr int64_t kTx = (int64_t(1700000000) << 32) | 5;
constexpr int64_t kOther = kTx + 1;

// Every kind of change is put back from the buffer, newest first; a change of another
// transaction between them, and $INCREMENT, stay.
TEST_F(RollbackTest, BufferRecordsAreUndoneNewestFirst) {
  screen("K ^x,^y,^z,^d,^c,^o,^n S ^x=1,^z(1)=7,^z(1,2)=8,^d=\"abcdef\",^n(1)=\"kept\"");
  begin(kTx);
  screen("S ^x=2,^y=5 K ^z(1) S ^d=\"abXdef\",^x=\"three\" W $I(^c) K ^n(1) S ^n(1,1)=1");
  as_transaction(kOther);
  screen("S ^o=9");
  as_transaction(kTx);
  screen("S ^o(1)=1");

  db_journal_rollback_current();

  EXPECT_EQ(screen("W ^x,\"|\",$D(^y),\"|\",^z(1),^z(1,2),\"|\",^d,\"|\",^c,\"|\",^o,$D(^o(1)),\"|\",^n(1),$D(^n(1,1))"),
            "1|0|78|abcdef|1|90|kept0");
  const ProcessContext& context = rt_name_utils_context();
  EXPECT_EQ(context.tlevel, 0);
  EXPECT_EQ(context.transaction_id, 0);
  EXPECT_EQ(context.journal_on, 1) << "the journal switch is back on";
  EXPECT_EQ(rt_job_get_tx(me_), 0);
  EXPECT_EQ(rt_job_count_in_transaction(), 0);
  const std::vector<Seen> records = buffer_records();
  ASSERT_FALSE(records.empty());
  EXPECT_EQ(records.back(), (Seen{jrn_rollback_mark, kTx}));
  EXPECT_EQ(std::count(records.begin(), records.end(), Seen{jrn_rollback_mark, kTx}), 1);
  EXPECT_EQ(answers_->write_flushes(), 0)
      << "the mark follows the undo at once: a start applies the journal forwards and undoes again at the mark";

  // A second rollback finds the mark and changes nothing more.
  screen("S ^x=42");
  as_transaction(kTx);
  db_journal_rollback_current();
  EXPECT_EQ(screen("W ^x"), "42");
}

// A transaction whose records lie in two journal files and the buffer, with the daemon
// stopped between writing its last records to the file and taking them out of the
// buffer: everything is undone once, and nothing before the transaction.
TEST_F(RollbackTest, TransactionAcrossBufferAndTwoFilesIsUndoneCompletely) {
  screen("K ^s S ^s=0,^s(0)=\"before\"");
  drain();
  begin(kTx);
  screen("S ^s(1)=1,^s=1");
  drain();
  new_file();
  screen("S ^s(2)=2 K ^s(0)");
  drain();
  new_file();
  screen("S ^s(5)=5");
  drain();
  screen("S ^s(3)=3,^s=3");
  // The daemon has written and synced these bytes but not yet taken them out.
  db_journal_buffer_open();
  append_to_file(current_file(), test::journal_bytes());
  db_journal_set_durable(db_journal_position());
  screen("S ^s(4)=4");

  db_journal_rollback_current();

  EXPECT_EQ(screen("W ^s,\"|\",^s(0),\"|\",$D(^s(1)),$D(^s(2)),$D(^s(3)),$D(^s(4)),$D(^s(5))"), "0|before|00000");
}

// A transaction's KILLs of a subtree and then of a whole global of many data blocks,
// with long values, their records partly in the file: the undo puts every node back with
// its value.
TEST_F(RollbackTest, BigKillIsUndoneNodeByNode) {
  screen("K ^k F i=1:1:6000 S ^k(i\\1000,i)=$J(i,i#50+1)");
  screen("S ^k=\"top\",^k(2)=\"two\",^k(3,\"long\")=$J(\"\",5000)_\"end\",^k(4,\"long\")=$J(\"\",3000)");
  // The nodes found, those with their own value, and the two above them.
  const auto check = [this] {
    screen("S n=0,ok=0,a=\"\" F  S a=$O(^k(a)) Q:a=\"\"  S b=\"\" F  S b=$O(^k(a,b)) Q:b=\"\"  "
           "S n=n+1,ok=ok+(^k(a,b)=$S(b'=\"long\":$J(b,b#50+1),a=3:$J(\"\",5000)_\"end\",1:$J(\"\",3000)))");
    return screen("W n,\"|\",ok,\"|\",$G(^k),$G(^k(2))");
  };
  const std::string whole = "6002|6002|toptwo";
  ASSERT_EQ(check(), whole);
  drain();
  begin(kTx);
  screen("K ^k(2)");
  drain();
  screen("K ^k");
  EXPECT_EQ(screen("W $D(^k)"), "0");

  db_journal_rollback_current();

  EXPECT_EQ(check(), whole);
}

// Bytes at a file's end that do not make a record are never used: a torn tail is
// stepped over to the last record a forward walk frames; a record of a kind that does
// not exist stops the rollback, which says so.
TEST_F(RollbackTest, DamagedFileTailIsNeverUsed) {
  // A data record of transaction `tx`: its leading length `leading`, its trailing 36.
  auto record = [](uint32_t kind, uint32_t leading, int64_t tx) {
    std::string r(40, '\0');
    const uint32_t length = 36;
    std::memcpy(r.data(), &leading, 4);
    std::memcpy(r.data() + 4, &kind, 4);
    std::memcpy(r.data() + 12, &tx, 8);
    std::memcpy(r.data() + length, &length, 4);
    return r;
  };
  const struct {
    const char* what;
    std::string tail;
    bool complete;  // the walk reached the transaction's start
  } cases[] = {
      {"half a record", record(jrn_set_full, 36, kTx).substr(0, 21), true},
      {"a trailing length longer than the file", std::string("\x01\x02\x03\x04\xff\xff\x00\x00", 8), true},
      {"leading and trailing lengths differ", record(jrn_set_full, 32, kTx), true},
      {"kind out of range", record(99, 36, kTx), false},
      {"fixed-size kind of the wrong size", record(jrn_tstart, 36, kTx), false},
  };
  int64_t tx = kTx;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ++tx;
    screen("K ^t S ^t=\"old\"");
    begin(tx);
    screen("S ^t=\"new\",^t(1)=1");
    drain();
    append_to_file(current_file(), c.tail);
    const std::string log_path = test::test_installation().home + "kovra.log";
    const size_t log_before = test::read_file(log_path).size();

    EXPECT_EQ(db_journal_rollback_dead(me_, tx), c.complete);

    EXPECT_EQ(screen("W ^t,$D(^t(1))"), c.complete ? "old0" : "new1");
    const std::string logged = test::read_file(log_path).substr(log_before);
    EXPECT_NE(logged.find(current_file()), std::string::npos) << "the damage is logged: " << logged;
    EXPECT_EQ(rt_job_get_tx(me_), 0);
    new_file();  // the next case starts on a sound file
  }
}

// Whoever held mutex_journal when the rollback began, nobody holds it afterwards, and the
// undo ran all the same (it takes mutex_cache, which must never wait behind
// mutex_journal held by the same rollback).
TEST_F(RollbackTest, LockStatesLeaveMutexJournalFree) {
  const struct {
    JournalLockState state;
    bool caller_holds;
  } cases[] = {{jls_take, false}, {jls_held, true}, {jls_none, false}};
  int64_t tx = kTx;
  for (const auto& c : cases) {
    SCOPED_TRACE(int(c.state));
    screen("K ^l S ^l=\"old\"");
    begin(++tx);
    screen("S ^l=\"new\"");
    if (c.caller_holds) mutex_acquire(mutex_journal);
    db_journal_rollback_process(me_, tx, c.state, {});
    EXPECT_EQ(mutex_table_open()->slots[mutex_journal].owner, 0);
    EXPECT_EQ(screen("W ^l"), "old");
  }
}

// Building one record by hand for db_journal_apply_record.
std::vector<unsigned char> set_full_record(const std::string& nspace, const std::string& name, int64_t tx,
                                           const std::string& old_value) {
  std::vector<unsigned char> r(kJournalHeaderSize);
  auto counted = [&](const std::string& s) {
    const uint16_t n = uint16_t(s.size());
    r.insert(r.end(), reinterpret_cast<const unsigned char*>(&n), reinterpret_cast<const unsigned char*>(&n) + 2);
    r.insert(r.end(), s.begin(), s.end());
  };
  counted(nspace);
  counted(name);
  r.push_back(0);  // no subscripts
  counted(old_value);
  counted("new");
  const JournalRecord header{uint32_t(r.size()), jrn_set_full, 1, tx};
  std::memcpy(r.data(), &header, sizeof header);
  return r;
}

// A record is undone only on a known, mounted database in the filter; a malformed one
// and the kinds that are not undone are skipped.
TEST_F(RollbackTest, ApplySkipsWhatItCannotOrMayNotUndo) {
  database("SPARE").mount = 0;
  const int32_t user = db_config_namespace_index(nullptr);
  const int32_t other = user + 1;
  std::vector<unsigned char> malformed = set_full_record("USER", "A", kTx, "v");
  malformed[kJournalHeaderSize + 6] = 200;  // the name's length runs past the record
  std::vector<unsigned char> increment = set_full_record("USER", "A", kTx, "v");
  increment[4] = jrn_increment;
  const struct {
    const char* what;
    std::vector<unsigned char> record;
    std::vector<int32_t> filter;
    bool undone;
    const char* after;  // ^A afterwards
  } cases[] = {
      {"known database", set_full_record("USER", "A", kTx, "v1"), {}, true, "v1"},
      {"in the filter", set_full_record("USER", "A", kTx, "v2"), {other, user}, true, "v2"},
      {"namespace that does not exist", set_full_record("NOSUCH", "A", kTx, "x"), {}, false, "v2"},
      {"database not mounted", set_full_record("SPARE", "A", kTx, "x"), {}, false, "v2"},
      {"not in the filter", set_full_record("USER", "A", kTx, "x"), {other}, false, "v2"},
      {"malformed reference", malformed, {}, false, "v2"},
      {"$INCREMENT", increment, {}, false, "v2"},
  };
  screen("K ^A S ^A=\"start\"");
  const size_t journalled = buffer_records().size();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(db_journal_apply_record(c.record.data(), uint32_t(c.record.size()), c.filter), c.undone);
    EXPECT_EQ(screen("W ^A"), c.after);
  }
  EXPECT_EQ(buffer_records().size(), journalled) << "an undo journals nothing";
  EXPECT_EQ(rt_name_utils_context().journal_on, 1);
}

// At instance start every transaction that was neither committed at its outermost
// level nor rolled back is undone, across files, back to the last quiet point; the
// list of finished transactions has no cap; each undone transaction gets its mark and
// the run ends with a marker.
TEST_F(RollbackTest, RollbackAllUndoesOnlyUnfinishedTransactions) {
  screen("K ^a,^b,^c,^n,^q,^z S ^z=\"before the quiet point\"");
  constexpr int64_t kGone = kTx - 100;  // unfinished, but before the quiet point
  begin(kGone);
  screen("S ^z=\"after\"");
  as_transaction(0);
  ASSERT_TRUE(db_journal_try_write_marker());  // as if no transaction had been open here
  constexpr int64_t kCommitted = kTx, kOpen = kTx + 1, kRolled = kTx + 2, kNested = kTx + 3;
  begin(kCommitted);
  screen("S ^a=1");
  begin(kOpen);
  screen("S ^b=1");
  as_transaction(0);
  screen("S ^n=1");
  drain();
  new_file();
  commit(kCommitted);
  begin(kNested);
  screen("S ^q=1");
  rt_name_utils_context().tlevel = 2;
  db_journal_write_tcommit();  // an inner commit does not finish it
  as_transaction(kOpen);
  screen("S ^b(1)=2");
  begin(kRolled);
  screen("S ^c=1");
  as_transaction(0);
  db_journal_write_rollback_mark(uint32_t(me_), kRolled);
  screen("S ^c=\"after its rollback\"");
  // Finished transactions beyond any fixed list: one committed long before them would
  // be undone if its commit fell off the list.
  for (int64_t i = 1; i <= 10001; ++i) {
    commit(kTx + 1000 + i);
    if (i % 1000 == 0) drain();  // the buffer never asks the daemon thread itself
  }
  // A flush that began after every commit and ended: they all count.
  db_journal_write_flush_begin(1);
  db_journal_write_flush_done(1);
  drain();

  ASSERT_TRUE(db_journal_rollback_all());

  EXPECT_EQ(screen("W ^a,\"|\",$D(^b),\"|\",^c,\"|\",^n,\"|\",$D(^q),\"|\",^z"),
            "1|0|after its rollback|1|0|after");
  std::vector<Seen> tail = file_records(current_file());
  ASSERT_GE(tail.size(), 3u);
  tail.erase(tail.begin(), tail.end() - 3);
  const std::vector<Seen> expected = {{jrn_rollback_mark, kOpen}, {jrn_rollback_mark, kNested}, {jrn_marker, 0}};
  EXPECT_EQ(tail, expected) << "one mark per undone transaction, then the quiet point, all durable";
}

// The start applies every record after the begin record of the newest flush whose done
// record is in the journal forwards (the data files hold only what came before it), so
// a commit after it counts; then it undoes what neither committed nor rolled back, a
// commit an earlier start revoked included. The walk back passes markers until it is
// behind that flush and every transaction it undoes has met its start. Run again, as
// after a cut during it, it ends with the same data.
TEST_F(RollbackTest, RollbackAllBringsForwardWhatFollowsTheNewestCompletedFlush) {
  screen("K ^d,^e,^f,^g,^h");
  as_transaction(0);
  ASSERT_TRUE(db_journal_try_write_marker());
  constexpr int64_t kKept = kTx, kRevoked = kTx + 1, kLate = kTx + 2, kOpen = kTx + 3;
  begin(kKept);
  screen("S ^d=1");
  commit(kKept);
  db_journal_write_flush_begin(1);
  db_journal_write_flush_done(1);
  // Revoked by a start that was cut short: a later completed flush does not bring it back.
  begin(kRevoked);
  screen("S ^f=1");
  commit(kRevoked);
  test::journal_write_header_only(jrn_tcommit_revoked, uint32_t(me_), kRevoked);
  db_journal_write_flush_begin(2);
  db_journal_write_flush_done(2);
  // Committed after the newest completed flush began, with a marker behind its commit.
  begin(kLate);
  screen("S ^e=1,^e(2)=2 K ^e(2)");
  commit(kLate);
  as_transaction(0);
  ASSERT_TRUE(db_journal_try_write_marker());
  screen("S ^g=1,^g=2");
  begin(kOpen);
  screen("S ^h=1");
  as_transaction(0);
  db_journal_write_flush_begin(3);  // a flush that never ended
  drain();
  // The data as flush 2 left it: nothing journalled after its begin record.
  const auto as_flush_two_left_it = [this] {
    ProcessContext& context = rt_name_utils_context();
    context.journal_on = 0;
    screen("K ^e,^g,^h S ^f=1");
    context.journal_on = 1;
  };
  as_flush_two_left_it();

  ASSERT_TRUE(db_journal_rollback_all());

  const std::string expected = "1|10|0|2|0";
  const std::string check = "W ^d,\"|\",^e,$D(^e(2)),\"|\",$D(^f),\"|\",^g,\"|\",$D(^h)";
  EXPECT_EQ(screen(check), expected);
  const std::vector<Seen> records = file_records(current_file());
  const auto count = [&records](Seen seen) { return std::count(records.begin(), records.end(), seen); };
  EXPECT_EQ(count({jrn_tcommit_revoked, kLate}), 0) << "no commit is revoked any more";
  EXPECT_EQ(count({jrn_rollback_mark, kLate}), 0);
  EXPECT_EQ(count({jrn_rollback_mark, kKept}), 0);
  EXPECT_EQ(count({jrn_rollback_mark, kRevoked}), 1);
  EXPECT_EQ(count({jrn_rollback_mark, kOpen}), 1);
  EXPECT_EQ(records.back(), (Seen{jrn_marker, 0}));
  const std::string log = test::read_file(test::test_installation().home + "kovra.log");
  EXPECT_NE(log.find("Rolled back 2 unfinished transaction(s)."), std::string::npos) << log;
  EXPECT_NE(log.find("journal record(s) after the last completed write flush applied."), std::string::npos) << log;

  // Cut short after its marks were durable and before any flush: the next start applies
  // the same records, the marks undoing their transactions again.
  as_flush_two_left_it();
  ASSERT_TRUE(db_journal_rollback_all());
  EXPECT_EQ(screen(check), expected);
  EXPECT_EQ(count({jrn_rollback_mark, kOpen}), 1) << "the first run's mark only";
}

// Without a journal daemon the start's rollback gives up on its waits instead of
// hanging: the wait for durable records ends at its limit.
TEST_F(RollbackTest, WaitForTheJournalEndsAtItsLimit) {
  answers_.reset();  // no daemon answers from here on
  screen("S ^w=1");
  const int64_t begin = platform_monotonic_ms();
  EXPECT_FALSE(db_journal_wait_durable(db_journal_position(), 300));
  const int64_t waited = platform_monotonic_ms() - begin;
  EXPECT_GE(waited, 300);
}

// The check of a journal file: readable and writable, a header's size, the signature in
// any case.
TEST_F(RollbackTest, CheckFileWantsSizeAndSignature) {
  const std::string folder = test::test_installation().home;
  JournalFileHeader header = db_journal_header_make("", 1);
  const std::string sound(reinterpret_cast<const char*>(&header), sizeof header);
  std::string upper = sound;
  std::memcpy(upper.data() + offsetof(JournalFileHeader, signature), "KVRJRNL", 7);
  std::string wrong = sound;
  wrong[offsetof(JournalFileHeader, signature)] = 'x';
  const struct {
    const char* name;
    std::string bytes;
    bool accepted;
  } cases[] = {
      {"sound", sound, true},
      {"upper", upper, true},
      {"short", sound.substr(0, 4095), false},
      {"wrong", wrong, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::write_home_file(std::string("check_") + c.name, c.bytes);
    EXPECT_EQ(db_journal_check_file(folder + "check_" + c.name), c.accepted);
  }
  EXPECT_FALSE(db_journal_check_file(folder + "check_missing"));
}

}  // namespace
}  // namespace kovra
