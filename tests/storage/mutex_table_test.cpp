#include "engine/storage/shared/db_mutex.h"

#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <thread>
#include <utility>

#include "engine/core/db_exception.h"
#include "engine/storage/shared/db_mutex_slot.h"
#include "engine/storage/shared/db_wait_checks.h"
#include "engine/storage/shared/db_shm.h"
#include "platform/clock.h"
#include "platform/shared_memory.h"
#include "tests/support/probe_runner.h"
#include "tests/support/process_state.h"
#include "tests/support/test_installation.h"
#include "tests/support/waits.h"

namespace kovra {
namespace {

using test::eventually;

const int32_t kMe = int32_t(getpid());

std::string log_path() { return test::test_installation().home + "kovra.log"; }

int lines_with(const std::string& text) {
  const std::string log = test::read_file(log_path());
  int count = 0;
  for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++count;
  return count;
}

std::string slot_arg(MutexSlotIndex index) { return std::to_string(int(index)); }

// Another process's attempt to take the slot, at most `timeout_ms`.
bool taken_by_another(MutexSlotIndex index, int64_t timeout_ms) {
  const test::ProbeResult r = test::run_probe({"mutex-try", slot_arg(index), std::to_string(timeout_ms)});
  EXPECT_TRUE(r.exit.success()) << r.err;
  return r.out == "taken=1\n";
}

void start_holder(test::RunningProbe& probe, int64_t hold_ms, std::initializer_list<MutexSlotIndex> slots) {
  std::vector<std::string> args = {"mutex-hold", std::to_string(hold_ms)};
  for (MutexSlotIndex s : slots) args.push_back(slot_arg(s));
  test::start_probe(probe, args);
  ASSERT_TRUE(probe.wait_for_line("ready"));
}

// Runs a wait for a slot the holder keeps. A wait still going after 5 s is ended by
// killing the holder and freeing its slots: a wait that never gives up fails the test
// instead of hanging it.
void wait_with_rescue(test::RunningProbe& holder, const std::function<void()>& wait) {
  std::atomic<bool> ended{false};
  std::thread rescue([&] {
    if (eventually([&] { return ended.load(); })) return;
    const pid_t pid = holder.pid;
    holder.kill_and_wait();
    mutex_release_process(pid);
  });
  try {
    wait();
  } catch (...) {
    ended = true;
    rescue.join();
    throw;
  }
  ended = true;
  rescue.join();
}

void start_waiter(test::RunningProbe& probe, MutexSlotIndex index) {
  test::start_probe(probe, {"mutex-wait", slot_arg(index)});
  ASSERT_TRUE(probe.wait_for_line("ready"));
}

// The waiter sleeps in the kernel on the slot's owner word: its main thread is in a
// futex wait and the slot is marked as waited for.
bool sleeps_on(const MutexSlot& slot, pid_t waiter) {
  return test::process_syscall(waiter) == SYS_futex &&
         (std::atomic_ref<const int32_t>(slot.owner).load() & kMutexWaitersBit) != 0;
}

class MutexTableTest : public testing::Test {
 protected:
  void SetUp() override { std::filesystem::remove(log_path()); }
  void TearDown() override {
    interrupt_flag() = false;
    mutex_table_close();
    char name[kObjectNameLimit];
    shm_object_name(name, kShmMutexTable);
    platform_shm_unlink(name);
  }
};

TEST_F(MutexTableTest, SlotTakenThreeTimesIsHeldUntilTheThirdRelease) {
  MutexTable* table = mutex_table_open();
  for (int i = 0; i < 3; ++i) mutex_acquire(mutex_routine_lru);
  EXPECT_EQ(table->slots[mutex_routine_lru].owner, kMe);
  EXPECT_EQ(table->slots[mutex_routine_lru].count, 3);
  for (int held = 3; held > 0; --held) {
    EXPECT_FALSE(taken_by_another(mutex_routine_lru, 20)) << "still held " << held << " times";
    mutex_release(mutex_routine_lru);
  }
  EXPECT_EQ(table->slots[mutex_routine_lru].owner, 0);
  EXPECT_TRUE(taken_by_another(mutex_routine_lru, test::kHangMs));
}

TEST_F(MutexTableTest, TimedWaitFailsAtItsDeadlineWithTheSlotUntaken) {
  MutexTable* table = mutex_table_open();
  test::RunningProbe holder;
  start_holder(holder, -1, {mutex_info, mutex_journal});
  const int64_t start = platform_monotonic_ms();
  wait_with_rescue(holder, [&] { EXPECT_FALSE(mutex_acquire_quiet(mutex_info, 150)); });
  EXPECT_GE(platform_monotonic_ms() - start, 150);
  EXPECT_EQ(mutex_owner(mutex_info), holder.pid);
  EXPECT_EQ(table->slots[mutex_info].count, 1);
}

TEST_F(MutexTableTest, TimedWaitTakesASlotFreedBeforeTheDeadline) {
  MutexTable* table = mutex_table_open();
  test::RunningProbe holder;
  start_holder(holder, 300, {mutex_info});
  ASSERT_TRUE(mutex_acquire_quiet(mutex_info, test::kHangMs));
  EXPECT_EQ(mutex_owner(mutex_info), kMe);
  EXPECT_EQ(table->slots[mutex_info].count, 1);
  mutex_release(mutex_info);
  EXPECT_EQ(table->slots[mutex_info].owner, 0);
}

// Four processes count under the slot: with short holds the waits are mostly spins; with
// holds longer than a spin the waiters sleep, are woken by releases and spin again, and a
// hand-off lost on the way would lose a count or leave a sleeper behind.
TEST_F(MutexTableTest, FourProcessesCountExactlyUnderTheLock) {
  constexpr char kCounter[] = "%sKVRtestctr-%s";
  const struct {
    const char* what;
    int times;
    int hold_us;
    bool sleeps;  // the waits must have gone to sleep
  } cases[] = {
      {"short holds", 100000, 0, false},
      {"holds longer than a spin", 400, 300, true},
  };
  MutexTable* table = mutex_table_open();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    NamedSharedMemory counter;
    shm_object_name(counter.name, kCounter);
    counter.size = 2 * sizeof(int64_t);  // {counter, arrivals}
    ASSERT_TRUE(shm_map(counter));
    ASSERT_NE(counter.view, nullptr);

    std::vector<std::thread> threads;
    std::vector<test::ProbeResult> results(4);
    for (int p = 0; p < 4; ++p)
      threads.emplace_back([&, p] {
        results[p] = test::run_probe(
            {"mutex-count", kCounter, std::to_string(c.times), "4", std::to_string(c.hold_us)}, 60000);
      });
    for (auto& t : threads) t.join();
    long long slept = 0;
    for (const auto& r : results) {
      EXPECT_TRUE(r.exit.success()) << r.err;
      long long spun = 0, s = 0;
      EXPECT_EQ(std::sscanf(r.out.c_str(), "spun=%lld slept=%lld", &spun, &s), 2) << r.out;
      slept += s;
    }
    EXPECT_EQ(*static_cast<int64_t*>(counter.view), 4 * int64_t(c.times));
    EXPECT_EQ(table->slots[mutex_lock].owner, 0) << "no holder and no sleeper left";
    if (c.sleeps) {
      EXPECT_GT(slept, 0) << "the sleeping waits were not reached";
    }

    shm_unmap(counter);
    platform_shm_unlink(counter.name);
  }
}

TEST_F(MutexTableTest, SleepingWaiterIsWokenByTheRelease) {
  MutexTable* table = mutex_table_open();
  mutex_acquire(mutex_info);
  mutex_acquire(mutex_info);
  test::RunningProbe waiter;
  start_waiter(waiter, mutex_info);
  ASSERT_TRUE(eventually([&] { return sleeps_on(table->slots[mutex_info], waiter.pid); }));
  EXPECT_EQ(mutex_owner(mutex_info), kMe);
  const int64_t woke = mutex_wait_counts().woke;
  mutex_release(mutex_info);
  EXPECT_EQ(mutex_wait_counts().woke, woke) << "an inner level's release wakes nobody";
  EXPECT_EQ(mutex_owner(mutex_info), kMe);
  mutex_release(mutex_info);
  EXPECT_EQ(mutex_wait_counts().woke, woke + 1) << "the last level's release wakes the sleeper";
  ASSERT_TRUE(waiter.wait_for_line("taken"));
  EXPECT_TRUE(eventually([&] { return std::atomic_ref<int32_t>(table->slots[mutex_info].owner).load() == 0; }))
      << "the waiter gave the slot back, no mark left";
}

// The waiter is stopped (SIGSTOP) while its holder is killed and cleaned up, so that only
// the clean-up frees the slot: a waiter that runs frees a dead holder's slot itself (below).
TEST_F(MutexTableTest, SleepingWaiterTakesTheSlotOfAKilledHolderOnceTheCleanUpFreesIt) {
  const struct {
    const char* what;
    std::function<void(pid_t)> clean_up;
  } cases[] = {
      {"freed by process id", [](pid_t dead) { EXPECT_EQ(mutex_release_process(dead), 1); }},
      {"taken over, then released",
       [](pid_t dead) {
         EXPECT_FALSE(mutex_take_over(mutex_info, dead + 1)) << "not the owner";
         ASSERT_TRUE(mutex_take_over(mutex_info, dead));
         EXPECT_EQ(mutex_owner(mutex_info), kMe);
         EXPECT_FALSE(mutex_take_over(mutex_info, kMe)) << "never this process's own";
         mutex_release(mutex_info);
       }},
  };
  MutexTable* table = mutex_table_open();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    test::RunningProbe holder;
    start_holder(holder, -1, {mutex_info, mutex_info});
    test::RunningProbe waiter;
    start_waiter(waiter, mutex_info);
    ASSERT_TRUE(eventually([&] { return sleeps_on(table->slots[mutex_info], waiter.pid); }));
    ASSERT_EQ(kill(waiter.pid, SIGSTOP), 0);
    ASSERT_TRUE(eventually([&] { return test::stat_state(test::process_stat(waiter.pid)) == 'T'; }));
    const pid_t dead = holder.pid;
    holder.kill_and_wait();
    EXPECT_EQ(mutex_owner(mutex_info), dead) << "a killed holder keeps the slot until its clean-up or a waiter frees it";
    c.clean_up(dead);
    ASSERT_EQ(kill(waiter.pid, SIGCONT), 0);
    ASSERT_TRUE(waiter.wait_for_line("taken"));
    EXPECT_TRUE(eventually([&] { return std::atomic_ref<int32_t>(table->slots[mutex_info].owner).load() == 0; }));
  }
}

