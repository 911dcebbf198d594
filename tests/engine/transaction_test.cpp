// Whole-program tests of transactions: real `kovra` engines with the real journal and
// write daemons against a test instance. Brackets and $TLEVEL, locks kept to the end of
// the transaction, the commit that returns only once its flush is done, markers written
// only where no transaction is open, and a process that leaves with its transaction open.
#include <signal.h>

#include <atomic>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "engine/storage/shared/db_event.h"
#include "engine/storage/shared/db_job_table.h"
#include "engine/storage/journal/db_journal.h"
#include "engine/storage/journal/db_journal_file.h"
#include "engine/storage/shared/db_mutex.h"
#include "engine/storage/shared/db_server_block.h"
#include "engine/storage/files/db_write_flush.h"
#include "platform/file_io.h"
#include "tests/engine/engine_fixture.h"
#include "tests/service/daemon_control.h"
#include "tests/support/event_waits.h"
#include "tests/support/probe_runner.h"

namespace kovra::test {
namespace {

// The id generator's state. A TSTART takes its id before it waits for the journal: with
// the journal held here, a new id means an engine waits there.
using TransactionId = std::pair<int32_t, int32_t>;
TransactionId last_transaction_id() {
  ServerBlock* block = shm_server_block_held();
  return {std::atomic_ref<int32_t>(block->tsn_second).load(), std::atomic_ref<int32_t>(block->tsn_counter).load()};
}

struct TransactionTest : EngineTest, JournalAndWriteDaemons {
  void SetUp() override {
    EngineTest::SetUp();
    start_daemons();
  }
  void TearDown() override {
    stop_daemons();
    EngineTest::TearDown();
  }

  // A new instance whose TEMP has no journal, daemons included.
  void restart_with_unjournalled_temp() {
    stop_daemons();
    stop_instance();
    StorageOptions options = default_storage();
    options.databases[2].journal = false;
    start_instance("", "", options);
    start_daemons();
  }

