// Backup files and the restore from them, run by the real program on a test instance with
// the real journal and write daemons: the checks of the flags, the path and the database
// list, the file read back by an independent reader, the restore with and without the
// journal replay, differential backups, damaged and crafted files, a second engine
// writing through a restore, the databases a backup or a restore refuses, a database cut
// back to its backup size, restored routines and the start block shared by two runs.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <atomic>
#include <set>
#include <string>
#include <vector>

#include "tests/support/db_check.h"
#include "engine/storage/files/db_config_local.h"
#include "engine/storage/files/db_struct.h"
#include "engine/storage/files/db_write_flush.h"
#include "engine/storage/shared/db_job.h"
#include "engine/storage/journal/db_journal.h"
#include "engine/storage/journal/db_journal_file.h"
#include "engine/storage/journal/db_journal_rollback_walk.h"
#include "engine/storage/shared/db_event.h"
#include "engine/storage/shared/db_server_block.h"
#include "engine/storage/shared/db_storage_hold.h"
#include "platform/file_io.h"
#include "platform/folders.h"
#include "tests/engine/backup_file_reader.h"
#include "tests/engine/routine_fixture.h"
#include "tests/engine/line_cases.h"
#include "tests/service/daemon_control.h"
#include "tests/support/probe_runner.h"
#include "tests/support/process_state.h"

namespace kovra::test {
namespace {

std::string home(const std::string& name) { return test_installation().home + name; }
// $VIEW("DB",16,flags,file[,list]) as M text.
std::string backup(const std::string& flags, const std::string& file, const std::string& list = "") {
  return "$V(\"DB\",16," + quoted(flags) + "," + quoted(home(file)) + (list.empty() ? "" : "," + quoted(list)) + ")";
}
std::string info(const std::string& file) { return "$V(\"DB\",17," + quoted(home(file)) + ")"; }
std::string names(const std::string& file) { return "$V(\"DB\",18," + quoted(home(file)) + ")"; }
std::string restore(const std::string& flags, const std::string& file) {
  return "$V(\"DB\",19," + quoted(flags) + "," + quoted(home(file)) + ")";
}

struct BackupTest : EngineTest, JournalAndWriteDaemons {
  void SetUp() override {
    EngineTest::SetUp();
    start_daemons();
  }
  void TearDown() override {
    stop_daemons();
    EngineTest::TearDown();
  }

  static void expect_sound(int database) {
    const CheckReport report = db_check(database);
    EXPECT_TRUE(report.sound()) << report.text();
  }