// A holder that ends without giving its slot up (killed, reaped or not yet) leaves it to
// its waiters: one that finds the same owner over a whole check slice and its process
// ended frees the slot and takes it, logging whose slot it freed. No clean-up of dead
// processes runs here, as none runs for programs started without the service.
TEST_F(MutexTableTest, WaiterFreesTheSlotOfAHolderThatEnded) {
  const struct {
    const char* what;
    bool waiter_first;  // the waiter sleeps on the slot before the holder is killed
    bool reaped;        // the killed holder is reaped before the waiter may take the slot
  } cases[] = {
      {"killed while the waiter sleeps", true, true},
      {"killed and not yet reaped", true, false},
      {"killed before the wait", false, true},
  };
  MutexTable* table = mutex_table_open();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    test::RunningProbe holder;
    start_holder(holder, -1, {mutex_info, mutex_info});
    const pid_t dead = holder.pid;
    test::RunningProbe waiter;
    if (c.waiter_first) {
      start_waiter(waiter, mutex_info);
      ASSERT_TRUE(eventually([&] { return sleeps_on(table->slots[mutex_info], waiter.pid); }));
    }
    if (c.reaped) {
      holder.kill_and_wait();
    } else {
      ASSERT_EQ(kill(dead, SIGKILL), 0);
      ASSERT_TRUE(eventually([&] { return test::stat_state(test::process_stat(dead)) == 'Z'; }));
    }
    if (!c.waiter_first) start_waiter(waiter, mutex_info);
    ASSERT_TRUE(waiter.wait_for_line("taken"));
    EXPECT_TRUE(eventually([&] { return std::atomic_ref<int32_t>(table->slots[mutex_info].owner).load() == 0; }));
    EXPECT_EQ(lines_with(": mutex_info freed by process " + std::to_string(waiter.pid) + ": its owner, process " +
                         std::to_string(dead) + ", ended without giving it up\r\n"),
              1);
    if (!c.reaped) holder.kill_and_wait();
  }
}

