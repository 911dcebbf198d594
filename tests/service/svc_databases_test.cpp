// kvrsvc against databases it must not serve: data another instance serves, a data file
// named twice, data files missing, cut or not ours, and kovradb.ini lines it refuses.
// Each refusal fails the start with the file named, and leaves every file as it was.
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <utility>

#include "tests/service/svc_fixture.h"
#include "tests/support/scoped_environment.h"

namespace kovra::test {

namespace {

namespace fs = std::filesystem;

using SvcDatabasesTest = SvcTest;

std::string user_file() { return svc_home() + "data/USER.kdb"; }

// The nodes of ^X, walked with $ORDER.
std::string count_x() { return SvcTest::engine_output("S k=\"\" F n=0:1 S k=$O(^X(k)) W:k=\"\" n Q:k=\"\""); }

// A run folder of its own for a second start, mode 0700 as the run folder must be.
std::string second_run_folder() {
  const std::string folder = svc_home() + "run2";
  fs::create_directories(folder);
  fs::permissions(folder, fs::perms::owner_all);
  return folder;
}

struct SecondStart {
  const char* name;
  const char* install_suffix;  // appended to InstallName for the second start
  bool lock_files_deleted;     // the running instance's data/*.lock files deleted first
};

void PrintTo(const SecondStart& c, std::ostream* os) { *os << c.name; }

class SvcSecondStartTest : public SvcTest, public testing::WithParamInterface<SecondStart> {};

// The second start, from another run folder and maybe under another name, finds the
// data files taken (by the lock on each file itself where their lock files have been
// deleted): it fails naming the file and the service holding it, and the first instance
// serves on, its data and its shared memory untouched.
TEST_P(SvcSecondStartTest, IsRefusedAndLeavesTheRunningInstanceAlone) {
  start();
  EXPECT_EQ(engine_output("F i=1:1:1000 S ^X(i)=i"), "");
  const pid_t service = svc_status().pid;
  ASSERT_GT(service, 0);
  std::vector<pid_t> processes = svc_instance_processes();
  std::sort(processes.begin(), processes.end());
  const std::vector<std::string> objects = svc_shm_objects();

  const std::string kovra_ini = read_file(svc_home() + "kovra.ini");
  const std::string name_line = "InstallName=" + svc_instance();
  std::string renamed = kovra_ini;
  renamed.replace(renamed.find(name_line), name_line.size(), name_line + GetParam().install_suffix);
  write_home_file("kovra.ini", renamed);
  if (GetParam().lock_files_deleted)
    for (const auto& entry : fs::directory_iterator(svc_home() + "data"))
      if (entry.path().extension() == ".lock") fs::remove(entry.path());
  SvcRun second;
  {
    const ScopedEnvironment environment({{"KOVRA_RUN_DIR", second_run_folder()}});
    second = svc_command({"/start"});
    if (second.exit.success()) svc_command({"/stop"});
  }
  write_home_file("kovra.ini", kovra_ini);

  EXPECT_EQ(second.exit.code, 1) << second.out;
  const std::string named = "Data file " + user_file() + " (ROOT of USER) is in use by process " +
                            std::to_string(service) + " (kvrsvc)";
  EXPECT_NE(second.out.find(named), std::string::npos) << second.out;
  EXPECT_NE(log_text().find(named), std::string::npos) << log_text();
  std::vector<pid_t> after = svc_instance_processes();
  std::sort(after.begin(), after.end());
  EXPECT_EQ(after, processes) << "no process of a second instance is left";
  EXPECT_EQ(svc_shm_objects(), objects) << "the running instance's shared memory is its own still";

  EXPECT_EQ(count_x(), "1000");
  EXPECT_EQ(engine_output("F i=1001:1:2000 S ^X(i)=i"), "");
  stop();
  start();
  EXPECT_EQ(count_x(), "2000");
  stop();
}

INSTANTIATE_TEST_SUITE_P(Ways, SvcSecondStartTest,
                         testing::Values(SecondStart{"AnotherRunFolder", "", false},
                                         SecondStart{"AnotherInstallName", "b", false},
                                         SecondStart{"LockFilesDeleted", "b", true}),
                         [](const testing::TestParamInfo<SecondStart>& info) { return std::string(info.param.name); });

// Another installation that would share what the running instance must have alone: its
// shared memory names (the same InstallName), its journal folder, or a data file through
// a hard link of its own (also to the file that -init made anew at the running
// instance's start). Refused, and the running instance serves on.
struct OtherInstallation {
  const char* name;
  const char* install_suffix;
  bool shared_journal;  // JournalDir names the running instance's journal folder
  const char* linked_file;  // its USER's ROOT is a hard link to this file in data/
};

void PrintTo(const OtherInstallation& c, std::ostream* os) { *os << c.name; }

class SvcOtherInstallationTest : public SvcTest, public testing::WithParamInterface<OtherInstallation> {};

TEST_P(SvcOtherInstallationTest, IsRefusedAndLeavesTheRunningInstanceAlone) {
  const OtherInstallation& c = GetParam();
  start();
  EXPECT_EQ(engine_output("S ^X=42"), "");
  const std::string service = std::to_string(svc_status().pid);
  const std::string other = svc_home() + "other/";
  fs::create_directories(other + "data");
  std::string kovra_ini = read_file(svc_home() + "kovra.ini");
  const std::string name_line = "InstallName=" + svc_instance();
  kovra_ini.replace(kovra_ini.find(name_line), name_line.size(), name_line + c.install_suffix);
  const std::string journal_line = "JournalDir=journal";
  if (c.shared_journal)
    kovra_ini.replace(kovra_ini.find(journal_line), journal_line.size(), "JournalDir=" + svc_home() + "journal");
  write_home_file("other/kovra.ini", kovra_ini);
  write_home_file("other/kovradb.ini", "[USER]\r\nROOT=data/U.kdb\r\n");
  if (c.linked_file) {
    fs::create_hard_link(svc_home() + "data/" + c.linked_file, other + "data/U.kdb");
  } else {
    db_struct_create_file(other + "data/U.kdb", 1, 0);
  }
  for (const auto& [name, path] : kSvcPrograms) fs::create_symlink(path, other + name);

  ProbeResult second;
  {
    const ScopedEnvironment environment({{"KOVRA_HOME", other}, {"KOVRA_RUN_DIR", second_run_folder()}});
    second = run_program(other + "kvrsvc", {"/start"});
    if (second.exit.success()) run_program(other + "kvrsvc", {"/stop"});
  }
  EXPECT_EQ(second.exit.code, 1) << second.out << second.err;
  const std::string named =
      c.linked_file ? "Data file " + other + "data/U.kdb (ROOT of USER) is in use by process " + service +
                          " (kvrsvc): another instance runs on it"
      : c.shared_journal ? "Journal folder " + svc_home() + "journal/ is in use by process " + service + " (kvrsvc)"
                         : "Instance " + svc_instance() + " belongs to the installation in " +
                               svc_home().substr(0, svc_home().size() - 1) +
                               "; give this installation another InstallName in " + other + "kovra.ini";
  EXPECT_NE((second.out + second.err).find(named), std::string::npos) << second.out << second.err;
  EXPECT_EQ(engine_output("W ^X"), "42") << "the running instance's shared memory is its own still";
  stop();
  start();
  EXPECT_EQ(engine_output("W ^X"), "42") << "the data file is the running instance's still";
  stop();
}

INSTANTIATE_TEST_SUITE_P(Shares, SvcOtherInstallationTest,
                         testing::Values(OtherInstallation{"SameInstallName", "", false, nullptr},
                                         OtherInstallation{"SameJournalFolder", "j", true, nullptr},
                                         OtherInstallation{"HardLinkedDataFile", "h", false, "USER.kdb"},
                                         OtherInstallation{"HardLinkedRemadeFile", "h", false, "TEMP.kdb"}),
                         [](const testing::TestParamInfo<OtherInstallation>& info) {
                           return std::string(info.param.name);
                         });

// kovradb.ini that names one file for two extents, however it spells it.
struct SharedFile {
  const char* name;
  const char* sys_root;  // ROOT of %SYS; USER's is data/USER.kdb
  void (*prepare)();
};

void PrintTo(const SharedFile& c, std::ostream* os) { *os << c.name; }

class SvcSharedFileTest : public SvcTest, public testing::WithParamInterface<SharedFile> {};

TEST_P(SvcSharedFileTest, IsRefusedBeforeAnythingIsWritten) {
  const SharedFile& c = GetParam();
  if (c.prepare) c.prepare();
  write_home_file("kovradb.ini", std::string("[USER]\r\nROOT=data/USER.kdb\r\n[%SYS]\r\nROOT=") + c.sys_root +
                                     "\r\n[TEMP]\r\nROOT=data/TEMP.kdb\r\nAutoCreate=1\r\n");
  const std::string before = read_file(user_file());
  const SvcRun r = svc_command({"/start"});
  EXPECT_EQ(r.exit.code, 1) << r.out;
  const std::string named = "kovradb.ini names one data file twice: " + user_file() + " (ROOT of USER) and ";
  EXPECT_NE(r.out.find(named), std::string::npos) << r.out;
  EXPECT_NE(log_text().find(named), std::string::npos) << log_text();
  EXPECT_TRUE(read_file(user_file()) == before) << "the data file is as it was";
  EXPECT_FALSE(fs::exists(svc_home() + "data/TEMP.kdb")) << "no -init ran";
}

INSTANTIATE_TEST_SUITE_P(
    Spellings, SvcSharedFileTest,
    testing::Values(SharedFile{"SamePath", "data/USER.kdb", nullptr},
                    SharedFile{"OtherWay", "data/../data/./USER.kdb", nullptr},
                    SharedFile{"SymbolicLink", "alias/USER.kdb",
                               [] { fs::create_directory_symlink(svc_home() + "data", svc_home() + "alias"); }},
                    SharedFile{"HardLink", "data/SYS.kdb",
                               [] {
                                 fs::remove(svc_home() + "data/SYS.kdb");
                                 fs::create_hard_link(user_file(), svc_home() + "data/SYS.kdb");
                               }}),
    [](const testing::TestParamInfo<SharedFile>& info) { return std::string(info.param.name); });

// Data files the start cannot serve: it fails naming the file and what is wrong, and
// never cuts or grows a file to make it fit.
struct BadFile {
  const char* name;
  void (*damage)();  // to data/USER.kdb, or to the database's file below
  const char* problem;  // after "Data file <path> of database <database> "
  const char* database = "USER";
};

void PrintTo(const BadFile& c, std::ostream* os) { *os << c.name; }

class SvcBadFileTest : public SvcTest, public testing::WithParamInterface<BadFile> {};

TEST_P(SvcBadFileTest, FailsTheStartWithTheFileNamed) {
  const BadFile& c = GetParam();
  c.damage();
  const std::string file = svc_home() + "data/" + c.database + ".kdb";
  const bool exists = fs::exists(file);
  // Not read through a link to a device: /dev/zero never ends.
  const bool plain = fs::is_regular_file(fs::symlink_status(file));
  const std::string before = plain ? read_file(file) : "";
  const SvcRun r = svc_command({"/start"});
  EXPECT_EQ(r.exit.code, 1) << r.out;
  const std::string named = "Data file " + file + " of database " + c.database + " " + c.problem;
  EXPECT_NE(r.out.find(named), std::string::npos) << r.out;
  EXPECT_NE(log_text().find(named), std::string::npos) << log_text();
  EXPECT_EQ(fs::exists(file), exists);
  EXPECT_TRUE(!plain || read_file(file) == before) << "the file is left as it was";
  EXPECT_EQ(svc_describe(svc_instance_processes()), "");
  EXPECT_EQ(svc_shm_objects(), std::vector<std::string>{});
  EXPECT_EQ(svc_status().state, ServiceState::stopped);
}

void resize_user(uintmax_t bytes) { fs::resize_file(user_file(), bytes); }

INSTANTIATE_TEST_SUITE_P(
    Damage, SvcBadFileTest,
    testing::Values(
        BadFile{"Missing", [] { fs::remove(user_file()); }, "cannot be opened: No such file or directory"},
        // kovradb.ini copied from an instance whose TEMP is made at every start, without
        // its AutoCreate line: nothing makes the file.
        BadFile{"CopiedWithoutAutoCreate",
                [] {
                  write_home_file("kovradb.ini",
                                  "[USER]\r\nROOT=data/USER.kdb\r\n[%SYS]\r\nROOT=data/SYS.kdb\r\n"
                                  "[TEMP]\r\nROOT=data/TEMP.kdb\r\nJournal=0\r\n");
                  fs::remove(svc_home() + "data/TEMP.kdb");
                },
                "cannot be opened: No such file or directory", "TEMP"},
        BadFile{"CutHalfAnMb",
                [] {
                  db_struct_extend_file(2, user_file());
                  resize_user(3 * kMbBytes - kMbBytes / 2);
                },
                "holds 2621440 bytes, not a whole number of MB"},
        BadFile{"CutIntoItsFirstMb", [] { resize_user(kMbBytes / 2); }, "holds 524288 bytes, not a whole number of MB"},
        BadFile{"Empty", [] { resize_user(0); }, "is empty"},
        BadFile{"AllZero",
                [] {
                  fs::remove(user_file());
                  write_home_file("data/USER.kdb", std::string(kMbBytes, '\0'));
                },
                "is damaged: the allocation map of its MB at byte 0 is not there"},
        BadFile{"GrownByZeros", [] { resize_user(2 * kMbBytes); },
                "is damaged: the allocation map of its MB at byte 1048576 is not there"},
        BadFile{"NotAFile",
                [] {
                  write_home_file("kovradb.ini",
                                  "[USER]\r\nROOT=data/USER.kdb\r\n[%SYS]\r\nROOT=data/SYS.kdb\r\n");
                  fs::remove(user_file());
                  fs::create_symlink("/dev/zero", user_file());
                },
                "is not a plain file"}),
    [](const testing::TestParamInfo<BadFile>& info) { return std::string(info.param.name); });

// A database that is not mounted is not served, so its files are not needed: the start
// goes on and says so.
TEST_F(SvcDatabasesTest, DatabaseNotMountedIsToldAtStart) {
  write_home_file("kovradb.ini", read_file(svc_home() + "kovradb.ini") + "[OLD]\r\nROOT=data/OLD.kdb\r\nMount=0\r\n");
  const SvcRun r = svc_command({"/start"});
  ASSERT_TRUE(r.exit.success()) << r.out << log_text();
  const std::string told = "Database OLD is not mounted: its data file " + svc_home() + "data/OLD.kdb is not served";
  EXPECT_NE(r.out.find("has been started. " + told), std::string::npos) << r.out;
  EXPECT_NE(log_text().find(told), std::string::npos) << log_text();
  EXPECT_EQ(engine_output("S ^X=1 W ^X"), "1");
  stop();
}

// kovradb.ini lines the start refuses: what is wrong is said with the text shown, its
// bytes that are not printable escaped.
struct BadLine {
  const char* name;
  std::string section;
  std::string told;
};

void PrintTo(const BadLine& c, std::ostream* os) { *os << c.name; }

class SvcBadLineTest : public SvcTest, public testing::WithParamInterface<BadLine> {};

TEST_P(SvcBadLineTest, IsToldClearly) {
  const BadLine& c = GetParam();
  write_home_file("kovradb.ini", read_file(svc_home() + "kovradb.ini") + c.section);
  const SvcRun r = svc_command({"/start"});
  EXPECT_EQ(r.exit.code, 1) << r.out;
  EXPECT_NE(r.out.find(c.told), std::string::npos) << r.out;
  const std::string log = log_text();
  EXPECT_NE(log.find(c.told), std::string::npos) << log;
  for (const char byte : log)
    EXPECT_TRUE(byte == '\r' || byte == '\n' || (byte >= 32 && byte < 127)) << "raw byte " << int(byte) << " in the log";
}

INSTANTIATE_TEST_SUITE_P(
    Lines, SvcBadLineTest,
    testing::Values(BadLine{"LongName", "[ABCDEFGHIJKLMNOPQRSTUVWXYZ012345]\r\nROOT=data/L.kdb\r\n",
                            "Database name is longer than 31 characters: ABCDEFGHIJKLMNOPQRSTUVWXYZ012345"},
                    BadLine{"GarbageKey", std::string("[MORE]\r\nROOT=data/M.kdb\r\nK\x01\x1b[2J\xff=1\r\n"),
                            "Unsupported key (K\\x01\\x1B[2J\\xFF) in configuration file kovradb.ini"}),
    [](const testing::TestParamInfo<BadLine>& info) { return std::string(info.param.name); });

}  // namespace

}  // namespace kovra::test