  // The instance stopped and started again on the same data and journal files.
  void restart(const StorageOptions& options = default_storage()) {
    stop_daemons();
    stop_instance();
    StorageOptions kept = options;
    kept.keep_files = true;
    start_instance("", "", kept);
    start_daemons();
  }
};

// The backup marks found in the journal files (after the buffer is made durable).
std::vector<int64_t> journal_backup_ids() {
  EXPECT_TRUE(db_journal_wait_durable(db_journal_position(), kHangMs));
  std::vector<int64_t> ids;
  const ServerBlock* block = shm_server_block_held();
  std::vector<std::string> names;
  int error = 0;
  platform_folder_files(block->journal_dir, names, error);
  for (const std::string& name : names) {
    const std::string path = std::string(block->journal_dir) + name;
    const int fd = platform_file_open(path, FileAccess::read_only, error);
    if (fd < 0) continue;
    uint64_t size = 0, position = kJournalFileHeaderSize;
    platform_file_size(fd, size, error);
    JournalRecordRef record;
    while (db_journal_record_after(fd, size, position, record, error) == JournalStep::record) {
      if (record.kind != jrn_backup_mark) continue;
      int64_t id = 0;
      platform_file_read_at(fd, record.start + 21, &id, sizeof id, error);
      ids.push_back(id);
    }
    platform_file_close(fd);
  }
  return ids;
}

TEST_F(BackupTest, FlagsPathsAndListsAreChecked) {
  const std::string long_path(261, 'p');
  expect_outputs({
      // Flags before the path: D with F, an unknown letter; nothing is written for them.
      {"W " + backup("DFR", "") + "," + backup("FDR", "") + "," + backup("XR", ""), "112"},
      {"W $V(\"DB\",16,\"R\"," + quoted(long_path) + ")", "Invalid file name " + long_path + "\r\n3"},
      {"W $V(\"DB\",16,\"R\",\"\")", "Invalid file name \r\n4"},
      {"W " + backup("R", "a*b.bak"), "Invalid file name " + home("a*b.bak") + "\r\n5"},
      {"W " + backup("R", "l.bak", "USER,NOSUCH"), "Database NOSUCH does not exist.\r\n8"},
      {"W " + backup("R", "l.bak", ",,,"), "Nothing to backup.\r\n9"},
      {"W " + restore("FDR", "x") + "," + restore("JS", "x") + "," + restore("Q", "x"), "112"},
      {"W " + restore("R", "none.bak"), "Checking backup file " + home("none.bak") + "\r\nFailed to open file " +
                                             home("none.bak") + "\r\nDatabase restore failed, error code: 4\r\n4"},
  });
  EXPECT_FALSE(platform_file_exists(home("l.bak")));
  // Empty flags make a full backup; a list piece names the first database it begins.
  const std::string out = x_output("W " + backup("", "e.bak", ",us,") + ",\"|\"," + info("e.bak") + ",\"|\"," + names("e.bak"));
  const BackupImage image = read_backup(read_bytes(home("e.bak")));
  EXPECT_EQ(out, "|0,Kovra backup file,FULL," + std::to_string(image.id) + ",1," + image.date + "|USER");
}

TEST_F(BackupTest, AFullBackupHoldsEveryBlockAndIsMarkedInTheJournal) {
  EXPECT_EQ(x_output("F i=1:1:3000 S ^x(i)=$J(i,30)"), "");
  EXPECT_EQ(x_output("W " + backup("R", "full/f1.bak")),
            "Start full backup.\r\nFull backup database USER\r\nFull backup database %SYS\r\nFull backup database TEMP\r\n"
            "Start backup modified databases.\r\nStart backup modified database USER\r\n"
            "Start backup modified database %SYS\r\nStart backup modified database TEMP\r\n"
            "Start finish backup phase.\r\nFinish backup USER\r\nFinish backup %SYS\r\nFinish backup TEMP\r\n"
            "Backup done successfully.\r\n");
  const BackupImage image = read_backup(read_bytes(home("full/f1.bak")));
  ASSERT_TRUE(image.readable);
  EXPECT_TRUE(image.terminated);
  EXPECT_EQ(image.stored_crc, image.computed_crc);
  EXPECT_EQ(image.kind, 1);
  ASSERT_EQ(image.databases.size(), 3u);
  EXPECT_EQ(image.databases[0], std::make_pair(0, std::string("USER")));
  EXPECT_EQ(image.databases[2], std::make_pair(2, std::string("TEMP")));
  for (size_t k = 0; k < image.databases.size(); ++k) {
    const uint64_t size = db_config_total_size(db_config_entry(int(k)));
    EXPECT_EQ(image.sizes[k], size);
    std::set<int64_t> blocks;
    for (const BackupBlock& b : image.blocks)
      if (b.database == int32_t(k)) blocks.insert(b.block);
    EXPECT_EQ(blocks.size(), size / 8192) << "every block of database " << k;
  }
  // The date of the file's description is the one in its header.
  const std::string date = image.date;
  ASSERT_EQ(date.size(), 10u);
  EXPECT_EQ(x_output("W " + info("full/f1.bak") + ",\"|\"," + names("full/f1.bak")),
            "0,Kovra backup file,FULL," + std::to_string(image.id) + ",3," + date + "|USER,%SYS,TEMP");
  const std::vector<int64_t> ids = journal_backup_ids();
  EXPECT_NE(std::find(ids.begin(), ids.end(), image.id), ids.end()) << "the journal holds the backup mark";
  // Descriptions of files that are not backups.
  write_bytes(home("short.bak"), std::vector<uint8_t>(100, 1));
  write_bytes(home("other.bak"), std::vector<uint8_t>(188, 1));
  expect_outputs({
      {"W " + info("none.bak") + ",\"|\"," + names("none.bak"), "1,Failed to open file.|1,Failed to open file."},
      {"W " + info("short.bak") + ",\"|\"," + names("short.bak"), "2,Failed to read file.|2,Failed to read file."},
      {"W " + info("other.bak") + ",\"|\"," + names("other.bak"),
       "3,Invalid backup file signature.|3,Invalid backup file signature."},
  });
}

TEST_F(BackupTest, RestoreWithAndWithoutTheJournal) {
  EXPECT_EQ(x_output("S ^x=1 W " + backup("", "r.bak")), "");
  EXPECT_EQ(x_output("S ^x=2"), "");
  EXPECT_EQ(x_output("W " + restore("FS", "r.bak") + ",\"|\"," + "$G(^x)"), "|1");
  expect_sound(0);
  EXPECT_EQ(x_output("W " + restore("FJ", "r.bak") + ",\"|\"," + "$G(^x)"), "|2");
  // A SET whose record may still be in the journal buffer when the restore begins.
  EXPECT_EQ(x_output("S ^x=3,^x(1)=\"a\" W " + restore("FJ", "r.bak") + ",\"|\"," + "$G(^x),\"|\",$G(^x(1))"), "|3|a");
  // A transaction rolled back after the backup leaves nothing.
  EXPECT_EQ(x_output("TSTART  S ^y=1 TROLLBACK  W " + restore("FJR", "r.bak") + ",\"|\"," + "$D(^y)"),
            "Checking backup file " + home("r.bak") +
                "\r\nDisabling job starting and freezing active jobs...\r\nChecking job transaction states.\r\n"
                "Database to restore from backup: USER\r\nDatabase to restore from backup: %SYS\r\n"
                "Database to restore from backup: TEMP\r\nStart restoring from backup file " +
                home("r.bak") +
                "\r\nStart journal phase.\r\nFinish restoring.\r\nEnabling job starting and unfreezing active jobs.\r\n"
                "Database restore completed successfully.\r\n|0");
  expect_sound(0);
}

// An engine that remembers where its globals live while another restores the database:
// its next references find them where the restore put them, not where they were.
TEST_F(BackupTest, AnEngineRemembersItsGlobalsWhereARestorePutsThem) {
  EXPECT_EQ(x_output("K ^P,^R S ^R(1)=\"backed up\" W " + backup("", "m.bak")), "");
  EngineProcess engine({"-std"});
  // ^R killed and made again at another root, which the engine keeps; ^P gets its old one.
  engine.write("K ^R S ^P(1)=\"p\",^R(1)=\"later\" W ^R(1),$D(^R(2)),\"|\",!\n");
  ASSERT_TRUE(engine.read_until("later0|")) << engine.out;
  EXPECT_EQ(x_output("W " + restore("FS", "m.bak")), "");
  engine.write("W $G(^R(1)),$D(^P),$O(^R(\"\")),\"|\" S ^R(2)=2 W $O(^R(1)),\"/\",!\n");
  ASSERT_TRUE(engine.read_until("backed up01|2/")) << engine.out;
  engine.write("H\n");
  EXPECT_TRUE(engine.finish().exit.success());
  EXPECT_EQ(x_output("W ^R(1),^R(2),$D(^P)"), "backed up20");
  expect_sound(0);
}

// A transaction open while the backup is taken and rolled back after it: the replay
// undoes its changes from before the backup too.
TEST_F(BackupTest, ATransactionAcrossTheBackupRolledBackIsUndone) {
  EXPECT_EQ(x_output("S ^t=\"before\""), "");
  EngineProcess engine({"-x", "TSTART  S ^t=\"inside\" W \"in\",! R x TROLLBACK  W \"out\",!"});
  ASSERT_TRUE(engine.read_until("in\r\n"));
  EXPECT_EQ(x_output("W " + backup("", "t.bak")), "");
  engine.write("go\r\n");
  ASSERT_TRUE(engine.read_until("out\r\n"));
  EXPECT_TRUE(engine.finish().exit.success());
  EXPECT_EQ(x_output("W " + restore("FS", "t.bak") + ",\"|\"," + "^t"), "|inside") << "the backup holds the open change";
  EXPECT_EQ(x_output("W " + restore("FJ", "t.bak") + ",\"|\"," + "^t"), "|before");
}

TEST_F(BackupTest, ADifferentialBackupHoldsOnlyWhatChanged) {
  // Everything written before the full backup is in the files, so no mark is set later.
  EXPECT_EQ(x_output("F i=1:1:2000 S ^d(i)=i"), "");
  ASSERT_EQ(db_write_flush_wait(kHangMs), FlushWait::done);
  EXPECT_EQ(x_output("W " + backup("F", "d0.bak")), "");
  EXPECT_EQ(x_output("S ^d(1)=9"), "");
  ASSERT_EQ(db_write_flush_wait(kHangMs), FlushWait::done);
  const std::string out = x_output("W " + backup("D", "d1.bak") + ",\"|\"," + info("d1.bak"));
  const BackupImage image = read_backup(read_bytes(home("d1.bak")));
  EXPECT_EQ(out, "|0,Kovra backup file,DIFF," + std::to_string(image.id) + ",3," + image.date);
  ASSERT_TRUE(image.readable);
  std::set<std::pair<int32_t, int64_t>> copied;
  for (const BackupBlock& b : image.blocks) copied.insert({b.database, b.block});
  // The data block of ^d(1) and its MB map, both in USER.
  EXPECT_EQ(copied.size(), 2u);
  for (const auto& [database, block] : copied) EXPECT_EQ(database, 0);
  EXPECT_TRUE(copied.count({0, 0})) << "the map";
  EXPECT_EQ(image.sizes.size(), 3u) << "every database is listed and sized";
  EXPECT_EQ(x_output("S ^d(2)=\"later\" W " + restore("F", "d1.bak")), "8");
  EXPECT_EQ(x_output("W " + restore("FS", "d0.bak") + ",\"|\"," + "^d(1),\"|\",^d(2)"), "|1|2");
  EXPECT_EQ(x_output("W " + restore("DS", "d1.bak") + ",\"|\"," + "^d(1),\"|\",^d(2),\"|\",^d(2000)"), "|9|2|2000");
  expect_sound(0);
}

TEST_F(BackupTest, DamagedAndCraftedFilesAreRefusedBeforeAnythingChanges) {
  EXPECT_EQ(x_output("F i=1:1:500 S ^k(i)=i W " + backup("", "k.bak")), "");
  EXPECT_EQ(x_output("S ^k(1)=\"after\""), "");
  // A second engine counts on: nothing is frozen by a refused restore.
  EngineProcess counter({"-x", "F i=1:1 S ^n=i W:i=100 \"counting\",! I $D(^stop) W \"stopped\",! Q"});
  ASSERT_TRUE(counter.read_until("counting\r\n"));
  const std::vector<uint8_t> good = read_bytes(home("k.bak"));
  const BackupImage image = read_backup(good);
  ASSERT_TRUE(image.readable);
  struct Case {
    std::string what;
    std::vector<uint8_t> bytes;
    std::string code;
  };
  std::vector<Case> cases;
  std::vector<uint8_t> flipped = good;
  flipped.back() ^= 1;
  cases.push_back({"last byte", flipped, "7"});
  std::vector<uint8_t> signature = good;
  signature[3] ^= 1;
  cases.push_back({"signature", signature, "5"});
  {
    std::vector<uint8_t> f = good;
    const int32_t index = 999;
    std::memcpy(f.data() + 188, &index, 4);
    cases.push_back({"database index", rebuild_backup(f, image), "6"});
  }
  {
    BackupImage crafted = image;
    crafted.blocks[0].block = int64_t(crafted.sizes[0] / 8192 + 3);
    cases.push_back({"block number", rebuild_backup(good, crafted), "6"});
  }
  {
    BackupImage crafted = image;
    crafted.blocks[0].database = 7;
    cases.push_back({"record's database", rebuild_backup(good, crafted), "6"});
  }
  {
    BackupImage crafted = image;
    crafted.sizes[0] = 12345;
    cases.push_back({"size", rebuild_backup(good, crafted), "6"});
  }
  {
    std::vector<uint8_t> f = good;
    const int32_t count = 1000000;
    std::memcpy(f.data() + 56, &count, 4);
    f.resize(f.size() - 4);
    const uint32_t crc = raw_crc_from_zero(f.data(), f.size());
    f.insert(f.end(), reinterpret_cast<const uint8_t*>(&crc), reinterpret_cast<const uint8_t*>(&crc) + 4);
    cases.push_back({"database count", f, "6"});
  }
  cases.push_back({"the same file rebuilt", rebuild_backup(good, image), ""});
  for (const Case& c : cases) {
    write_bytes(home("bad.bak"), c.bytes);
    EXPECT_EQ(x_output("W " + restore("S", "bad.bak") + ",\"|\"," + "^k(1)"), c.code + "|" + (c.code.empty() ? "1" : "after"))
        << c.what;
    if (c.code.empty()) {
      EXPECT_EQ(x_output("S ^k(1)=\"after\""), "");
    }
    if (c.what == "database index") {
      EXPECT_EQ(x_output("W " + names("bad.bak")), "2,Failed to read file.") << "the list check refuses it too";
    }
  }
  EXPECT_EQ(x_output("S ^stop=1"), "");
  ASSERT_TRUE(counter.read_until("stopped\r\n"));
  EXPECT_TRUE(counter.finish().exit.success());
}

TEST_F(BackupTest, TruncationIsAskedOnlyWithoutOpenTransactions) {
  EngineProcess engine({"-x", "TSTART  S ^o=1 W \"in\",! R x TCOMMIT"});
  ASSERT_TRUE(engine.read_until("in\r\n"));
  EXPECT_EQ(x_output("W " + backup("T", "t1.bak")), ",Journal truncate ignored, 1 processes in transaction.");
  EXPECT_TRUE(read_backup(read_bytes(home("t1.bak"))).terminated) << "the file is complete";
  engine.write("go\r\n");
  EXPECT_TRUE(engine.finish().exit.success());
  EXPECT_EQ(x_output("W " + backup("T", "t2.bak")), "");
}

// The journal files in their folder, by name.
std::vector<std::string> journal_files() {
  std::vector<std::string> names;
  int error = 0;
  platform_folder_files(shm_server_block_held()->journal_dir, names, error);
  const std::string prefix = shm_server_block_held()->journal_prefix;
  std::vector<std::string> journals;
  for (const std::string& name : names)
    if (name.rfind(prefix, 0) == 0 && name.find(".lock") == std::string::npos) journals.push_back(name);
  std::sort(journals.begin(), journals.end());
  return journals;
}
std::string current_journal_name() {
  const std::string path = shm_server_block_held()->current_journal;
  return path.substr(path.rfind('/') + 1);
}

// Without J and with the backup's mark in no journal file, the journal keeps only its
// oldest file's header, and the journal daemon goes on writing into that file.
TEST_F(BackupTest, WithoutTheMarkTheJournalIsCutBackToItsFirstFile) {
  EXPECT_EQ(x_output("S ^j=1 W " + backup("", "j.bak")), "");
  const std::string first = current_journal_name();
  rt_event_raise(ev_jd_switch);
  ASSERT_TRUE(eventually([&] { return current_journal_name() != first; }));
  const std::string second = current_journal_name();
  EXPECT_EQ(x_output("S ^j=2"), "");
  const auto has = [](const std::string& name) {
    const std::vector<std::string> files = journal_files();
    return std::find(files.begin(), files.end(), name) != files.end();
  };
  ASSERT_TRUE(has(first) && has(second));
  // The same file under another id: its mark is nowhere in the journal.
  std::vector<uint8_t> f = read_bytes(home("j.bak"));
  f[48] ^= 0x55;
  f.resize(f.size() - 4);
  const uint32_t crc = raw_crc_from_zero(f.data(), f.size());
  f.insert(f.end(), reinterpret_cast<const uint8_t*>(&crc), reinterpret_cast<const uint8_t*>(&crc) + 4);
  write_bytes(home("j2.bak"), f);
  const std::vector<int64_t> marks_before = journal_backup_ids();
  const int64_t id = read_backup(read_bytes(home("j.bak"))).id;
  ASSERT_NE(std::find(marks_before.begin(), marks_before.end(), id), marks_before.end());
  EXPECT_EQ(x_output("W " + restore("F", "j2.bak") + ",\"|\",^j"), "|1");
  const std::vector<int64_t> marks_after = journal_backup_ids();
  EXPECT_EQ(std::find(marks_after.begin(), marks_after.end(), id), marks_after.end())
      << "the oldest file keeps only its header: the backup's mark is gone";
  EXPECT_TRUE(has(first));
  EXPECT_FALSE(has(second)) << "the later file is deleted";
  EXPECT_EQ(current_journal_name(), first);
  // A SET after the restore reaches that file.
  const std::string path = std::string(shm_server_block_held()->journal_dir) + first;
  uint64_t before = 0, after = 0;
  int error = 0;
  {
    const ScopedFile file(platform_file_open(path, FileAccess::read_only, error));
    platform_file_size(file.fd(), before, error);
  }
  EXPECT_EQ(x_output("S ^j=3"), "");
  ASSERT_TRUE(db_journal_wait_durable(db_journal_position(), kHangMs));
  {
    const ScopedFile file(platform_file_open(path, FileAccess::read_only, error));
    platform_file_size(file.fd(), after, error);
  }
  EXPECT_GT(after, before);
  // With the mark found and no J the journal is left alone: not cut back.
  EXPECT_EQ(x_output("W " + backup("", "j3.bak") + "," + restore("F", "j3.bak")), "");
  EXPECT_EQ(current_journal_name(), first);
  uint64_t last = 0;
  {
    const ScopedFile file(platform_file_open(path, FileAccess::read_only, error));
    platform_file_size(file.fd(), last, error);
  }
  EXPECT_GE(last, after);
  // What is written from here on reaches files that are still there across a stop and a
  // start of the instance: the replay from j3's mark finds it.
  EXPECT_EQ(x_output("S ^j=6"), "");
  restart();
  EXPECT_EQ(x_output("W " + restore("FS", "j3.bak") + ",\"|\",^j,\"|\"," + restore("FJ", "j3.bak") + ",\"|\",^j"),
            "|3||6");
}

// A second engine counts in ^n and marks ^c(^n) through a restore taken while ^c was
// empty: nothing it writes lands inside the restore.
TEST_F(BackupTest, AnEngineWritingThroughARestoreIsHeldOff) {
  EXPECT_EQ(x_output("K ^c,^n W " + backup("", "c.bak")), "");
  EngineProcess counter({"-x", "F  S ^n=$I(^n),^c(^n)=1 W:^n=200 \"counting\",! Q:^n>100000!$D(^stop)"});
  ASSERT_TRUE(counter.read_until("counting\r\n"));
  EXPECT_EQ(x_output("W " + restore("FS", "c.bak") + ",\"|\"," + "$O(^c(\"\"),-1)>+$G(^n)"), "|0");
  expect_sound(0);
  // The loop may also end on ^n undefined: the restore can empty it between its two SETs.
  EXPECT_EQ(x_output("S ^stop=1"), "");
  counter.finish();
}

TEST_F(BackupTest, TwoBackupsStartedTogetherBothSucceed) {
  EXPECT_EQ(x_output("F i=1:1:3000 S ^b(i)=$J(i,50)"), "");
  EngineProcess first({"-x", "W " + backup("", "two1.bak")});
  EngineProcess second({"-x", "W " + backup("", "two2.bak")});
  const EngineResult a = first.finish();
  const EngineResult b = second.finish();
  EXPECT_TRUE(a.exit.success());
  EXPECT_TRUE(b.exit.success());
  EXPECT_EQ(a.out, "");
  EXPECT_EQ(b.out, "");
  EXPECT_TRUE(read_backup(read_bytes(home("two1.bak"))).terminated);
  EXPECT_TRUE(read_backup(read_bytes(home("two2.bak"))).terminated);
  EXPECT_EQ(rt_job_start_blocked(), 0);
}

// A backup reaching its finish phase while another engine holds the start block waits
// for it instead of taking it over, and finishes once it is lifted.
TEST_F(BackupTest, ABackupWaitsForTheStartBlockOfAnother) {
  int error = 0;
  platform_file_remove(home("wait.bak"), error);
  // Started before the block: a new process would wait for it at its start.
  EngineProcess engine({"-x", "W \"ready\",! R x W " + backup("R", "wait.bak")});
  ASSERT_TRUE(engine.read_until("ready\r\n"));
  EngineProcess blocker({"-x", "W $V(\"PROC\",12),\"held\",! R go W $V(\"PROC\",13),\"lifted\",!"});
  ASSERT_TRUE(blocker.read_until("held\r\n"));
  ASSERT_EQ(rt_job_start_blocked(), blocker.pid());
  engine.write("go\r\n");
  ASSERT_TRUE(engine.read_until("Start backup modified database TEMP\r\n")) << engine.out;
  // Asleep between its looks at the block (a run that took the block over would end).
  ASSERT_TRUE(eventually([&] { return stat_state(process_stat(engine.pid())) == 'S'; }));
  EXPECT_EQ(rt_job_start_blocked(), blocker.pid()) << "the block stays with its holder";
  EXPECT_EQ(engine.out.find("Start finish backup phase."), std::string::npos) << engine.out;
  EXPECT_FALSE(platform_file_exists(home("wait.bak")));
  blocker.write("\r\n");
  ASSERT_TRUE(blocker.read_until("lifted\r\n"));
  const EngineResult result = engine.finish();
  EXPECT_TRUE(result.exit.success());
  EXPECT_NE(result.out.find("Start finish backup phase.\r\n"), std::string::npos) << result.out;
  EXPECT_NE(result.out.find("Backup done successfully.\r\n"), std::string::npos) << result.out;
  EXPECT_TRUE(read_backup(read_bytes(home("wait.bak"))).terminated);
  EXPECT_EQ(rt_job_start_blocked(), 0);
  EXPECT_TRUE(blocker.finish().exit.success());
}

// TEMP's switches changed in the running instance's database table for one case.
struct BkpSwitch {
  const char* what;
  int32_t DatabaseEntry::*field;
};
constexpr BkpSwitch bkp_unmounted{"not mounted", &DatabaseEntry::mount};
constexpr BkpSwitch bkp_auto_created{"auto create", &DatabaseEntry::auto_create};
constexpr BkpSwitch bkp_read_only{"read only", &DatabaseEntry::readonly};

// TEMP's switch flipped while it lives.
class BkpFlipped {
 public:
  explicit BkpFlipped(const BkpSwitch& flip) : field_(&(db_config_entry(2)->*flip.field)) {
    std::atomic_ref<int32_t>(*field_).store(1 - std::atomic_ref<int32_t>(*field_).load());
  }
  ~BkpFlipped() { std::atomic_ref<int32_t>(*field_).store(1 - std::atomic_ref<int32_t>(*field_).load()); }
  BkpFlipped(const BkpFlipped&) = delete;
  BkpFlipped& operator=(const BkpFlipped&) = delete;