// A slot with a repair is freed through it: the waiter hands the dead owner's id to the
// repair, which takes the slot over and mends what it guards, and the waiter takes the
// slot after it. A live holder is never taken for dead: its slot is waited for.
TEST_F(MutexTableTest, WaiterFreesADeadOwnersSlotThroughTheSlotsRepair) {
  static std::atomic<pid_t> repaired{0};
  repaired = 0;
  mutex_set_dead_owner_repair(mutex_info, [](pid_t dead) {
    if (!mutex_take_over(mutex_info, dead)) return false;
    repaired = dead;
    mutex_release(mutex_info);
    return true;
  });
  mutex_table_open();
  test::RunningProbe holder;
  start_holder(holder, -1, {mutex_info});
  EXPECT_FALSE(mutex_acquire_quiet(mutex_info, 250)) << "a live holder keeps its slot";
  EXPECT_EQ(repaired.load(), 0);
  const pid_t dead = holder.pid;
  holder.kill_and_wait();
  const bool taken = mutex_acquire_quiet(mutex_info, test::kHangMs);
  mutex_set_dead_owner_repair(mutex_info, nullptr);
  ASSERT_TRUE(taken);
  EXPECT_EQ(repaired.load(), dead);
  EXPECT_EQ(mutex_owner(mutex_info), kMe);
  mutex_release(mutex_info);
}

