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
  ASSERT_TRUE(lock.try_lock());
  ASSERT_TRUE(lock.try_lock());
  EXPECT_EQ(lock.depth(), 2);

  bool other_thread_got_it = true;
  std::thread([&] { other_thread_got_it = lock.try_lock(); }).join();
  EXPECT_FALSE(other_thread_got_it);

  lock.unlock();
  std::thread([&] { other_thread_got_it = lock.try_lock(); }).join();
  EXPECT_FALSE(other_thread_got_it) << "still held once";
  lock.unlock();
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
  const int64_t start = platform_monotonic_ms();
  ASSERT_TRUE(lock.lock(5000, 100, 2, nullptr));
  EXPECT_LT(platform_monotonic_ms() - start, 100);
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

TEST(PollWait, StopsAtTheDeadlineAndRunsTheChecksBetweenAttempts) {
  int attempts = 0, checks = 0;
  const int64_t start = platform_monotonic_ms();
  EXPECT_FALSE(platform_poll_wait(100, 10, [&] { return ++attempts < 0; }, [&] { ++checks; }));
  const int64_t took = platform_monotonic_ms() - start;
  EXPECT_GE(took, 100);
  EXPECT_LT(took, 1000);
  EXPECT_GE(attempts, 5);
  EXPECT_EQ(checks, attempts - 1) << "a check between every two attempts";

  attempts = 0;
  EXPECT_TRUE(platform_poll_wait(-1, 1, [&] { return ++attempts == 4; }, nullptr));
  EXPECT_EQ(attempts, 4);
}

}  // namespace
}  // namespace kovra
