// Power cuts of a whole instance with transactions in flight: every process stopped at
// one instant and killed, then a new start. Each transaction must come back whole or not
// at all, whatever part of it the write daemon's flushes had put in the data files, and
// every TCOMMIT that returned must have stayed, with no write flush after it. KILLs of
// big globals cut while they run leave a sound database.
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "tests/support/db_check.h"
#include "engine/storage/journal/db_journal.h"
#include "engine/storage/journal/db_journal_file.h"
#include "engine/storage/shared/db_event.h"
#include "engine/storage/shared/db_stat.h"
#include "engine/storage/files/db_write_flush.h"
#include "tests/engine/engine_fixture.h"
#include "tests/service/svc_fixture.h"
#include "tests/support/test_storage_instance.h"
#include "tests/support/process_state.h"

namespace kovra::test {
namespace {

using PowerCutTest = SvcTest;

constexpr int kCommitters = 4;

// True when a record of `kind` written by process `pid` is in any journal file.
bool journal_holds(uint32_t kind, pid_t pid) {
  for (const auto& entry : std::filesystem::directory_iterator(svc_home() + "journal")) {
    const std::string bytes = read_file(entry.path());
    JournalRecord header;
    for (size_t at = kJournalFileHeaderSize; at + sizeof header <= bytes.size(); at += header.length + 4) {
      std::memcpy(&header, bytes.data() + at, sizeof header);
      if (header.length < sizeof header) break;
      if (header.kind == kind && header.process_id == uint32_t(pid)) return true;
    }
  }
  return false;
}

// True when a process of the installation is stopped (SIGSTOP).
bool a_process_is_stopped() {
  for (const pid_t pid : svc_instance_processes())
    if (process_state(pid) == 'T') return true;
  return false;
}

// The write daemon is the one that stops itself at the first step of a flush (records
// synced, the complete header not yet written) while the file "freeze-wd" exists.
void use_freezing_write_daemon() {
  std::filesystem::remove(svc_home() + "kovrawd");
  std::filesystem::create_symlink(KOVRA_WD_FAULTY_PATH, svc_home() + "kovrawd");
  setenv("KOVRA_WD_FREEZE_AT", ("1:" + svc_home() + "freeze-wd").c_str(), 1);
}

// True when the start's recovery run of the installation is running.
bool recovery_running() {
  for (const pid_t pid : svc_instance_processes())
    if (read_file("/proc/" + std::to_string(pid) + "/cmdline").find("-rollback") != std::string::npos) return true;
  return false;
}

// Starts the instance, cuts its power again while the start's recovery runs (or as soon
// as the start is through, when the recovery was quicker than the look), and waits for
// the service's end.
void cut_during_recovery() {
  const pid_t service = start_program(svc_home() + "kvrsvc", {"/start"});
  ASSERT_GT(service, 0);
  ASSERT_TRUE(eventually([] { return recovery_running() || svc_status().state == ServiceState::running; }));
  svc_power_cut();
  platform_wait_child(service, -1);
}

// The write daemon stops itself at its next flush, before the flush writes anything: an
// open transaction's first part reached the data files through an earlier flush (the
// commit of a transaction in TEMP, which has no journal, waits for one), and the rest
// of it, its commit and SETs outside any transaction are only in the journal when the
// cut comes. Each TCOMMIT of journalled changes returned once the journal was durable;
// the start brings all of it forward, and a second cut during that start changes
// nothing. A transaction in TEMP never returns while no flush comes.
TEST_F(PowerCutTest, AcknowledgedCommitsAndSyncedSetsSurviveACutWithNoFlushAfterThem) {
  use_freezing_write_daemon();
  start();
  EngineProcess engine({"-std"});
  engine.write("K ^T,^T2,^W,^N TSTART  S ^T(1)=1 X \"F k=1:1:300 S ^W(k)=1\" W \"one\",!\n");
  ASSERT_TRUE(engine.read_until("one")) << engine.out;
  EXPECT_EQ(engine_output("TSTART  S ^|\"TEMP\"|z=1 TCOMMIT  W \"ok\""), "ok");
  // From here no flush writes anything: the next one stops its daemon.
  write_home_file("freeze-wd", "");
  engine.write("X \"F k=1:1:300 S ^W(k)=2\" S ^T2(1)=1 TCOMMIT  W \"two\",!\n");
  ASSERT_TRUE(engine.read_until("two")) << "TCOMMIT returns with no write flush: " << engine.out;
  // SETs outside transactions, synced with the records of a later commit.
  EXPECT_EQ(engine_output("F i=1:1:5000 S ^N(i)=i"), "");
  EXPECT_EQ(engine_output("TSTART  S ^z=1 TCOMMIT  W \"synced\""), "synced");
  EngineProcess temp({"-x", "TSTART  S ^|\"TEMP\"|y=1 TCOMMIT  W \"three\""});
  ASSERT_TRUE(eventually([&] { return journal_holds(jrn_tcommit, temp.pid()); }));
  ASSERT_TRUE(eventually(a_process_is_stopped)) << log_text();
  svc_power_cut();
  EXPECT_EQ(temp.finish().out.find("three"), std::string::npos) << "a commit in TEMP waits for its flush";
  std::filesystem::remove(svc_home() + "freeze-wd");

  cut_during_recovery();
  start();
  EXPECT_EQ(engine_output("W ^T(1),\"|\",^T2(1),\"|\",^W(1),\"|\",^W(300),\"|\",^N(1),\"|\",^N(5000),\"|\",^z"),
            "1|1|2|2|1|5000|1");
  EXPECT_NE(log_text().find("after the last completed write flush applied"), std::string::npos) << log_text();
  stop();
}

// The journal daemon of the installation, 0 when none runs.
pid_t journal_daemon_pid() {
  for (const pid_t pid : svc_instance_processes())
    if (read_file("/proc/" + std::to_string(pid) + "/cmdline").find("kovrajd") != std::string::npos) return pid;
  return 0;
}

// A TCOMMIT needs no journal daemon: with the daemon stopped, committers write and sync
// the journal themselves, several at once sharing their syncs, and every transaction
// whose TCOMMIT returned is there after a cut.
TEST_F(PowerCutTest, CommitsNeedNoJournalDaemonAndSurviveACut) {
  start();
  EXPECT_EQ(engine_output("K ^L"), "");
  const pid_t jd = journal_daemon_pid();
  ASSERT_GT(jd, 0);
  ASSERT_EQ(kill(jd, SIGSTOP), 0);
  ASSERT_TRUE(eventually([&] { return process_state(jd) == 'T'; }));
  std::vector<std::unique_ptr<EngineProcess>> engines;
  for (int j = 1; j <= kCommitters; ++j)
    engines.push_back(std::make_unique<EngineProcess>(std::vector<std::string>{
        "-x", "F i=1:1:50 TS  S ^L(" + std::to_string(j) + ",i)=i TC  W:i=50 \"done\",!"}));
  for (auto& e : engines) {
    const EngineResult r = e->finish();
    EXPECT_NE(r.out.find("done"), std::string::npos) << "TCOMMIT returns without the journal daemon: " << r.out;
  }
  EXPECT_EQ(process_state(jd), 'T');
  svc_power_cut();
  start();
  EXPECT_EQ(engine_output("S n=0,i=\"^L\" X \"F  S i=$Q(@i) Q:i=\"\"\"\"  S n=n+1\" W n"),
            std::to_string(kCommitters * 50));
  stop();
}

// What one engine of the load showed: the last transaction whose TCOMMIT returned.
int last_committed(const std::string& out) {
  int last = 0;
  size_t at = 0;
  for (size_t end; (end = out.find('\n', at)) != std::string::npos; at = end + 1) {
    const std::string line = out.substr(at, end - at);
    if (!line.empty() && line.find_first_not_of("0123456789\r") == std::string::npos) last = std::stoi(line);
  }
  return last;
}

// A committer stopped in its journal sync holds no other commit up: it let the drainer
// role go before its sync, and a commit whose record that sync covers syncs itself once
// its wait went unanswered. Beside it a committer is killed in the middle of its commits.
// After a cut every transaction whose TCOMMIT returned is there.
TEST_F(PowerCutTest, CommitsGoOnPastACommitterStoppedInItsSyncAndSurviveACut) {
  constexpr int kCommits = 100;
  start();
  EXPECT_EQ(engine_output("K ^L"), "");
  write_home_file("freeze-sync", "");
  setenv("KOVRA_SYNC_FREEZE", (svc_home() + "freeze-sync").c_str(), 1);
  const pid_t stopped = start_program(KOVRA_ENGINE_FAULTY_PATH, {"-x", "TS  S ^L(0)=1 TC  W \"never\""});
  ASSERT_GT(stopped, 0);
  ASSERT_TRUE(eventually([&] { return process_state(stopped) == 'T'; }));
  EXPECT_TRUE(journal_holds(jrn_tcommit, stopped)) << "stopped in its sync, its commit record written";
  std::vector<std::unique_ptr<EngineProcess>> engines;
  for (int j = 1; j <= kCommitters + 1; ++j)
    engines.push_back(std::make_unique<EngineProcess>(std::vector<std::string>{
        "-x", "F i=1:1:" + std::to_string(kCommits) + " TS  S ^L(" + std::to_string(j) + ",i)=i TC  W i,!"}));
  EngineProcess& killed = *engines.back();
  ASSERT_TRUE(killed.read_lines(10, kHangMs)) << killed.out;
  ASSERT_EQ(kill(killed.pid(), SIGKILL), 0);
  const int killed_returned = last_committed(killed.finish().out);
  for (int j = 0; j < kCommitters; ++j) {
    const EngineResult r = engines[size_t(j)]->finish();
    EXPECT_EQ(last_committed(r.out), kCommits) << "engine " << j + 1 << " stopped committing: " << r.out;
  }
  EXPECT_EQ(process_state(stopped), 'T');
  svc_power_cut();
  platform_wait_child(stopped, -1);
  start();
  // Per engine: the count of its nodes and whether they are 1 to that count, each with its value.
  std::string expected;
  for (int j = 1; j <= kCommitters; ++j) expected += std::to_string(kCommits) + "/1 ";
  const std::string counts = engine_output(
      "F j=1:1:" + std::to_string(kCommitters + 1) +
      " S (n,w)=0,i=\"\" X \"F  S i=$O(^L(j,i)) Q:i=\"\"\"\"  S n=n+1 S:i'=n!(^L(j,i)'=i) w=1\" W n,\"/\",'w,\" \"");
  EXPECT_EQ(counts.substr(0, expected.size()), expected);
  const std::string last = counts.substr(std::min(expected.size(), counts.size()));
  EXPECT_GE(std::atoi(last.c_str()), killed_returned) << "a commit of the killed engine that returned is lost";
  EXPECT_EQ(last.substr(last.find('/') + 1), "1 ") << last;
  stop();
}

constexpr int kEngines = 4;

// Per engine j: the count of i whose ^T and ^T2 differ, "|", the last i of ^T(j), "|",
// the count of ^W(j,k) that differ from that i.
std::string check_line() {
  return "F j=1:1:" + std::to_string(kEngines) +
         " S (i,t,bad,w)=0,i=\"\" X \"F  S i=$O(^T(j,i)) Q:i=\"\"\"\"  S t=i S:$D(^T2(j,i))'=1 bad=bad+1\" "
         "S i=\"\" X \"F  S i=$O(^T2(j,i)) Q:i=\"\"\"\"  S:$D(^T(j,i))'=1 bad=bad+1\" "
         "X \"F k=1:1:300 S:$G(^W(j,k))'=$S(t:t,1:\"\"\"\") w=w+1\" W bad,\"|\",t,\"|\",w,!";
}

// The seed of the random cuts: KOVRA_TEST_SEED when set, else a new one (printed).
unsigned test_seed() {
  const char* given = std::getenv("KOVRA_TEST_SEED");
  const unsigned seed = given ? unsigned(std::strtoul(given, nullptr, 10)) : std::random_device{}();
  std::printf("power cut seed %u (KOVRA_TEST_SEED repeats it)\n", seed);
  return seed;
}

// Seeded power cuts in the middle of four engines' transactions, each held open a while
// so that the others' flushes write part of it, and on every second run a second cut
// while the next start is rolling back.
TEST_F(PowerCutTest, EveryTransactionIsWholeOrAbsentAfterPowerCuts) {
  const unsigned seed = test_seed();
  std::mt19937 random(seed);
  SCOPED_TRACE("seed " + std::to_string(seed));
  constexpr int kRuns = 16;
  start();
  EXPECT_EQ(engine_output("K ^T,^T2,^W,^N"), "");
  for (int run = 0; run < kRuns; ++run) {
    SCOPED_TRACE("run " + std::to_string(run));
    std::vector<std::unique_ptr<EngineProcess>> engines;
    for (int j = 1; j <= kEngines; ++j) {
      engines.push_back(std::make_unique<EngineProcess>(std::vector<std::string>{"-std"}));
      const std::string from = "$O(^T(" + std::to_string(j) + ",\"\"),-1)+1";
      engines.back()->write("S j=" + std::to_string(j) + " F i=" + from + ":1:100000 TS  S ^T(j,i)=i X \"F k=1:1:150 S ^W(j,k)=i\" H .02 X \"F k=151:1:300 S ^W(j,k)=i\" S ^T2(j,i)=i TC  W i,!\n");
    }
    // Beside them, SETs outside any transaction, 3 000 a run at most.
    EngineProcess plain({"-x", "S f=$O(^N(\"\"),-1)+1 F i=f:1:f+2999 S ^N(i)=i"});
    // Each engine commits a few transactions, then the cut comes at a random moment.
    const int commits = std::uniform_int_distribution<int>(1, 8)(random);
    for (auto& e : engines) ASSERT_TRUE(e->read_lines(size_t(commits), 120000)) << e->out;
    platform_sleep_ms(std::uniform_int_distribution<int>(0, 300)(random));
    {
      // The cut comes while a flush is under way where it can: that is when a
      // transaction may have only part of its changes in the data files.
      const AttachedInstance attached;
      ASSERT_TRUE(attached.ok());
      eventually([] {
        const WriteFlushCounters c = db_write_flush_counters();
        return c.begun != c.done && c.begun != c.failed;
      }, 2000);
    }
    svc_power_cut();
    std::vector<int> returned;
    for (auto& e : engines) returned.push_back(last_committed(e->finish().out));

    if (run % 2 == 1) {
      // A second cut while the start's recovery runs.
      const pid_t service = start_program(svc_home() + "kvrsvc", {"/start"});
      ASSERT_GT(service, 0);
      ASSERT_TRUE(eventually([] { return recovery_running() || svc_status().state == ServiceState::running; }));
      platform_sleep_ms(std::uniform_int_distribution<int>(0, 40)(random));
      svc_power_cut();
      platform_wait_child(service, -1);
    }

    start();
    const ProbeResult r = run_program(svc_home() + "kovra", {"-x", check_line()}, 120000);
    ASSERT_TRUE(r.exit.success()) << r.out << r.err;
    std::string out = r.out;
    std::erase(out, '\r');
    size_t at = 0;
    for (int j = 1; j <= kEngines; ++j) {
      const size_t end = out.find('\n', at);
      ASSERT_NE(end, std::string::npos) << out;
      const std::string line = out.substr(at, end - at);
      at = end + 1;
      const size_t bar = line.find('|'), bar2 = line.rfind('|');
      EXPECT_EQ(line.substr(0, bar), "0") << "engine " << j << ": ^T and ^T2 differ: " << line;
      EXPECT_EQ(line.substr(bar2 + 1), "0") << "engine " << j << ": ^W is not the last transaction's: " << line;
      EXPECT_GE(std::stoi(line.substr(bar + 1, bar2 - bar - 1)), returned[size_t(j - 1)])
          << "engine " << j << ": a transaction whose TCOMMIT returned is lost";
    }
    // The SETs outside transactions that survived are a prefix of those made, each with
    // its own value.
    EXPECT_EQ(engine_output("S n=0,ok=1,i=\"\" X \"F  S i=$O(^N(i)) Q:i=\"\"\"\"  S n=n+1 S:i'=n!(^N(i)'=i) ok=0\" W ok"), "1");
  }
  stop();
}

// KILLs of big globals cut by a power cut while they run, with USER journalled and not:
// after the start the database checks sound; a KILL outside a transaction leaves the
// nodes after the last it deleted, each with its value (the start brings the journalled
// one forward to a node, the other stays as a flush while it ran found it, between two
// of its sections); a KILL in a transaction of a journalled database leaves the global
// whole, or gone once its TCOMMIT returned.
TEST_F(PowerCutTest, KillsOfBigGlobalsCutWhileTheyRunLeaveASoundDatabase) {
  constexpr int kNodes = 30000;
  const std::string nodes = std::to_string(kNodes);
  // "count/first/wrong" of a global's nodes: how many, the first subscript, and how many
  // are not the run first..kNodes with their values.
  const auto left_of = [&nodes](const std::string& g) {
    return engine_output("S (n,w)=0,f=$O(" + g + "(\"\")),i=\"\" F  S i=$O(" + g +
                         "(i)) Q:i=\"\"  S n=n+1 S:i'=(f+n-1)!(" + g + "(i)'=$J(i,900)) w=w+1\n"
                         "S:n&(f+n-1'=" + nodes + ") w=w+1 W n,\"/\",f,\"/\",w");
  };
  for (const bool journal : {true, false}) {
    SCOPED_TRACE(journal ? "journalled" : "not journalled");
    replace_file(svc_home() + "kovradb.ini",
                 std::string("[USER]\r\nROOT=data/USER.kdb\r\n") + (journal ? "" : "Journal=0\r\n") +
                     "[%SYS]\r\nROOT=data/SYS.kdb\r\n[TEMP]\r\nROOT=data/TEMP.kdb\r\nAutoCreate=1\r\nJournal=0\r\n");
    start();
    EXPECT_EQ(engine_output("K ^KA,^KB F i=1:1:" + nodes + " S (^KA(i),^KB(i))=$J(i,900)"), "");
    // Unjournalled nodes last as a write flush put them in the files: this commit waits for one.
    EXPECT_EQ(engine_output("TSTART  S ^KZ=1 TCOMMIT  W $D(^KA(" + nodes + "))"), "1");
    std::string plain_out, transaction_out;
    // The cut comes once the KILLs have deleted nodes and before they can be through.
    {
      const AttachedInstance attached;
      ASSERT_TRUE(attached.ok());
      const StatisticsBlock* stats = stat_block_open();
      ASSERT_NE(stats, nullptr);
      EngineProcess plain({"-x", "K ^KA W \"a\""});
      EngineProcess in_transaction({"-x", "TSTART  K ^KB TCOMMIT  W \"b\""});
      // The KILLs are under way once they free blocks (counted per second); the one that
      // journals nothing frees whole data blocks unread, without counting their nodes, and
      // may be through before a look finds it.
      const int32_t* freed = &stats->accumulators[stat_blocks_freed];
      ASSERT_TRUE(eventually(
          [&] { return std::atomic_ref<const int32_t>(*freed).load() >= 200 || process_state(plain.pid()) == 'Z'; },
          kHangMs));
      // A flush that begins while they run, done before the cut: the files hold the
      // KILLs as far as they had come.
      const uint32_t begun = db_write_flush_counters().begun;
      rt_event_raise(ev_wd_flush);
      ASSERT_TRUE(eventually([begun] { return db_write_flush_counters().begun != begun; }));
      const uint32_t flush = db_write_flush_counters().begun;
      ASSERT_TRUE(eventually([flush] { return db_write_flush_reached(db_write_flush_counters().done, flush); }));
      svc_power_cut();
      plain_out = plain.finish().out;
      transaction_out = in_transaction.finish().out;
    }

    start();
    {
      const AttachedInstance attached;
      ASSERT_TRUE(attached.ok());
      const CheckReport report = db_check(0);
      EXPECT_TRUE(report.sound()) << report.text();
    }
    const std::string a = left_of("^KA"), b = left_of("^KB");
    EXPECT_EQ(a.substr(a.rfind('/')), "/0") << "^KA: " << a << (plain_out == "a" ? " (its KILL had ended)" : "");
    if (journal) {
      EXPECT_TRUE(b == "0//0" || b == nodes + "/1/0") << "^KB: " << b;
      if (transaction_out == "b") {
        EXPECT_EQ(b, "0//0") << "its TCOMMIT returned";
      }
    } else {
      EXPECT_EQ(b.substr(b.rfind('/')), "/0") << "^KB: " << b;
    }
    stop();
  }
}

}  // namespace
}  // namespace kovra::test
