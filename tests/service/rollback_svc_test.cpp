// Transactions undone by the whole system: TROLLBACK in an engine, the guard's clean-up
// of an engine killed inside a transaction, and the start after a SIGKILL of every
// process of the instance, with the real kvrsvc, daemons and engines.
#include <signal.h>

#include <cstring>
#include <string>

#include "engine/storage/shared/db_job.h"
#include "engine/storage/shared/db_event.h"
#include "engine/storage/shared/db_job_table.h"
#include "engine/storage/journal/db_journal.h"
#include "engine/storage/journal/db_journal_file.h"
#include "engine/storage/shared/db_server_block.h"
#include "tests/engine/engine_fixture.h"
#include "tests/service/svc_fixture.h"
#include "tests/support/test_storage_instance.h"

namespace kovra::test {
namespace {

using RollbackSvcTest = SvcTest;

// The rollback marks of transaction `tx` in a journal file.
int marks_of(const std::string& path, int64_t tx) {
  const std::string bytes = read_file(path);
  int marks = 0;
  JournalRecord header;
  for (size_t at = kJournalFileHeaderSize; at + sizeof header <= bytes.size(); at += header.length + 4) {
    std::memcpy(&header, bytes.data() + at, sizeof header);
    if (header.length < sizeof header) break;
    if (header.kind == jrn_rollback_mark && header.transaction_id == tx) ++marks;
  }
  return marks;
}

// The start's rollback run ended well; the log says so by saying nothing.
void expect_rollback_run_succeeded() {
  const std::string log = log_text();
  EXPECT_NE(log.find("Attempt to rollback"), std::string::npos) << log;
  EXPECT_EQ(log.find("Rollback process of"), std::string::npos) << log;
}

TEST_F(RollbackSvcTest, TrollbackPutsEveryChangeOfTheTransactionBack) {
  start();
  expect_rollback_run_succeeded();
  const struct {
    const char* line;
    const char* shown;
  } cases[] = {
      {"K ^x S ^x=1 TSTART  S ^x=2 TROLLBACK  W ^x", "1"},
      {"K ^y TSTART  S ^y=5 TROLLBACK  W $D(^y)", "0"},
      // every level goes; a KILL of a subtree comes back node by node; $INCREMENT stays
      {"K ^z,^i S ^z(1)=1,^z(1,1)=11 TSTART  K ^z S ^z(2)=2 TSTART  S ^z(1)=\"in\" W $I(^i) TROLLBACK  "
       "W $TL,\"|\",^z(1),^z(1,1),$D(^z(2)),\"|\",^i",
       "10|1110|1"},
      // SET $BIT: a node without a value goes again, a grown bit string shrinks back, a
      // coded one comes back coded, and bits of a plain one that holds them come back.
      {"K ^n TSTART  S $BIT(^n,5)=1 TROLLBACK  W $D(^n)", "0"},
      {"K ^c S $BIT(^c,3)=1 TSTART  S $BIT(^c,100)=1 S $BIT(^c,2)=1 TROLLBACK  W $BITCOUNT(^c),$L(^c),$BIT(^c,2)",
       "350"},
      {"K ^k S $BIT(^k,1000)=1,v=^k TSTART  S $BIT(^k,5)=1 TROLLBACK  W ^k=v,$L(^k)", "18"},
      {"K ^p S $BIT(^p,8)=0,$BIT(^p,3)=1 TSTART  S $BIT(^p,3)=0,$BIT(^p,5)=1,$BIT(^p,5)=0 TROLLBACK  "
       "W $BIT(^p,3),$BIT(^p,5),$L(^p)",
       "105"},
  };
  for (const auto& c : cases) EXPECT_EQ(engine_output(c.line), c.shown) << c.line;
  stop();
}

// Rollbacks while another engine changes globals all the time: the undo never waits for
// mutex_cache while it holds mutex_journal (the order of every global change is the
// reverse), so both finish.
TEST_F(RollbackSvcTest, RollbacksBesideABusyWriterBothFinish) {
  start();
  EngineProcess writer({"-std"});
  writer.write("K ^stop W \"go\",! F i=1:1 Q:$D(^stop)  S ^w(i#50)=i\nW \"done\",!\n");
  ASSERT_TRUE(writer.read_until("go")) << writer.out;
  EngineProcess rollbacks({"-x", "K ^r F i=1:1:20 TSTART  X \"F j=1:1:300 S ^r(j)=i\" TROLLBACK  W:$D(^r) i W \"ok\""});
  // Each pass writes "ok", and the number of its pass only when a change outlived its
  // TROLLBACK.
  const EngineResult passes = rollbacks.finish();
  EXPECT_TRUE(passes.exit.success()) << "stuck: " << passes.out;
  std::string each_ok;
  for (int pass = 0; pass < 20; ++pass) each_ok += "ok";
  EXPECT_EQ(passes.out, each_ok);
  EXPECT_EQ(engine_output("S ^stop=1"), "");
  EXPECT_TRUE(writer.read_until("done")) << writer.out;
  stop();
}

// A transaction several times the size of a 1 MB journal buffer: its writer waits for
// the daemon to drain the buffer again and again, and its undo reads what left the
// buffer back from the journal files.
TEST_F(RollbackSvcTest, TransactionsLargerThanTheJournalBufferCommitAndRollBack) {
  svc_write_config("", "JournalCache=1\r\n");
  start();
  const std::string fill = "X \"F i=1:1:20000 S ^big(i)=$J(i,200)\"";
  EXPECT_EQ(engine_output("K ^big TSTART  " + fill + " TCOMMIT  W $D(^big(20000)),$L(^big(1))"), "1200");
  EXPECT_EQ(engine_output("K ^big S ^big=\"kept\" TSTART  " + fill + " TROLLBACK  W $D(^big(1)),^big"), "0kept");
  EXPECT_EQ(engine_output("W $O(^big(\"\"))"), "");
  stop();
}

// The transaction's first records are in an older journal file, its last ones in the
// buffer: the clean-up walks both.
TEST_F(RollbackSvcTest, EngineKilledInsideATransactionIsUndoneByTheGuardsCleanUp) {
  start();
  EXPECT_EQ(engine_output("K ^k S ^k=\"before\""), "");
  EngineProcess engine({"-std"});
  engine.write("TSTART  S ^k=\"inside\" W \"one\",!\n");
  ASSERT_TRUE(engine.read_until("one")) << engine.out;
  const pid_t pid = engine.pid();
  const AttachedInstance attached;
  ASSERT_TRUE(attached.ok());
  rt_job_table_open();
  ASSERT_TRUE(db_journal_wait_durable(db_journal_position(), kHangMs));
  const std::string first_file = shm_server_block_held()->current_journal;
  rt_event_raise(ev_jd_switch);
  ASSERT_TRUE(eventually([&] { return first_file != shm_server_block_held()->current_journal; }));
  engine.write("S ^k(1)=1 L +^K W \"two\",!\n");
  ASSERT_TRUE(engine.read_until("two")) << engine.out;
  const int64_t tx = rt_job_get_tx(pid);
  EXPECT_NE(tx, 0) << "the engine is inside its transaction";

  ASSERT_EQ(::kill(pid, SIGKILL), 0);
  EXPECT_TRUE(eventually([&] { return rt_job_exists(pid) == 0; })) << log_text();
  rt_job_table_close();
  // The clean-up's mark carries the dead process's transaction, so no later walk
  // undoes it again.
  ASSERT_TRUE(db_journal_wait_durable(db_journal_position(), kHangMs));
  EXPECT_EQ(marks_of(shm_server_block_held()->current_journal, tx), 1);

  EXPECT_EQ(engine_output("W ^k,$D(^k(1)) L +^K:0 W $T"), "before01");
  EXPECT_EQ(log_text().find("Clean-up process for"), std::string::npos) << "the clean-up succeeded:\n"
                                                                            << log_text();
  stop();
}

// The killed engine's transaction changed its global under the tree's stripe before and
// after another session's changes under another stripe, and the other session stays idle
// after them: the clean-up finds every record of the transaction among the other's and
// undoes it, the other's changes stay, and its commit afterwards becomes durable. A power
// cut and a start change none of it.
TEST_F(RollbackSvcTest, EngineKilledInATransactionAmongAnotherSessionsChangesIsUndoneAndTheOtherKept) {
  start();
  EXPECT_EQ(engine_output("K ^k,^o S ^k=\"before\",^o=0"), "");
  EngineProcess other({"-std"});
  EngineProcess engine({"-std"});
  // Each knows its global's root first, so its changes run under the stripe.
  other.write("W $D(^o),\"known\",!\n");
  ASSERT_TRUE(other.read_until("known")) << other.out;
  engine.write("W $D(^k) TSTART  X \"F i=1:1:200 S ^k(i)=i\" W \"one\",!\n");
  ASSERT_TRUE(engine.read_until("one")) << engine.out;
  other.write("X \"F i=1:1:200 S ^o(i)=i\" W \"set\",!\n");
  ASSERT_TRUE(other.read_until("set")) << other.out;
  engine.write("X \"F i=201:1:400 S ^k(i)=i\" S ^k=\"inside\" W \"two\",!\n");
  ASSERT_TRUE(engine.read_until("two")) << engine.out;
  const pid_t pid = engine.pid();
  {
    const AttachedInstance attached;
    ASSERT_TRUE(attached.ok());
    rt_job_table_open();
    ASSERT_EQ(::kill(pid, SIGKILL), 0);
    EXPECT_TRUE(eventually([&] { return rt_job_exists(pid) == 0; })) << log_text();
    rt_job_table_close();
  }
  const std::string left = "W ^k,$D(^k(1)),$D(^k(400)),\"|\",^o,$O(^o(\"\"),-1)";
  EXPECT_EQ(engine_output(left), "before00|0200");
  EXPECT_EQ(log_text().find("Clean-up process for"), std::string::npos) << "the clean-up succeeded:\n" << log_text();
  other.write("TSTART  S ^o=1 TCOMMIT  W \"committed\",!\n");
  ASSERT_TRUE(other.read_until("committed")) << other.out;

  svc_power_cut();
  other.finish();
  start();
  EXPECT_EQ(engine_output(left), "before00|1200");
  stop();
}

TEST_F(RollbackSvcTest, AfterAKillOfTheWholeInstanceCommittedStaysAndUnfinishedGoes) {
  start();
  EXPECT_EQ(engine_output("K ^c,^u,^v S ^u=\"orig\" TSTART  S ^c(1)=1 TCOMMIT  W \"ok\""), "ok");
  EngineProcess open({"-std"});
  open.write("TSTART  S ^u=\"uncommitted change\",^v=1 K ^c(1) W \"in\",!\n");
  ASSERT_TRUE(open.read_until("in")) << open.out;
  // This commit changed TEMP, which has no journal: it returns after a write flush that
  // began after it, so the open transaction's blocks are in the data files, its records
  // in the journal file.
  EXPECT_EQ(engine_output("TSTART  S ^c(2)=2,^|\"TEMP\"|f=1 TCOMMIT  W \"ok\""), "ok");
  EXPECT_EQ(engine_output("W ^u,$D(^c(1))"), "uncommitted change0");
  // Every process at one instant: a session that saw its service go would end through its
  // exit path and undo its transaction itself.
  svc_power_cut();
  ASSERT_FALSE(svc_shm_objects().empty()) << "a killed instance leaves its objects";
  EXPECT_NE(read_file(svc_home() + "data/USER.kdb").find("uncommitted change"), std::string::npos)
      << "the open transaction's block reached the data file";

  start();
  expect_rollback_run_succeeded();
  EXPECT_EQ(engine_output("W ^c(1),^c(2),\"|\",^u,\"|\",$D(^v)"), "12|orig|0");
  stop();
  // The rollback marks and the quiet point it wrote keep a second start from undoing
  // anything again over newer changes.
  start();
  EXPECT_EQ(engine_output("S ^u=\"newer\""), "");
  stop();
  start();
  EXPECT_EQ(engine_output("W ^u"), "newer");
  stop();
}

}  // namespace
}  // namespace kovra::test