TEST_F(MutexTableTest, SlotsOfAKilledHolderAreFreedByItsProcessId) {
  MutexTable* table = mutex_table_open();
  mutex_acquire(mutex_cache);
  test::RunningProbe holder;
  start_holder(holder, -1, {mutex_job, mutex_job, mutex_tsn});
  const pid_t dead = holder.pid;
  holder.kill_and_wait();
  ASSERT_EQ(table->slots[mutex_job].owner, dead) << "a killed process keeps its slots";
  EXPECT_EQ(table->slots[mutex_job].count, 2);
  EXPECT_FALSE(taken_by_another(mutex_job, 20));

  EXPECT_EQ(mutex_release_process(dead), 2);
  EXPECT_EQ(table->slots[mutex_job].owner, 0);
  EXPECT_EQ(table->slots[mutex_tsn].owner, 0);
  EXPECT_EQ(table->slots[mutex_cache].owner, kMe) << "another process's slot stays";
  EXPECT_EQ(table->slots[mutex_cache].count, 1);
  EXPECT_TRUE(taken_by_another(mutex_job, test::kHangMs));
  EXPECT_TRUE(taken_by_another(mutex_tsn, test::kHangMs));
}

TEST_F(MutexTableTest, ReleasingAProcessThatHoldsNothingChangesNothing) {
  MutexTable* table = mutex_table_open();
  mutex_acquire(mutex_cache);
  mutex_acquire(mutex_cache);
  test::RunningProbe holder;
  start_holder(holder, -1, {mutex_job});
  MutexTable before;
  std::memcpy(&before, table, sizeof before);
  for (const pid_t pid : {pid_t(0), pid_t(-1), pid_t(999999999)}) {
    SCOPED_TRACE(pid);
    EXPECT_EQ(mutex_release_process(pid), 0);
    EXPECT_EQ(std::memcmp(&before, table, sizeof before), 0);
  }
}

TEST_F(MutexTableTest, ReleaseByAProcessThatDoesNotHoldTheSlotChangesNothingAndLogsOnce) {
  MutexTable* table = mutex_table_open();
  mutex_acquire(mutex_cache);
  mutex_acquire(mutex_cache);
  struct Case {
    MutexSlotIndex slot;
    const char* name;
  };
  for (const Case& c : {Case{mutex_cache, "mutex_cache"}, Case{mutex_info, "mutex_info"}}) {
    SCOPED_TRACE(c.name);
    const test::ProbeResult r = test::run_probe({"mutex-release", slot_arg(c.slot), "3"});
    ASSERT_TRUE(r.exit.success()) << r.err;
    const std::string pid = r.out.substr(4, r.out.size() - 5);
    EXPECT_EQ(lines_with(std::string(": Release of ") + c.name + " by process " + pid +
                         ", which does not hold it, ignored\r\n"),
              1);
  }
  EXPECT_EQ(table->slots[mutex_cache].owner, kMe);
  EXPECT_EQ(table->slots[mutex_cache].count, 2);
  EXPECT_EQ(table->slots[mutex_info].owner, 0);
  mutex_release(mutex_cache);
  mutex_release(mutex_cache);
  EXPECT_TRUE(taken_by_another(mutex_cache, test::kHangMs)) << "the count was not disturbed";
}