 private:
  int32_t* field_;
};

TEST_F(BackupTest, DatabasesNotMountedOrAutoCreatedAreNotBackedUp) {
  ASSERT_EQ(std::string(db_config_entry(2)->name), "TEMP");
  int error = 0;
  platform_file_remove(home("l.bak"), error);
  struct Case {
    BkpSwitch flip;
    std::string listed;  // the output of a backup that names TEMP
  };
  const Case cases[] = {
      {bkp_unmounted, "Database TEMP does not mounted.\r\n6"},
      {bkp_auto_created, "Database TEMP is in auto create state.\r\n7"},
  };
  for (const Case& c : cases) {
    const BkpFlipped flipped(c.flip);
    EXPECT_EQ(x_output("W " + backup("R", "l.bak", "USER,TEMP")), c.listed) << c.flip.what;
    EXPECT_FALSE(platform_file_exists(home("l.bak"))) << c.flip.what;
    // Without a list the database is left out.
    EXPECT_EQ(x_output("W " + backup("", "a.bak") + ",\"|\"," + names("a.bak")), "|USER,%SYS") << c.flip.what;
  }
  EXPECT_EQ(x_output("W " + names("l.bak") + ",\"|\"," + backup("", "l.bak", "TEMP") + "," + names("l.bak")),
            "1,Failed to open file.|TEMP");
}

// A restore refused after the freeze: nothing is restored, and every engine runs again.
TEST_F(BackupTest, ARestoreIsRefusedForTransactionsAndForDatabasesItCannotWrite) {
  EXPECT_EQ(x_output("S ^r=\"backed up\" W " + backup("", "r.bak")), "");
  EXPECT_EQ(x_output("S ^r=\"later\""), "");
  // The same file with TEMP's record naming a database this instance does not have.
  std::vector<uint8_t> renamed = read_bytes(home("r.bak"));
  const BackupImage image = read_backup(renamed);
  ASSERT_EQ(image.databases.size(), 3u);
  ASSERT_EQ(image.databases[2].second, "TEMP");
  renamed[188 + 2 * 38 + 6 + 3] = 'X';
  write_bytes(home("x.bak"), rebuild_backup(renamed, image));
  const std::string frozen = "Checking backup file " + home("r.bak") +
                             "\r\nDisabling job starting and freezing active jobs...\r\nChecking job transaction states.\r\n";
  const std::string thawed = "Enabling job starting and unfreezing active jobs.\r\nDatabase restore failed, error code: ";
  {
    EngineProcess engine({"-x", "TSTART  S ^o=1 W \"in\",! R x TCOMMIT  W \"out\",!"});
    ASSERT_TRUE(engine.read_until("in\r\n"));
    EXPECT_EQ(x_output("W " + restore("RF", "r.bak") + ",\"|\",^r"),
              frozen + "Cannot restore backup while server instance has process in transaction.\r\n" + thawed +
                  "10\r\n10|later");
    engine.write("go\r\n");
    ASSERT_TRUE(engine.read_until("out\r\n")) << "the engine in the transaction runs again";
    EXPECT_TRUE(engine.finish().exit.success());
  }
  std::string missing = frozen;
  missing.replace(missing.find("r.bak"), 5, "x.bak");
  EXPECT_EQ(x_output("W " + restore("RF", "x.bak") + ",\"|\",^r"),
            missing + "Database TEMX does not exist on server.\r\n" + thawed + "11\r\n11|later");
  struct Case {
    BkpSwitch flip;
    std::string line;
    std::string code;
  };
  const Case cases[] = {
      {bkp_unmounted, "Database TEMP does not mounted.", "12"},
      {bkp_read_only, "Database TEMP is in read only state.", "13"},
  };
  for (const Case& c : cases) {
    const BkpFlipped flipped(c.flip);
    EXPECT_EQ(x_output("W " + restore("RF", "r.bak") + ",\"|\",^r"),
              frozen + c.line + "\r\n" + thawed + c.code + "\r\n" + c.code + "|later")
        << c.flip.what;
  }
  EXPECT_EQ(rt_job_start_blocked(), 0);
  EXPECT_EQ(db_storage_holder(), 0);
  EXPECT_EQ(x_output("W " + restore("F", "r.bak") + ",\"|\",^r"), "|backed up") << "the same file restores";
}

// USER in three extents of at most 1 MB, 2 MB and any size, grown by the expand daemon.
struct BackupLayoutTest : BackupTest {
  static StorageOptions bkp_layout() {
    StorageOptions options = default_storage();
    options.databases[0].limits_mb = {1, 2, 0};
    return options;
  }
  void SetUp() override {
    EngineTest::start_instance("", "", bkp_layout());
    start_daemons();
    expand_daemon = start_daemon(KOVRA_ED_PATH, ev_ed_stop);
  }
  void TearDown() override {
    if (expand_daemon > 0) {
      EXPECT_TRUE(stop_program(expand_daemon, ev_ed_stop, kHangMs).success());
    }
    BackupTest::TearDown();
  }

