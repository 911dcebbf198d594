// Settings and files that keep an instance from working as it should, met by the real
// kvrsvc and kovra: each is told plainly, with the file or object named, where the
// user sees it.
#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/service/svc_fixture.h"

namespace kovra::test {

namespace {

using SvcMessagesTest = SvcTest;

constexpr auto npos = std::string::npos;

TEST_F(SvcMessagesTest, LogInAMissingFolderIsToldOnStandardErrorAtEveryStart) {
  start();  // the first start makes TEMP's data file, whose absence would be logged
  stop();
  svc_write_config("LogFileName=nosuch/dir/kovra.log\r\n");
  const std::string told = "Kovra log file " + svc_home() + "nosuch/dir/kovra.log cannot be written (its folder " +
                           svc_home() + "nosuch/dir/ does not exist)";
  const SvcRun service = svc_command({"/start"});
  EXPECT_NE(service.out.find(told), npos) << service.out;
  ASSERT_TRUE(service.exit.success()) << service.out;

  const ProbeResult engine = run_program(svc_home() + "kovra", {"-x", "W 1+1"}, 120000);
  EXPECT_NE(engine.err.find(told), npos) << engine.err;
  EXPECT_EQ(engine.out, "2");
  stop();
}

// The write daemon cannot open its before-image file: the start fails at once, its log
// naming the file, instead of restarting the daemon until the start's bound.
TEST_F(SvcMessagesTest, BeforeImageFileInAMissingFolderFailsTheStartAtOnce) {
  svc_write_config("BIJFileName=nosuch/dir/kovra.bij\r\n");
  const SvcRun r = svc_command({"/start"});
  EXPECT_EQ(r.exit.code, 1) << r.out;
  const std::string log = log_text();
  EXPECT_NE(log.find("Failed to use BIJ file " + svc_home() + "nosuch/dir/kovra.bij, reason: its folder " + svc_home() +
                     "nosuch/dir/ does not exist"),
            npos)
      << log;
  EXPECT_EQ(log.find("Restart write daemon."), npos) << log;
  EXPECT_EQ(log.find("has not started within"), npos) << log;
  EXPECT_EQ(svc_describe(svc_instance_processes()), "");
}

// A stop asked while the start still waits for the write daemon ends the wait.
TEST_F(SvcMessagesTest, StopWhileTheWriteDaemonCannotStartIsQuick) {
  svc_replace_program("kovrawd", "exit 1");
  const pid_t service = start_program(svc_home() + "kvrsvc");
  ASSERT_GT(service, 0);
  ASSERT_TRUE(eventually([] { return log_text().find("Restart write daemon.") != npos; })) << log_text();
  kill(service, SIGTERM);
  const ChildExit exit = platform_wait_child(service, kHangMs);
  EXPECT_TRUE(exit.exited);
  EXPECT_EQ(exit.code, 1) << "the start did not finish";
  const std::string log = log_text();
  EXPECT_EQ(log.find("The write daemon has not started within"), npos) << "the start waited out its bound\n" << log;
  EXPECT_NE(log.find("Kovra server for " + svc_instance() + " failed to start."), npos) << log;
  EXPECT_EQ(svc_describe(svc_instance_processes()), "");
  EXPECT_EQ(svc_shm_objects(), std::vector<std::string>{});
}

// A journal file that is not one: the rollback at start and the journal daemon say what
// is wrong with which file.
TEST_F(SvcMessagesTest, JournalFileThatIsNotOneIsNamedWithWhatIsWrong) {
  struct Case {
    const char* what;
    std::string content;
    const char* reason;
  };
  const Case cases[] = {
      {"text", std::string(5000, 'x'), "not a journal file (its header has no journal signature)"},
      {"short", "kvrjrnl", "not a journal file (shorter than the 4096-byte journal header)"},
  };
  for (const Case& c : cases) {
    start();
    stop();
    std::string newest;
    for (const auto& entry : std::filesystem::directory_iterator(svc_home() + "journal"))
      newest = std::max(newest, entry.path().string());
    ASSERT_FALSE(newest.empty());
    write_home_file("journal/" + std::filesystem::path(newest).filename().string(), c.content);
    const size_t before = log_text().size();
    start();
    stop();
    const std::string log = log_text().substr(before);
    EXPECT_NE(log.find("Rollback cannot read journal file " + newest + ", reason: " + c.reason), npos)
        << c.what << "\n" << log;
    EXPECT_NE(log.find("Failed to open file " + newest + ", reason: " + c.reason), npos) << c.what << "\n" << log;
    EXPECT_EQ(log.find("multibyte"), npos) << c.what;
  }
}

// Another user's object under the instance's ServerBlock name (an instance of that
// name may run as that user): the start names the object, its owner and what to do,
// and leaves the object alone.
TEST_F(SvcMessagesTest, AnotherUsersObjectUnderTheInstanceNameIsNamedWithItsOwner) {
  constexpr uid_t kOther = 65534;
  const std::string file = "/dev/shm/KVRsh-" + svc_instance();
  const int fd = open(file.c_str(), O_CREAT | O_EXCL | O_RDWR | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0) << file;
  const bool given = ftruncate(fd, 100) == 0 && fchown(fd, kOther, kOther) == 0;
  close(fd);
  if (!given) GTEST_SKIP() << "giving an object to another user needs root";
  // getpwuid's record is overwritten by the next call.
  const auto user_name = [](uid_t uid) {
    const passwd* entry = getpwuid(uid);
    return entry ? std::string(entry->pw_name) : std::to_string(uid);
  };
  const std::string owner = file + " belongs to user " + user_name(kOther) + " (uid 65534), not to " +
                            user_name(geteuid()) + " (uid " + std::to_string(geteuid()) + ") who runs this program";

  const SvcRun r = svc_command({"/start"});
  EXPECT_EQ(r.exit.code, 1) << r.out;
  const std::string log = log_text();
  EXPECT_NE(log.find("Failed to open shared memory /KVRsh-" + svc_instance() + ", reason: " + owner), npos) << log;
  EXPECT_NE(log.find("(rm " + file + "), or give this instance another InstallName in kovra.ini"), npos) << log;
  struct stat st {};
  ASSERT_EQ(stat(file.c_str(), &st), 0) << "another user's object was removed";
  EXPECT_EQ(st.st_uid, kOther);
  EXPECT_EQ(st.st_size, 100);
}

}  // namespace
}  // namespace kovra::test