TEST_F(MutexTableTest, GuardGivesUpItsLevelOnceWhereverItEnds) {
  MutexTable* table = mutex_table_open();
  const MutexSlot& slot = table->slots[mutex_info];
  mutex_acquire(mutex_info);
  {
    const MutexGuard guard(mutex_info);
    EXPECT_EQ(guard.slot(), mutex_info);
    EXPECT_EQ(slot.count, 2);
  }
  EXPECT_EQ(slot.count, 1) << "the end of the scope gives one level up";

  // An early release gives the level up once: neither a second release nor the end of
  // the scope touches the table again.
  {
    MutexGuard guard(mutex_info);
    guard.release();
    EXPECT_EQ(guard.slot(), mutex_none);
    EXPECT_EQ(slot.count, 1);
    MutexTable before;
    std::memcpy(&before, table, sizeof before);
    for (int i = 0; i < 5; ++i) guard.release();
    EXPECT_EQ(std::memcmp(&before, table, sizeof before), 0);
  }
  EXPECT_EQ(slot.count, 1);

  // A move hands the level over: only the last holder gives it up, and a guard that is
  // assigned another gives its own up first.
  {
    MutexGuard first(mutex_info);
    MutexGuard second(std::move(first));
    EXPECT_EQ(first.slot(), mutex_none);
    EXPECT_EQ(slot.count, 2);
    MutexGuard third(mutex_cache);
    EXPECT_EQ(table->slots[mutex_cache].owner, kMe);
    third = std::move(second);
    EXPECT_EQ(table->slots[mutex_cache].owner, 0) << "the level third held went at the assignment";
    EXPECT_EQ(slot.count, 2);
  }
  EXPECT_EQ(slot.count, 1);

  // Thrown through, as the safe-point checks of a wait may throw.
  EXPECT_THROW(
      {
        const MutexGuard guard(mutex_info);
        throw std::runtime_error("out");
      },
      std::runtime_error);
  EXPECT_EQ(slot.count, 1);
  EXPECT_EQ(slot.owner, kMe);
  mutex_release(mutex_info);
  EXPECT_EQ(slot.owner, 0);
  EXPECT_EQ(lines_with("which does not hold it"), 0);
}

TEST_F(MutexTableTest, OpeningFreesSlotsLeftUnderTheOpenersProcessId) {
  MutexTable* table = mutex_table_open();
  mutex_acquire(mutex_job);
  const test::ProbeResult r = test::run_probe(
      {"mutex-open-after-own-hold", slot_arg(mutex_routine_common), slot_arg(mutex_journal)});
  ASSERT_TRUE(r.exit.success()) << r.err;
  const std::string pid = r.out.substr(4, r.out.find('\n') - 4);
  EXPECT_EQ(r.out, "pid=" + pid + "\nowner=0\nowner=0\n");
  for (const char* name : {"mutex_routine_common", "mutex_journal"}) {
    EXPECT_EQ(lines_with(std::string(": ") + name + " was still held under process id " + pid +
                         " when the process opened the mutex table, released\r\n"),
              1)
        << name;
  }
  EXPECT_EQ(table->slots[mutex_job].owner, kMe);
}

TEST_F(MutexTableTest, CtrlCDuringAWaitRaisesInterruptWithTheSlotUntaken) {
  MutexTable* table = mutex_table_open();
  test::RunningProbe holder;
  start_holder(holder, -1, {mutex_tsn});
  std::thread ctrl_c([] {
    platform_sleep_ms(50);
    interrupt_flag() = true;
  });
  try {
    wait_with_rescue(holder, [] { mutex_acquire(mutex_tsn); });
    ADD_FAILURE() << "the wait went on after Ctrl-C";
  } catch (const mexception& e) {
    EXPECT_EQ(e.kind, ek_interrupt);
  }
  ctrl_c.join();
  EXPECT_FALSE(interrupt_flag());
  EXPECT_EQ(mutex_owner(mutex_tsn), holder.pid);
  EXPECT_EQ(table->slots[mutex_tsn].count, 1);
}

TEST_F(MutexTableTest, ClosingFreesEverySlotTheProcessHolds) {
  MutexTable* table = mutex_table_open();
  const test::ProbeResult r = test::run_probe(
      {"mutex-take-and-close", slot_arg(mutex_routine_writer), slot_arg(mutex_routine_writer), slot_arg(mutex_job)});
  ASSERT_TRUE(r.exit.success()) << r.err;
  for (const MutexSlot& slot : table->slots) EXPECT_EQ(slot.owner, 0);
}

TEST_F(MutexTableTest, TableThatCannotBeMappedIsFatalAndLogged) {
  NamedSharedMemory small;
  shm_object_name(small.name, kShmMutexTable);
  small.size = 16;
  ASSERT_TRUE(shm_map(small));
  const std::string text = std::string("Failed to open shared memory ") + small.name + ", reason: ";
  try {
    mutex_table_open();
    ADD_FAILURE() << "opened a table too small for its slots";
  } catch (const exception& e) {
    EXPECT_EQ(std::string(e.what()).rfind(text, 0), 0u) << e.what();
    EXPECT_GT(std::strlen(e.what()), text.size()) << "names a reason";
    EXPECT_EQ(lines_with(": " + std::string(e.what()) + "\r\n"), 1);
  }
  shm_unmap(small);
}

}  // namespace
}  // namespace kovra