  // A new instance with these Process lines, daemons included.
  void restart_with(const std::string& process_lines) {
    stop_daemons();
    stop_instance();
    start_instance("", process_lines);
    start_daemons();
  }

};

TEST_F(TransactionTest, BracketsNestAndCommitEndsOneLevel) {
  struct Case {
    const char* line;
    const char* out;
  } cases[] = {
      {"TS  TS  W $TL TC  TC  W $TL", "20"},
      {"TSTART  W $TL TCOMMIT  W $TL", "10"},
      {"W $TL", "0"},
      {"TS  TC  TS  W $TL TC  W $TL", "10"},
      {"TS  ZSYNC  W $TL TC", "1"},
  };
  for (const Case& c : cases) EXPECT_EQ(x_output(c.line), c.out) << c.line;
  const std::vector<std::pair<std::string, std::string>> errors = {
      {kShowError + "TC", ",ZCOMMAND,"},
      {kShowError + "TC  W \"not reached\"", ",ZCOMMAND,"},
      {kShowError + "TRESTART", ",ZUNIMPLEMENTED,"},
  };
  for (const auto& [line, out] : errors) EXPECT_EQ(x_output(line), out) << line;
}

// A lock released inside a transaction stays with it until the outermost TCOMMIT.
TEST_F(TransactionTest, ALockReleasedInsideIsKeptUntilTheOuterCommit) {
  EngineProcess holder({});
  holder.write("L +^X TS  TS  L -^X TC  W \"inner\",!\n");
  ASSERT_TRUE(holder.read_until("inner")) << holder.out;
  const auto other_gets_it = [] { return x_output("L +^X:0 W $T"); };
  EXPECT_EQ(other_gets_it(), "0") << "released, but its transaction is open";
  holder.write("TC  W \"outer\",!\n");
  ASSERT_TRUE(holder.read_until("outer")) << holder.out;
  EXPECT_EQ(other_gets_it(), "1");
  EXPECT_TRUE(holder.finish().exit.success());
}

// The outermost TCOMMIT returns once the journal file is durable up to its commit
// record, with no write flush; one whose transaction changed a database without a
// journal (TEMP here) also waits for a write flush that began after it.
TEST_F(TransactionTest, CommitReturnsOnceItsRecordsAreDurableAndWithoutAJournalAfterAFlush) {
  restart_with_unjournalled_temp();
  ASSERT_EQ(kill(write_daemon, SIGSTOP), 0);
  EngineProcess engine({});
  engine.write("TS  S ^T(1)=1 TC  W \"committed\",!\n");
  ASSERT_TRUE(engine.read_until("committed")) << "it waits for no write flush: " << engine.out;
  EXPECT_GE(db_journal_control()->durable, db_journal_control()->appended)
      << "every record up to the commit's is in the journal file";
  engine.write("TS  S ^T(2)=2,^|\"TEMP\"|T(2)=2 TC  W \"temp\",!\n");
  EXPECT_FALSE(engine.read_until("temp", 1500)) << "returned with the write daemon held";
  const uint32_t begun_while_waiting = db_write_flush_counters().begun;
  ASSERT_EQ(kill(write_daemon, SIGCONT), 0);
  ASSERT_TRUE(engine.read_until("temp")) << engine.out;
  const WriteFlushCounters at_return = db_write_flush_counters();
  EXPECT_TRUE(db_write_flush_reached(at_return.done, begun_while_waiting + 1))
      << "done " << at_return.done << ", begun at the commit " << begun_while_waiting;
  EXPECT_TRUE(engine.finish().exit.success());
}

// Without a write daemon a commit of journalled changes succeeds; one that changed a
// database without a journal never reports success. Once the daemon was asked to stop
// and has ended no flush will come: that commit fails at once and the log says why. A
// daemon that ended unasked is restarted by its supervisor: the commit waits for it up
// to its bound.
TEST_F(TransactionTest, WithoutAWriteDaemonTheCommitDoesNotReportSuccess) {
  restart_with_unjournalled_temp();
  stop_daemons();
  journal_daemon = start_daemon(KOVRA_JD_PATH, ev_jd_exit);
  EXPECT_EQ(x_output(kShowError + "TS  S ^T(3)=3 TC  W \"committed\""), "committed");
  const std::string gone = ": the write daemon has stopped; the transaction's changes are not durable.";
  const std::string line = kShowError + "TS  S ^|\"TEMP\"|T(2)=2 TC  W \"committed\"";
  EngineProcess stopped({"-x", line});
  const pid_t first = stopped.pid();
  const EngineResult r = stopped.finish(kHangMs);
  EXPECT_TRUE(r.exit.success());
  EXPECT_EQ(r.out, ",ZDATABASE,");
  EXPECT_NE(log_text().find("TCOMMIT of process " + std::to_string(first) + gone), std::string::npos) << log_text();

  test::event_wait_single(ev_wd_stop, ev_wd_stop);  // the request taken: as if the daemon had ended unasked
  const int64_t begin = platform_monotonic_ms();
  EngineProcess unasked({"-x", line});
  const pid_t second = unasked.pid();
  const EngineResult later = unasked.finish(kHangMs);
  EXPECT_TRUE(later.exit.success());
  EXPECT_EQ(later.out, ",ZDATABASE,");
  EXPECT_GE(platform_monotonic_ms() - begin, 25000) << "it waited for the flush before giving up";
  EXPECT_EQ(log_text().find("TCOMMIT of process " + std::to_string(second) + gone), std::string::npos) << log_text();
}

// The journal file's transactions and the markers engines wrote when theirs began.
struct JournalWalk {
  int commits = 0;           // outermost commits of transactions seen starting
  int engine_markers = 0;
  int daemon_markers = 0;    // the journal daemon's stop markers
  int markers_in_open = 0;   // markers written while a transaction was open
  int left_open = 0;
  bool whole = false;        // read to its end
};

JournalWalk walk_journal(const std::string& path, pid_t journal_daemon) {
  JournalWalk walk;
  int error = 0;
  const int fd = platform_file_open(path, FileAccess::read_only, error);
  if (fd < 0) return walk;
  ScopedFile closer(fd);
  uint64_t size = 0, position = kJournalFileHeaderSize;
  if (!platform_file_size(fd, size, error)) return walk;
  std::set<int64_t> open;
  JournalRecordRef ref;
  JournalStep step;
  while ((step = db_journal_record_after(fd, size, position, ref, error)) == JournalStep::record) {
    JournalRecord head{};
    int32_t body = 0;
    platform_file_read_at(fd, ref.start, &head, sizeof head, error);
    if (ref.length >= 24) platform_file_read_at(fd, ref.start + 20, &body, sizeof body, error);
    const int64_t tx = head.transaction_id;  // the record is packed: no reference into it
    if (head.kind == jrn_tstart) open.insert(tx);
    if (head.kind == jrn_tcommit && body == 1) walk.commits += int(open.erase(tx));
    if (head.kind == jrn_marker && head.process_id != 0) {
      if (pid_t(head.process_id) == journal_daemon) {
        ++walk.daemon_markers;
      } else {
        ++walk.engine_markers;
      }
      if (!open.empty()) ++walk.markers_in_open;
    }
  }
  walk.left_open = int(open.size());
  walk.whole = step == JournalStep::end;
  return walk;
}

// Engines commit at the same time. A marker an engine writes when its transaction begins
// ends the backward walks of a rollback, so no transaction may be open where it stands.
TEST_F(TransactionTest, ConcurrentCommitsLeaveMarkersOnlyWhereNoTransactionIsOpen) {
  constexpr int kEngines = 4;
  std::vector<std::unique_ptr<EngineProcess>> engines;
  for (int i = 0; i < kEngines; ++i)
    engines.push_back(std::make_unique<EngineProcess>(std::vector<std::string>{"-x", "F i=1:1:100 TS  S ^T($J,i)=i TC"}));
  for (auto& engine : engines) EXPECT_TRUE(engine->finish(kHangMs).exit.success());
  EXPECT_EQ(x_output("S p=\"\" F  S p=$O(^T(p)) Q:p=\"\"  W $O(^T(p,\"\"),-1),\",\""), "100,100,100,100,");

  const std::string path = shm_server_block_held()->current_journal;
  const pid_t daemon = journal_daemon;
  stop_daemons();  // the journal daemon writes what the buffer still holds
  const JournalWalk walk = walk_journal(path, daemon);
  EXPECT_TRUE(walk.whole);
  EXPECT_EQ(walk.commits, kEngines * 100);
  EXPECT_EQ(walk.left_open, 0);
  EXPECT_EQ(walk.markers_in_open, 0);
  EXPECT_GT(walk.engine_markers, 0) << "quiet moments came";
}

// The race of the marker made to happen: A begins while the journal is busy and is held
// there; B begins and stays open; then A goes on. A's look at the job table and its
// marker must not be split by B's start.
TEST_F(TransactionTest, NoTransactionStartsBetweenTheQuietCheckAndItsMarker) {
  mutex_acquire(mutex_journal);
  TransactionId taken = last_transaction_id();
  EngineProcess a({});
  a.write("TS  S ^A=1 W \"a\",!\n");
  ASSERT_TRUE(eventually([&] { return last_transaction_id() != taken; })) << "A waits inside its TSTART";
  ASSERT_EQ(kill(a.pid(), SIGSTOP), 0);
  taken = last_transaction_id();
  EngineProcess b({});
  b.write("TS  S ^B=1 W \"b\",!\n");
  ASSERT_TRUE(eventually([&] { return last_transaction_id() != taken; })) << "B waits inside its TSTART";
  mutex_release(mutex_journal);
  ASSERT_TRUE(b.read_until("b")) << b.out;
  ASSERT_EQ(kill(a.pid(), SIGCONT), 0);
  ASSERT_TRUE(a.read_until("a")) << a.out;
  a.write("TC\n");
  b.write("TC\n");
  EXPECT_TRUE(a.finish().exit.success());
  EXPECT_TRUE(b.finish().exit.success());

  const std::string path = shm_server_block_held()->current_journal;
  const pid_t daemon = journal_daemon;
  stop_daemons();
  const JournalWalk walk = walk_journal(path, daemon);
  EXPECT_TRUE(walk.whole);
  EXPECT_EQ(walk.commits, 2);
  EXPECT_EQ(walk.engine_markers, 1) << "the first to begin wrote one";
  EXPECT_EQ(walk.markers_in_open, 0);
}

// The journal daemon's stop marker too: with a transaction open it is left out, or the
// next start's rollback would stop there and keep that transaction's changes.
TEST_F(TransactionTest, TheJournalDaemonStopsWithoutAMarkerWhileATransactionIsOpen) {
  const std::string path = shm_server_block_held()->current_journal;
  EngineProcess engine({});
  engine.write("TS  S ^Q=1 W \"open\",!\n");
  ASSERT_TRUE(engine.read_until("open")) << engine.out;
  const pid_t daemon = journal_daemon;
  stop_daemons();
  const JournalWalk open = walk_journal(path, daemon);
  EXPECT_EQ(open.left_open, 1);
  EXPECT_EQ(open.markers_in_open, 0);

  start_daemons();
  engine.write("TC  W \"done\",!\n");
  ASSERT_TRUE(engine.read_until("done")) << engine.out;
  EXPECT_TRUE(engine.finish().exit.success());
  const pid_t second = journal_daemon;
  stop_daemons();
  const JournalWalk quiet = walk_journal(path, second);
  EXPECT_EQ(quiet.left_open, 0);
  EXPECT_EQ(quiet.daemon_markers, 1) << "a quiet stop leaves its marker";
}

// A TSTART that finds the journal buffer full waits for room with neither mutex_journal
// nor mutex_job held: the journal daemon needs both to make room.
TEST_F(TransactionTest, ATransactionStartWaitsForRoomWithoutHoldingTheJobTable) {
  EXPECT_TRUE(stop_program(journal_daemon, ev_jd_exit, kHangMs).success());
  journal_daemon = -1;
  const uint32_t marker[6] = {20, jrn_marker, 0, 0, 0, 20};
  while (db_journal_try_append(reinterpret_cast<const unsigned char*>(marker))) {
  }
  EngineProcess engine({});
  engine.write("TS  W \"in\",!\n");
  EXPECT_FALSE(engine.read_until("in", 1000)) << "began with a full buffer";
  ASSERT_TRUE(mutex_acquire_quiet(mutex_job, kHangMs)) << "the waiting TSTART holds the job table";
  mutex_release(mutex_job);
  ASSERT_TRUE(mutex_acquire_quiet(mutex_journal, kHangMs)) << "the waiting TSTART holds the journal";
  mutex_release(mutex_journal);
  journal_daemon = start_daemon(KOVRA_JD_PATH, ev_jd_exit);
  ASSERT_TRUE(engine.read_until("in")) << engine.out;
  engine.write("TC  W \"out\",!\n");
  ASSERT_TRUE(engine.read_until("out")) << engine.out;
  EXPECT_TRUE(engine.finish().exit.success());
}

// A process that leaves with its transaction open: with OnHalt unset or Rollback its
// changes are undone, with Commit they stay; its job entry goes either way.
TEST_F(TransactionTest, LeavingWithAnOpenTransactionSettlesItByOnHalt) {
  enum class Leave { halt, end_of_input, terminate };
  struct Case {
    const char* what;
    const char* process_lines;
    Leave leave;
    const char* after;
  } cases[] = {
      {"unset, HALT", "", Leave::halt, "1 0"},
      {"unset, end of input", "", Leave::end_of_input, "1 0"},
      {"unset, SIGTERM", "", Leave::terminate, "1 0"},
      {"Rollback, HALT", "OnHalt=Rollback\r\n", Leave::halt, "1 0"},
      {"Commit, HALT", "OnHalt=Commit\r\n", Leave::halt, "2 1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    restart_with(c.process_lines);
    EXPECT_EQ(x_output("K ^H S ^H=1"), "");
    EngineProcess engine({});
    engine.write("TS  TS  S ^H=2,^H(1)=3 W \"open\",!\n");
    ASSERT_TRUE(engine.read_until("open")) << engine.out;
    if (c.leave == Leave::halt) engine.write("H\n");
    if (c.leave == Leave::terminate) kill(engine.pid(), SIGTERM);
    const EngineResult r = engine.finish();
    EXPECT_TRUE(r.exit.exited) << r.out;
    EXPECT_EQ(x_output("W ^H,\" \",$D(^H(1))"), c.after);
    EXPECT_EQ(rt_job_count(), 0) << "no job entry left";
  }
}

}  // namespace
}  // namespace kovra::test
