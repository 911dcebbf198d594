/*
 * Takes the file lock from one thread, from rival threads and against a probe process, then runs
 * the polling wait on its own. The two probe tests open kovra.log.lock in the test installation
 * and wait for the probe's "ready" line first, so the lock is already held when this process tries
 * for it. Killing the probe is what frees it.
 */
#include "platform/file_lock.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>

#include "engine/storage/base/db_log.h"
#include "platform/clock.h"
#include "tests/support/probe_runner.h"
#include "tests/support/test_installation.h"

namespace kovra {
namespace {

std::string lock_path() { return test::test_installation().home + "probe.lock"; }

TEST(FileLock, RecursiveInOneThreadExclusiveAcrossThreads) {
  FileLockMutex lock;
  bool created = false;
  ASSERT_TRUE(lock.open(lock_path(), created));
  EXPECT_TRUE(created);
  // Each successful try_lock adds one to the depth, so two of them need two unlocks before another
  // thread can get in.
  ASSERT_TRUE(lock.try_lock());
  ASSERT_TRUE(lock.try_lock());
  EXPECT_EQ(lock.depth(), 2);

  bool other_thread_got_it = true;
  // Joining at once makes the thread's write to the flag visible before the check reads it.
  std::thread([&] { other_thread_got_it = lock.try_lock(); }).join();
  EXPECT_FALSE(other_thread_got_it);

  lock.unlock();
  std::thread([&] { other_thread_got_it = lock.try_lock(); }).join();
  EXPECT_FALSE(other_thread_got_it) << "still held once";
  lock.unlock();
  // Ownership goes by thread, so the thread that gets the lock also gives it back before it ends.
  std::thread([&] {
    other_thread_got_it = lock.try_lock();
    if (other_thread_got_it) lock.unlock();
  }).join();
  EXPECT_TRUE(other_thread_got_it);

  FileLockMutex reopened;
  ASSERT_TRUE(reopened.open(lock_path(), created));
  EXPECT_FALSE(created);
}

TEST(FileLock, KilledHolderReleasesWithinOneWaitStep) {
  test::RunningProbe holder;
  test::start_probe(holder, {"hold-log-lock"});
  ASSERT_TRUE(holder.wait_for_line("ready"));

  FileLockMutex lock;
  bool created = false;
  ASSERT_TRUE(lock.open(test::test_installation().home + "kovra.log.lock", created));
  EXPECT_FALSE(lock.lock(300, 100, 2, nullptr)) << "held by the probe";

  holder.kill_and_wait();
  int gaps = 0;  // the wait's checks run in every gap between two attempts
  // The probe has been waited for, so its hold ended with it and no gap between attempts is
  // needed.
  ASSERT_TRUE(lock.lock(test::kHangMs, 0, 2, [&] { ++gaps; }));
  EXPECT_EQ(gaps, 0) << "taken at the first attempt";
  lock.unlock();
}

TEST(FileLock, WaitAbandonedByItsCheckLeavesTheLockFree) {
  test::RunningProbe holder;
  test::start_probe(holder, {"hold-log-lock"});
  ASSERT_TRUE(holder.wait_for_line("ready"));
  FileLockMutex lock;
  bool created = false;
  ASSERT_TRUE(lock.open(test::test_installation().home + "kovra.log.lock", created));

  int checks = 0;
  // The holder lives through this wait, so only the exception can end it: it leaves lock() at the
  // third check, with no depth counted.
  EXPECT_THROW(lock.lock(-1, 20, 2,
                         [&] {
                           if (++checks == 3) throw std::runtime_error("interrupted");
                         }),
               std::runtime_error);
  EXPECT_EQ(checks, 3);
  EXPECT_EQ(lock.depth(), 0);
  holder.kill_and_wait();
  EXPECT_TRUE(lock.try_lock());
  lock.unlock();
}

// How many attempts fit before the deadline is the machine's load; the last one is made
// at the deadline.
TEST(PollWait, StopsAtTheDeadlineAndRunsTheChecksBetweenAttempts) {
  int attempts = 0, checks = 0;
  int64_t last_attempt = 0;
  const int64_t start = platform_monotonic_ms();
  // The attempt never succeeds, since the incremented count is not below 0, so only the deadline
  // ends the wait. Eleven attempts, for example, would go with ten checks.
  EXPECT_FALSE(platform_poll_wait(
      100, 10,
      [&] {
        last_attempt = platform_monotonic_ms();
        return ++attempts < 0;
      },
      [&] { ++checks; }));
  EXPECT_GE(platform_monotonic_ms() - start, 100);
  EXPECT_GE(last_attempt - start, 100) << "an attempt at the deadline";
  EXPECT_GE(attempts, 2);
  EXPECT_EQ(checks, attempts - 1) << "a check between every two attempts";

  attempts = 0;
  // With -1 the wait goes on until the fourth attempt succeeds, and a null check is accepted.
  EXPECT_TRUE(platform_poll_wait(-1, 1, [&] { return ++attempts == 4; }, nullptr));
  EXPECT_EQ(attempts, 4);
}

}  // namespace
}  // namespace kovra