  // USER grown by nodes of ^g until its size is at least `mb` MB.
  static void grow_user_to(uint64_t mb) {
    for (int from = 1; db_config_total_size(db_config_entry(0)) < mb * kMbBytes; from += 2000) {
      ASSERT_LT(from, 200000) << "USER does not grow";
      EXPECT_EQ(x_output("F i=" + std::to_string(from) + ":1:" + std::to_string(from + 1999) + " S ^g(i)=$J(i,200)"), "");
    }
  }
  // USER's extents as the database table has them and as their files are, in MB.
  static std::vector<uint64_t> bkp_extents_table() {
    const DatabaseEntry* entry = db_config_entry(0);
    std::vector<uint64_t> sizes;
    for (int e = 0; e < entry->extent_count; ++e) sizes.push_back(db_config_extent_size(db_config_extents(entry)[e]));
    return sizes;
  }
  static std::vector<uint64_t> bkp_extents_files() {
    std::vector<uint64_t> sizes;
    for (int e = 0; e < 3; ++e) {
      int error = 0;
      const ScopedFile file(platform_file_open(storage_extent_path("USER", e), FileAccess::read_only, error));
      uint64_t size = 0;
      EXPECT_TRUE(platform_file_size(file.fd(), size, error)) << e;
      sizes.push_back(size);
    }
    return sizes;
  }

