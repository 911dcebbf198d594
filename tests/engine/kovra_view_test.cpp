// $VIEW's areas of the instance and of the own process, run by the real program on a
// test instance: the dispatcher's words and counts, the process switches, other jobs
// frozen and held back, the priority, errors, file devices, the log, the lock table,
// the statistics' names and the diagnostic dumps.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "engine/runtime/process/rt_proc.h"
#include "engine/storage/shared/db_event.h"
#include "engine/storage/shared/db_mutex.h"
#include "engine/storage/shared/db_server_block.h"
#include "engine/storage/shared/db_stat.h"
#include "platform/clock.h"
#include "platform/file_io.h"
#include "platform/folders.h"
#include "tests/engine/line_cases.h"
#include "tests/support/probe_runner.h"
#include "tests/support/process_state.h"

namespace kovra::test {
namespace {

namespace fs = std::filesystem;

std::string home() { return test_installation().home; }

// The first case writes two comparisons, so "11" says that two pairs of spellings gave equal
// values: the area name is matched without regard to case. An unknown name and a number in its
// place both end in ZFUNCTION.
TEST_F(EngineTest, ViewDispatcherWordsAndCounts) {
  expect_outputs({
      {"W $V(\"log\",2)=$V(\"Log\",2),$V(\"LOG\",2)=$V(\"log\",2)", "11"},
      {ecode_after("W $V(\"LOGS\",2)"), ",ZFUNCTION,"},
      {ecode_after("W $V(1,2)"), ",ZFUNCTION,"},
      {"W $V(\"PROC\",17)", "5000"},  // ListenPort when section TCP does not set it
  });
  // Each item takes only its own counts.
  for (const char* line : {"W $V(\"LOCK\",3,1)", "W $V(\"PROC\",1,1,1)", "W $V(\"ERR\",2)", "W $V(\"PERF\",2,0)",
                           "W $V(\"PERF\",2,15)", "W $V(\"PERF\",5,1)", "W $V(\"PERF\",1,1)", "W $V(\"PROC\",18)",
                           "W $V(\"LOCK\",5)", "W $V(\"ERR\",4)", "W $V(\"DEV\",12)", "W $V(\"LOG\",4)",
                           "W $V(\"JRNL\",10)", "W $V(\"JRNL\",1,1)", "W $V(\"JRNL\",9,4096)"})
    EXPECT_EQ(x_output(ecode_after(line)), ",ZFUNCTION,") << line;
}

TEST_F(EngineTest, ViewPerfNamesAndExplains) {
  EXPECT_EQ(x_output("W $V(\"PERF\",1),\"/\",$V(\"perf\",3,1)"), "14/Blocks read/sec");
  std::string names, helps;
  // The expected text puts "|" after each entry, just as the M loop writes it. The functions here
  // count from 0 and $VIEW counts from 1, so k=0 pairs with i=1. The M loops stop at a fixed 14,
  // so they must be changed together with stat_counter_count.
  for (int k = 0; k < stat_counter_count; ++k) {
    names += std::string(stat_counter_name(k)) + "|";
    helps += std::string(stat_counter_help(k)) + "|";
  }
  EXPECT_EQ(x_output("F i=1:1:14 W $V(\"PERF\",3,i),\"|\""), names);
  EXPECT_EQ(x_output("F i=1:1:14 W $V(\"PERF\",4,i),\"|\""), helps);
  // Fourteen separators alone would mean that every help text is empty, and then the comparison
  // above would prove nothing.
  EXPECT_NE(helps, std::string(14, '|'));
  // Without a service nobody publishes rates.
  EXPECT_EQ(x_output("W $V(\"PERF\",2,7)"), "0");
}

TEST_F(EngineTest, ViewProcSwitchesAndFolders) {
  // The engine inherits this environment. The value holds an equals sign itself, so item 9 has to
  // split the entry at its first one and give back "kv=1".
  setenv("KTESTVAR", "kv=1", 1);
  std::string current;
  ASSERT_TRUE(platform_current_folder(current));
  // Arguments are evaluated from left to right, and a call that sets a switch returns the old
  // value. For item 2, "11001" is: read 1, set 0 returning 1, read 0, set 5 returning 0, read 1.
  // For item 8, the count n comes from the call without an index; the loop then looks for the test
  // variable and expects it exactly once.
  expect_outputs({
      {"W $V(\"PROC\",1)?1(1\"0\",1\"1\")", "1"},
      // The old value back; a value whose integer part is 0 turns the switch off.
      {"S o=$V(\"PROC\",1,1) W $V(\"PROC\",1,0.9),$V(\"PROC\",1)", "10"},
      {"W $V(\"PROC\",2),$V(\"PROC\",2,0),$V(\"PROC\",2),$V(\"PROC\",2,5),$V(\"PROC\",2)", "11001"},
      {"W $V(\"PROC\",6)", shm_server_block_held()->install_folder},
      {"W $V(\"PROC\",7)", current},
      {"W $V(\"PROC\",9,\"KTESTVAR\"),\"|\",$V(\"PROC\",9,\"KTESTVAR_NONE\"),\"|\"", "kv=1||"},
      {"S n=$V(\"PROC\",8),c=0 F i=0:1:n S:$V(\"PROC\",8,i)=\"KTESTVAR=kv=1\" c=c+1 I i=n W n>0,c", "11"},
      {"W $V(\"PROC\",15)", std::to_string(shm_server_block_held()->process_limit)},
      {"W $V(\"PROC\",16)", "1"},
  });
  unsetenv("KTESTVAR");
  // Switch 1 decides whether an empty subscript is accepted: with 0 the SET ends in ZSUBSCRIPT,
  // with 1 the node is stored and read back. Both runs set the switch themselves and so do not
  // lean on the configured value.
  EXPECT_EQ(x_output(ecode_after("S o=$V(\"PROC\",1,0) S ^N(\"\")=1")), ",ZSUBSCRIPT,") << "no null subscript";
  EXPECT_EQ(x_output("S o=$V(\"PROC\",1,1) S ^N(\"\")=1 W ^N(\"\")"), "1");
}

TEST_F(EngineTest, ViewProcTrapOnEofSwitch) {
  // One line for two READs: x takes "ab" and y meets the end of the file. With switch 5 off y is
  // just empty; with it on the second READ raises ZENDOFFILE and the WRITE is never reached.
  write_home_file("ab.txt", "ab\n");
  const std::string read = "S f=" + quoted("|FILE|" + home() + "ab.txt") + " O f U f R x,y U 0 W \"[\",x,\"|\",y,\"]\"";
  EXPECT_EQ(x_output(ecode_after("S o=$V(\"PROC\",5,0) " + read)), "[ab|]");
  EXPECT_EQ(x_output(ecode_after("S o=$V(\"PROC\",5,1) " + read)), ",ZENDOFFILE,");
  EXPECT_EQ(x_output("S o=$V(\"PROC\",5,1) W $V(\"PROC\",5,0),$V(\"PROC\",5)"), "10");
}

// "110" is the priority read as 1, the old 1 returned while 7 is set, and then 0: the normal class
// reads back as 0, not as the 7 that chose it.
TEST_F(EngineTest, ViewProcPriority) {
  // As root the priority may be raised: 1 is nice -5, 7 the normal class.
  EXPECT_EQ(x_output("S o=$V(\"PROC\",14,1) W $V(\"PROC\",14),$V(\"PROC\",14,7),$V(\"PROC\",14)"), "110");
  // Lowered priorities keep their sign: -2 is read, returned again as the old value when -1 is
  // set, and then -1 is read.
  EXPECT_EQ(x_output("S o=$V(\"PROC\",14,-2) W $V(\"PROC\",14),$V(\"PROC\",14,-1),$V(\"PROC\",14)"), "-2-2-1");
}

TEST_F(EngineTest, ViewErrTexts) {
  // The first case makes $VIEW fail on purpose and reads item 1 in the trap, so its expected text
  // belongs to that very failure and must follow any change to what the engine records there.
  expect_outputs({
      {behind_trap("W $V(\"ERR\",1)", "W $V(\"LOGS\")"), "rt_func_view*110"},
      {"W $V(\"ERR\",2,6)", "Undefined local variable."},
      {ecode_after("W $V(\"ERR\",2,25)"), ",ZFUNCTION,"},
  });
}

TEST_F(EngineTest, ViewDevFilesAndMnemonicSpaces) {
  write_home_file("ab.txt", "ab\ncd\n");
  const std::string f = "S f=" + quoted("|FILE|" + home() + "ab.txt") + " ";
  // Position 3 is the two characters of "ab" plus the line end. It is asked once with the file as
  // the current device and once by name after U 0, and both ways must agree. Item 9 gives the
  // mnemonic space named at OPEN, empty if there was none, and refuses a device that is not open.
  expect_outputs({
      {f + "O f U f R x S p=$V(\"DEV\",8) U 0 W p,\"|\",$V(\"DEV\",8,f)", "3|3"},
      {f + "O f:::\"XMNEM\" W $V(\"DEV\",9,f)", "XMNEM"},
      {f + "O f W \"[\",$V(\"DEV\",9,f),\"]\"", "[]"},
      {ecode_after("W $V(\"DEV\",9,\"|FILE|/no/such\")"), ",ZFUNCTION,"},
      {ecode_after(f + "O f U f W $V(\"DEV\",7)"), ",ZFUNCTION,"},
      {ecode_after(f + "O f U f S x=$V(\"DEV\",1)"), ",ZFUNCTION,"},
      {ecode_after(f + "O f U f S x=$V(\"DEV\",2)"), ",ZFUNCTION,"},
      {ecode_after(f + "O f S x=$V(\"DEV\",1,f)"), ",ZFUNCTION,"},
      {"W \"[\",$V(\"DEV\",10),\"]\"", "[]"},
  });
}

TEST_F(EngineTest, ViewLogMovesSizesAndWrites) {
  // The name in force is kept because the call that sets a new one must return it. Later runs are
  // engines of their own, so they show that the move outlives the engine that made it.
  const std::string first = x_output("W $V(\"LOG\",1)");
  ASSERT_FALSE(first.empty());
  // A relative name lands in the installation folder, for every engine.
  EXPECT_EQ(x_output("W $V(\"LOG\",1,\"viewed.log\")"), first);
  EXPECT_EQ(x_output("W $V(\"LOG\",1)"), platform_install_folder() + "viewed.log");
  EXPECT_EQ(x_output("W $V(\"LOG\",3,\"from another\")"), "");
  EXPECT_EQ(read_file(platform_install_folder() + "viewed.log"), "from another");
  // Too long or holding a NUL: refused, the log stays.
  EXPECT_EQ(x_output(ecode_after("W $V(\"LOG\",1,$TR($J(\"\",251),\" \",\"x\"))")), ",ZFUNCTION,");
  EXPECT_EQ(x_output(ecode_after("W $V(\"LOG\",1,\"a\"_$C(0)_\"b\")")), ",ZFUNCTION,");
  EXPECT_EQ(x_output("W $V(\"LOG\",1)"), platform_install_folder() + "viewed.log");
  // Lines as they stand: no time stamp, no line end; none for n = 2.
  EXPECT_EQ(x_output("W \"[\",$V(\"LOG\",3),$V(\"LOG\",3,\"a\",$C(13,10)),\"]\""), "[]");
  // The text "a" follows the earlier text directly, and the line end in the file is the one passed
  // as an argument of its own.
  EXPECT_EQ(read_file(platform_install_folder() + "viewed.log"), "from anothera\r\n");
  const std::string chunk = std::to_string(shm_server_block_held()->log_file_chunk);
  // The second call still returns the configured size, so 1024 was ignored without an error; the
  // final read gives 1025, which was taken.
  EXPECT_EQ(x_output("W $V(\"LOG\",2,1024),\"|\",$V(\"LOG\",2,1025),\"|\",$V(\"LOG\",2)"), chunk + "|" + chunk + "|1025");
}

TEST_F(EngineTest, ViewJournalTruncateRaisesTheDaemonsSlot) {
  EventSlotTable* events = rt_event_table_open(3);
  std::atomic_ref<int32_t> raised(events->fixed[ev_jd_truncate].raised);
  // Cleared first, so that a signal left from earlier cannot pass for the one this call has to
  // raise. The engine writes the slot from another process, hence the atomic access.
  raised.store(0);
  EXPECT_EQ(x_output("W \"[\",$V(\"JRNL\",5),\"]\""), "[]");
  EXPECT_EQ(raised.load(), 1);
}

TEST_F(EngineTest, ViewLockTable) {
  const std::string size = std::to_string(shm_server_block_held()->lock_area_size);
  // Item 1 is read before and after taking a lock within one engine, and only its growth is
  // checked, not the amount. Item 2 must match the size in the server block; items 3 and 4 write
  // nothing.
  EXPECT_EQ(x_output("S a=$V(\"LOCK\",1) L +^VIEWED(1,2,3) W $V(\"LOCK\",1)>a,\"|\",$V(\"LOCK\",2),\"|\",$V(\"LOCK\",3),"
                     "$V(\"LOCK\",4),\"|\""),
            "1|" + size + "||");
}

TEST_F(EngineTest, ViewDumpMutexTable) {
  // No item number, an unknown one and 0 are accepted quietly and write nothing, unlike the wrong
  // counts of other areas, which raise an error.
  EXPECT_EQ(x_output("W \"[\",$V(\"DUMP\"),$V(\"DUMP\",9),$V(\"dump\",0),\"]\""), "[]");
  const std::string table = x_output("W $V(\"DUMP\",1),$J");
  // $J is written straight after the table, so what follows the last line end is the engine's
  // process number and the rest is the table.
  const size_t end = table.rfind("\r\n");
  ASSERT_NE(end, std::string::npos);
  const std::string pid = table.substr(end + 2);
  const std::string lines = table.substr(0, end + 2);
  std::vector<std::string> rows;
  // The text kept above ends with a line end, so the search finds one for every row and the loop
  // stops exactly at the end of the text.
  for (size_t at = 0; at < lines.size();) {
    const size_t next = lines.find("\r\n", at);
    rows.push_back(lines.substr(at, next - at));
    at = next + 2;
  }
  // Three heading lines and ten slot rows.
  ASSERT_EQ(rows.size(), 13u) << lines;
  EXPECT_EQ(rows[0], "mutex state:");
  EXPECT_EQ(rows[1], "mutex                   process         count");
  EXPECT_EQ(rows[2], "----------------------  -------         -----");
  for (int i = 0; i < kMutexSlotCount; ++i) {
    const std::string& row = rows[size_t(3 + i)];
    // The width is the name padded to 24, the process number in 7, ten blanks and the count in 4:
    // 45 characters.
    EXPECT_EQ(row.size(), 24u + 7 + 10 + 4) << row;
    EXPECT_EQ(row.substr(0, 24).find(mutex_slot_name(i)), 0u) << row;
    EXPECT_EQ(row.find(pid), std::string::npos) << "the caller holds no slot: " << row;
  }
  EXPECT_EQ(rows[12].substr(0, 9), "mutex_tsn");
  // A slot held here shows its owner and depth.
  mutex_acquire(mutex_info);
  mutex_acquire(mutex_info);
  // $PIECE counts from 1, so piece 12 is rows[11], the ninth slot after the three headings. The
  // two acquires nest, which gives the depth of 2 and needs two releases.
  const std::string held = x_output("W $P($V(\"DUMP\",1),$C(13,10),12)");
  mutex_release(mutex_info);
  mutex_release(mutex_info);
  char expected[64];
  std::snprintf(expected, sizeof expected, "%-24s%7d          %4d", "mutex_info", int(platform_process_id()), 2);
  EXPECT_EQ(held, expected);
}

// The engine run with its current folder set to `folder`.
std::string x_output_in(const std::string& folder, const std::string& line) {
  // The current folder belongs to the whole test process and is inherited by the engine it starts,
  // so it is put back afterwards for the tests that follow.
  const fs::path before = fs::current_path();
  fs::current_path(folder);
  const std::string out = EngineTest::x_output(line);
  fs::current_path(before);
  return out;
}

size_t count_of(const std::string& text, const std::string& part) {
  size_t n = 0;
  // The search goes on one character after each hit, so overlapping matches count too: "aa" is
  // found twice in "aaa".
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// A pool of 64 pages, every one of them used, with the daemons that write and drain what
// filling it leaves: the dump has one line per page.
struct ViewSmallPoolTest : EngineTest {
  void SetUp() override {
    StorageOptions options = default_storage();
    options.pages = 64;
    start_instance("", "", options);
    journal_daemon = start_program(KOVRA_JD_PATH);
    write_daemon = start_program(KOVRA_WD_PATH);
    // The test body starts only once the write daemon has reported its replay as done in the
    // shared server block.
    ASSERT_TRUE(eventually([] { return std::atomic_ref<int32_t>(shm_server_block_held()->wd_replay_done).load() == 1; }));
  }
  void TearDown() override {
    // The write daemon is stopped while the journal daemon still runs, and the instance goes last.
    // A number of -1 means that the daemon was never started, as after a SetUp that failed early.
    if (write_daemon > 0) {
      EXPECT_TRUE(stop_program(write_daemon, ev_wd_stop, kHangMs).success());
    }
    if (journal_daemon > 0) {
      EXPECT_TRUE(stop_program(journal_daemon, ev_jd_exit, kHangMs).success());
    }
    EngineTest::TearDown();
  }
  pid_t journal_daemon = -1;
  pid_t write_daemon = -1;
};

TEST_F(ViewSmallPoolTest, ViewDumpFiles) {
  const std::string folder = home() + "dumps/";
  fs::remove_all(folder);
  // Item 2 writes into src below the current folder and does not create that folder, so it has to
  // exist beforehand.
  fs::create_directories(folder + "src");
  EXPECT_EQ(x_output_in(folder, "F i=1:1:70 S ^P(i)=$J(i,7000)"), "");
  // ^P(1) is changed in the same run as the dumps, so the pool holds a freshly changed page when
  // item 3 writes it out.
  EXPECT_EQ(x_output_in(folder, "S ^P(1)=1 W $V(\"DUMP\",2),$V(\"DUMP\",3),\"done\""), "done");
  const std::string table = read_file(folder + "src/rt_gbl_key_encoded.h");
  EXPECT_EQ(count_of(table, "  (byte*)\""), 512u);
  EXPECT_NE(table.find(" // static int encoded_int_count = 512;\nstatic byte* encoded_int[] =\n{\n"), std::string::npos);
  EXPECT_EQ(table.substr(table.size() - 5), "\"\n};\n") << "no comma after the last entry";
  const std::string pool = read_file(folder + "dbcache.txt");
  EXPECT_EQ(pool.substr(0, 17), "000 page_index = ");
  EXPECT_EQ(count_of(pool, ", use_count = "), 64u) << "one line per page";
  // Pages are numbered from 000, so 063 is the last of 64.
  EXPECT_NE(pool.find("063 page_index = "), std::string::npos);
  EXPECT_NE(pool.find("  ***  and page not in write order\n"), std::string::npos);
}

// Where the file cannot be made: FUNCTION, nothing written, and mutex_cache free again.
TEST_F(EngineTest, ViewDumpFilesThatCannotBeMade) {
  const std::string folder = home() + "nodumps/";
  // Two different obstacles: item 2 fails because src is missing, item 3 because a folder bears
  // the name of its file.
  fs::remove_all(folder);
  fs::create_directories(folder + "dbcache.txt");  // a folder cannot be written as a file
  for (const char* item : {"2", "3"})
    EXPECT_EQ(x_output_in(folder, ecode_after("W $V(\"DUMP\"," + std::string(item) + ")")), ",ZFUNCTION,") << item;
  EXPECT_FALSE(fs::exists(folder + "src"));
  EXPECT_TRUE(fs::is_directory(folder + "dbcache.txt"));
  // A new engine must still be able to use globals after the failed dumps.
  EXPECT_EQ(x_output("S ^X=1 W ^X"), "1");
  EXPECT_EQ(mutex_owner(mutex_cache), 0);
}

// Other jobs frozen, resumed and held back. A counting loop journals every SET: a
// journal daemon drains the buffer, which would otherwise fill and hold the loop.
struct ViewJobsTest : EngineTest {
  void SetUp() override {
    EngineTest::SetUp();
    journal_daemon = start_program(KOVRA_JD_PATH);
    ASSERT_GT(journal_daemon, 0);
  }
  void TearDown() override {
    if (journal_daemon > 0) {
      EXPECT_TRUE(stop_program(journal_daemon, ev_jd_exit, kHangMs).success());
    }
    EngineTest::TearDown();
  }
  pid_t journal_daemon = -1;

  // Each reading runs an engine of its own; $GET with the plus sign gives 0 while ^C is not yet
  // set.
  static long counter() { return std::atol(x_output("W +$G(^C)").c_str()); }
  // True once ^C stays the same over half a second.
  static bool counter_stands() {
    const long before = counter();
    platform_sleep_ms(500);
    return counter() == before;
  }
  static bool counting_from(long frozen) {
    return eventually([&] { return counter() > frozen; });
  }
};

TEST_F(ViewJobsTest, FreezeAndResumeOneJobOrAllOthers) {
  EngineProcess loop({"-x", "S ^C=0 F  S ^C=^C+1"});
  ASSERT_TRUE(eventually([] { return counter() > 0; })) << "the loop does not count";
  ASSERT_EQ(rt_job_exists(loop.pid()), 1);
  const std::string pid = std::to_string(loop.pid());
  // The engine refuses its own job, a negative number and the test process. The sum with
  // 4294967296 has the loop's number in its low 32 bits, so a number cut to 32 bits would wrongly
  // freeze the loop.
  for (const std::string& refused : {std::string("$J"), pid + "+4294967296", std::string("-1"),
                                     std::to_string(platform_process_id())})
    EXPECT_EQ(x_output(ecode_after("W $V(\"PROC\",3," + refused + ")")), ",ZFUNCTION,") << refused;

  EXPECT_EQ(x_output("W $V(\"PROC\",3," + pid + ")"), "");
  ASSERT_TRUE(eventually(counter_stands)) << "PROC 3 did not freeze the loop";
  EXPECT_EQ(x_output("W $V(\"PROC\",4," + pid + ")"), "");
  // The value read while the loop stands is the base, so any higher value proves that it counts
  // again.
  EXPECT_TRUE(counting_from(counter())) << "PROC 4 did not resume the loop";

  // Two jobs are counted, the loop and the engine that asks. Item 10 freezes the others and writes
  // nothing; the freeze outlasts the engine that ordered it, and a later engine lifts it with item
  // 11.
  EXPECT_EQ(x_output("W $V(\"PROC\",16),$V(\"PROC\",10)"), "2");
  ASSERT_TRUE(eventually(counter_stands)) << "PROC 10 did not freeze the loop";
  EXPECT_EQ(x_output("W $V(\"PROC\",11)"), "");
  EXPECT_TRUE(counting_from(counter())) << "PROC 11 did not resume the loop";
}

TEST_F(ViewJobsTest, StartOfNewSessionsHeldBack) {
  // The READ keeps this session alive with the block in place until the test sends a line; only
  // then does item 13 lift it.
  EngineProcess blocker({"-x", "W $V(\"PROC\",12),\"held\",! R go W $V(\"PROC\",13),\"lifted\",!"});
  ASSERT_TRUE(blocker.read_until("held"));
  EXPECT_EQ(rt_job_start_blocked(), blocker.pid());
  EngineProcess later({"-x", "W \"ran\""});
  // Held in its start: asleep between its looks at the block, with no job entry.
  ASSERT_TRUE(eventually([&] { return stat_state(process_stat(later.pid())) == 'S' && rt_job_exists(later.pid()) == 0; }));
  EXPECT_EQ(rt_job_start_blocked(), blocker.pid());
  EXPECT_EQ(later.out, "");
  blocker.write("\n");
  ASSERT_TRUE(blocker.read_until("lifted"));
  EXPECT_EQ(rt_job_start_blocked(), 0);
  // The held session was delayed, not refused: once the block is gone it runs its line and ends
  // normally.
  const EngineResult r = later.finish();
  EXPECT_TRUE(r.exit.success());
  EXPECT_EQ(r.out, "ran");
  EXPECT_TRUE(blocker.finish().exit.success());
}

}  // namespace
}  // namespace kovra::test
