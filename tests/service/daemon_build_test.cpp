/*
 * Checks the parts a daemon process is put together from: reading its switches, waiting on event
 * slots, ending shared waits on a stop, and turning the way a run ended into an exit code and a
 * log line. The fixture installs one set of traits over a test instance, and the tests raise slots
 * and call the functions in this process instead of starting a daemon. A raised slot stays raised
 * until something takes it, so the order of raises and waits is part of what is checked.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "engine/core/rt_error.h"
#include "engine/storage/shared/db_daemon_stop.h"
#include "engine/storage/shared/db_event.h"
#include "engine/core/db_exception.h"
#include "engine/storage/shared/db_wait_checks.h"
#include "engine/storage/shared/db_mutex.h"
#include "service/daemon_build.h"
#include "tests/support/test_installation.h"
#include "tests/support/test_storage_instance.h"

namespace kovra::test {
namespace {

// The two failure texts return as the start of the log lines expected from daemon_run, and
// ev_jd_exit is the stop slot that the waits below look for.
constexpr DaemonTraits kTraits{"test daemon", "%sKovra-td-instance-for-%s", "not up %s\n",
                           "Kovra test daemon initialization failed", "Test daemon failed", ev_jd_exit, ev_jd_exit,
                           nullptr, false};

TEST(DaemonArgs, SwitchesAreReadWithoutCaseAndStrayOnesIgnored) {
  struct Case {
    std::vector<const char*> argv;
    // 0 stands for no prior process; a missing or malformed number gives it too.
    pid_t prior;
    bool init;
  };
  const Case cases[] = {
      {{"d"}, 0, false},
      {{"d", "-prior", "123"}, 123, false},
      {{"d", "-PRIOR", "77", "-Init"}, 77, true},
      {{"d", "-init", "-prior"}, 0, true},      // "-prior" last: ignored
      {{"d", "-prior", "12x"}, 0, false},       // not a process id
      {{"d", "other", "-prior", "9"}, 9, false},
  };
  for (const Case& c : cases) {
    const DaemonArgs args = daemon_read_args(int(c.argv.size()), c.argv.data());
    EXPECT_EQ(args.prior, c.prior) << c.argv.back();
    EXPECT_EQ(args.init, c.init) << c.argv.back();
  }
}

class DaemonBuildTest : public ::testing::Test {
 protected:
  void SetUp() override { daemon_build_install(kTraits); }
  TestStorageInstance instance_;
};

TEST_F(DaemonBuildTest, WaitTakesTheFirstRaisedSlotButLeavesTheStopRaised) {
  const int slots[] = {ev_jd_wake, ev_jd_flush, ev_jd_exit, ev_jd_switch};
  EXPECT_EQ(daemon_wait_any(slots, 4, 20), -1);

  // Raised in the opposite order to the list: flush stands at index 1 and switch at index 3, so
  // getting flush first shows that position decides, not the time of raising. Switch stays pending
  // for the second wait, and the third finds nothing and gives -1.
  rt_event_raise(ev_jd_switch);
  rt_event_raise(ev_jd_flush);
  EXPECT_EQ(daemon_wait_any(slots, 4, 20), ev_jd_flush) << "list order wins";
  EXPECT_EQ(daemon_wait_any(slots, 4, 20), ev_jd_switch) << "the wake-up of a slot is taken once";
  EXPECT_EQ(daemon_wait_any(slots, 4, 20), -1);

  rt_event_raise(ev_jd_exit);
  EXPECT_EQ(daemon_wait_any(slots, 4, 20), ev_jd_exit);
  EXPECT_EQ(daemon_wait_any(slots, 4, 20), ev_jd_exit) << "the stop stays for the main loop";
  EXPECT_EQ(daemon_stop_requested(), ev_jd_exit);

  const int answers[] = {ev_jd_done};
  EXPECT_THROW(daemon_wait_any(answers, 1, 20), exception) << "a broadcast answer needs a generation";
}

TEST_F(DaemonBuildTest, SharedWaitsEndOnTheStopOnlyOnceActiveAndOutsideTheFinalWork) {
  rt_event_raise(ev_jd_exit);
  // Before activation a stop is left for the main wait.
  EXPECT_NO_THROW(db_wait_checks());
  EXPECT_FALSE(daemon_stopping());

  // From here on the stop raised above can end a wait with Termination. The shield suspends that
  // for its scope, so it must be gone before the mutex wait is expected to throw.
  daemon_activate();
  {
    DaemonStopShield shield;
    EXPECT_NO_THROW(db_wait_checks());
  }
  // A mutex held elsewhere: the daemon's wait for it ends on the stop, slot untaken.
  MutexTable* table = mutex_table_open();
  table->slots[mutex_journal_file].owner = 1;  // no process of ours
  table->slots[mutex_journal_file].count = 1;
  EXPECT_THROW(mutex_acquire(mutex_journal_file), Termination);
  EXPECT_TRUE(daemon_stopping());
  EXPECT_EQ(daemon_stop_requested(), ev_jd_exit) << "the check does not consume the stop";

  // The stop is still raised, so only the grace decides: 60000 cannot run out during the test,
  // while -1 is over at once.
  daemon_begin_final_work(60000);
  EXPECT_NO_THROW(db_wait_checks()) << "the final work may wait";
  daemon_begin_final_work(-1);
  EXPECT_THROW(db_wait_checks(), Termination) << "once its grace is over it may not";
  table->slots[mutex_journal_file].owner = 0;
}

TEST_F(DaemonBuildTest, RunEndsWithTheExitCodeAndLogLineOfHowItEnded) {
  struct Case {
    const char* what;
    // Chooses the callback that runs the step. The same mexception is logged as a failed
    // initialization from attach and as a failed daemon from the loop.
    bool in_attach;
    std::function<void()> step;
    int code;
    std::string line;  // empty: none expected
  };
  const Case cases[] = {
      {"requested stop", false, [] {}, 0, ""},
      {"attach exception", true, [] { throw exception("no table"); }, 1,
       "Kovra test daemon initialization failed: no table\r\n"},
      {"attach M error", true, [] { throw mexception{}; }, 1, "Kovra test daemon initialization failed.\r\n"},
      {"loop M error", false, [] { throw mexception{}; }, 1, "Test daemon failed.\r\n"},
      {"loop exception", false, [] { throw exception("disk gone"); }, 1,
       "Test daemon failed with reason: disk gone\r\n"},
      {"loop errcode", false, [] { throw Termination(); }, 1, "Test daemon failed with errcode 0\r\n"},
      {"loop other", false, [] { throw 5; }, 1, "Test daemon failed with unhandled exception.\r\n"},
  };
  const char* argv[] = {"td"};
  for (const Case& c : cases) {
    // The log grows from case to case, so only the text added after this point is compared.
    // Equality also rejects extra lines, and the requested stop must add none.
    const std::string before = log_text();
    DaemonCalls calls;
    calls.attach = [&](const DaemonArgs&) {
      if (c.in_attach) c.step();
    };
    // A loop that simply returns counts as a requested stop and gives exit code 0.
    calls.loop = [&] {
      if (!c.in_attach) c.step();
    };
    EXPECT_EQ(daemon_run(kTraits, 1, argv, calls), c.code) << c.what;
    const std::string added = log_text().substr(before.size());
    EXPECT_EQ(added, c.line) << c.what;
    EXPECT_FALSE(daemon_process()) << c.what << ": the waits of what the process does next obey a stop slot";
    mutex_table_open();  // the run let the table go
  }
}

}  // namespace
}  // namespace kovra::test