  pid_t expand_daemon = -1;
};

// Grown by 2 MB after the backup, USER is cut back to its backup size, its last extents
// emptied first, while pages of the cut-off part are still waiting for the write daemon;
// no later write flush grows the files again.
TEST_F(BackupLayoutTest, ADatabaseGrownAfterTheBackupIsCutBack) {
  grow_user_to(2);
  ASSERT_EQ(db_write_flush_wait(kHangMs), FlushWait::done);
  EXPECT_EQ(x_output("W " + backup("", "g.bak", "USER")), "");
  const std::vector<uint64_t> backed_up = {kMbBytes, kMbBytes, 0};
  ASSERT_EQ(bkp_extents_table(), backed_up);
  EXPECT_EQ(read_backup(read_bytes(home("g.bak"))).sizes, std::vector<uint64_t>{2 * kMbBytes});
  const std::string last = x_output("W $O(^g(\"\"),-1)");
  grow_user_to(4);
  ASSERT_EQ(bkp_extents_table(), (std::vector<uint64_t>{kMbBytes, 2 * kMbBytes, kMbBytes}));
  // Every node written after the backup is changed again just before the restore.
  const std::string later = x_output("W $O(^g(\"\"),-1)");
  EXPECT_EQ(x_output("X \"F i=" + last + "+1:1:" + later + " S ^g(i)=$J(i,201)\" W " + restore("FS", "g.bak") +
                     ",\"|\",$O(^g(\"\"),-1)"),
            "|" + last);
  EXPECT_EQ(bkp_extents_table(), backed_up);
  EXPECT_EQ(bkp_extents_files(), backed_up);
  expect_sound(0);
  ASSERT_EQ(db_write_flush_wait(kHangMs), FlushWait::done);
  EXPECT_EQ(bkp_extents_files(), backed_up) << "after the next write flush";
  // The database grows again from its backup size.
  grow_user_to(3);
  EXPECT_EQ(bkp_extents_table(), (std::vector<uint64_t>{kMbBytes, 2 * kMbBytes, 0}));
  expect_sound(0);
}

// A routine compiled again after the backup: the restoring process and a running session
// that have called the new form run the backed-up one after the restore, as a new
// process does.
TEST_F(BackupTest, ARestoredRoutineRunsInItsBackedUpForm) {
  RoutineEngineTest::source("R", {"R W \"backed up\" Q"});
  ASSERT_EQ(RoutineEngineTest::compile("R"), "0");
  EXPECT_EQ(x_output("W " + backup("", "rou.bak")), "");
  RoutineEngineTest::source("R", {"R W \"compiled later\" Q"});
  ASSERT_EQ(RoutineEngineTest::compile("R"), "0");
  RoutineEngineTest::Session session;
  ASSERT_TRUE(session.run("D ^R W \"|\"", "compiled later|")) << session.engine.out;
  // The restoring process has called the new form too.
  EXPECT_EQ(x_output("D ^R W \"|\"," + restore("FS", "rou.bak") + ",\"|\" D ^R"), "compiled later||backed up");
  EXPECT_TRUE(session.run("D ^R W \"|\"", "backed up|")) << session.engine.out;
  EXPECT_EQ(x_output("D ^R"), "backed up");
  EXPECT_TRUE(session.engine.finish().exit.success());
}

}  // namespace
}  // namespace kovra::test
