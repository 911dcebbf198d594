// The storage's finer locks beside mutex_cache, across processes: a tree operation holds
// only its tree's stripe, mutex_cache closes every stripe, admission counts the leased
// stripes, a stripe or the allocation lock of a process that ended is freed by whoever
// needs it next, and blocks are allocated under the allocation lock by processes in
// different stripes at once.
#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "engine/storage/files/db_buf_mgr.h"
#include "engine/storage/shared/db_mutex_slot.h"
#include "engine/storage/shared/db_stat.h"
#include "engine/storage/shared/db_tree_stripes.h"
#include "tests/storage/storage_fixture.h"
#include "tests/support/probe_runner.h"
#include "tests/support/process_state.h"

namespace kovra::test {
namespace {

// Roots of trees: A and A2 share a stripe, B and C have stripes of their own.
constexpr uint64_t kRootA = 5, kRootA2 = kRootA + kTreeStripes, kRootB = 6, kRootC = 9;

int32_t me() { return int32_t(getpid()); }

StorageLocks& storage_locks() { return *mutex_storage_locks(); }
MutexSlot& stripe_of(uint64_t root) { return storage_locks().stripes[db_tree_stripe_of(root)]; }
int32_t word_of(MutexSlot& slot) { return std::atomic_ref<int32_t>(slot.owner).load(); }
int32_t holder_of(MutexSlot& slot) { return word_of(slot) & kMutexOwnerPidBits; }
// A waiter has marked the word: it sleeps (or slept) on it in the kernel.
bool waited_for(MutexSlot& slot) { return (word_of(slot) & kMutexWaitersBit) != 0; }
bool waited_for(StripeSharers& sharers) {
  for (SharerWord& sharer : sharers.words)
    if ((std::atomic_ref<int32_t>(sharer.pid).load() & kMutexWaitersBit) != 0) return true;
  return false;
}
int32_t leases_now() { return std::atomic_ref<int32_t>(storage_locks().leases.count).load(); }

int log_count(const std::string& text) {
  const std::string log = log_text();
  int count = 0;
  for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++count;
  return count;
}

// The first line of the log that holds `text`, or "" when none does.
std::string log_line_with(const std::string& text) {
  const std::string log = log_text();
  const size_t at = log.find(text);
  if (at == std::string::npos) return "";
  const size_t begin = log.rfind('\n', at) + 1;  // npos + 1 == 0 on the first line
  return log.substr(begin, log.find('\n', at) - begin);
}

std::string freed_line(const char* lock, pid_t dead) {
  return std::string(lock) + " freed by process " + std::to_string(me()) + ": its owner, process " +
         std::to_string(dead) + ", ended without giving it up";
}

// Fetches a block inside the section the caller holds and releases it changed.
void change_in_section(uint64_t block) {
  BlockRef ref = block_ref(block);
  BlockRefGuard guard(ref);
  db_buf_ref_fetch(ref);
  ref.page[4096] = uint8_t(ref.page[4096] + 1);
  guard.release(release_changed);
}

// The M error `body` raises: its kind (0: none) and module.
struct Raised {
  int kind = 0;
  std::string module;
};
Raised raised_by(const std::function<void()>& body) {
  try {
    body();
  } catch (const mexception& e) {
    return Raised{e.kind, e.module};
  }
  return Raised{};
}

class TreeStripesTest : public StorageTest {
 protected:
  // Room for a few stripes' leases (kStripeLeasePages each) beside the changed pages.
  void SetUp() override { make_pool(256); }
  void make_pool(int32_t pages) {
    StorageOptions options;
    options.pages = pages;
    make(options);
  }
  // No storage lock held, no pin left, the pool's lists sound.
  void expect_all_free() {
    StorageLocks& l = storage_locks();
    EXPECT_EQ(word_of(l.closed), 0);
    EXPECT_EQ(word_of(l.alloc), 0);
    for (int32_t s = 0; s < kTreeStripes; ++s) {
      EXPECT_EQ(word_of(l.stripes[s]), 0) << "stripe " << s;
      for (SharerWord& sharer : l.sharers[s].words)
        EXPECT_EQ(std::atomic_ref<int32_t>(sharer.pid).load(), 0) << "stripe " << s;
    }
    for (TreeLatch& latch : l.latches) EXPECT_EQ(std::atomic_ref<int32_t>(latch.owner).load(), 0);
    EXPECT_EQ(mutex_cache_owner(), 0);
    EXPECT_EQ(pins_total(), 0);
    EXPECT_TRUE(sound(db_check_pool()));
  }
};

// A probe holds tree A's stripe with pins. A section on tree B's stripe goes in at once
// (a wait for the probe would never end); a mutex_cache section closes the stripes and
// sleeps on A's until the probe lets go.
TEST_F(TreeStripesTest, MutexCacheWaitsForAStripeHolderWhileOtherTreesGoOn) {
  RunningProbe holder;
  start_probe(holder, {"storage-hold-stripe", std::to_string(kRootA), "3"}, true);
  ASSERT_TRUE(holder.wait_for_line("ready"));
  EXPECT_EQ(holder_of(stripe_of(kRootA)), holder.pid);
  EXPECT_EQ(pins_total(), 3);

  bounded([] {
    StorageSection section;
    ASSERT_TRUE(section.enter_tree(kRootB, 1));
    EXPECT_EQ(holder_of(stripe_of(kRootB)), me());
    EXPECT_EQ(word_of(storage_locks().closed), 0);
    change_in_section(20);
  });
  EXPECT_EQ(word_of(stripe_of(kRootB)), 0);

  std::atomic<bool> entered{false};
  std::thread closer([&] {
    const CacheSection section(1);
    entered = true;
  });
  EXPECT_TRUE(eventually([&] { return entered || waited_for(stripe_of(kRootA)); }));
  EXPECT_FALSE(entered) << "mutex_cache went in while a tree stripe was held";
  EXPECT_EQ(holder_of(storage_locks().closed), me()) << "the waiting holder of mutex_cache keeps the stripes closed";
  EXPECT_EQ(mutex_cache_owner() & kMutexOwnerPidBits, me());
  EXPECT_EQ(holder_of(stripe_of(kRootA)), holder.pid);

  EXPECT_TRUE(holder.send_line("go"));
  EXPECT_TRUE(holder.wait_for_line("released"));
  bounded([&] { closer.join(); });
  EXPECT_TRUE(entered);
  expect_all_free();
}

// While this process holds mutex_cache, a probe's section on tree A sleeps on the closed
// word without taking the stripe; it goes in when mutex_cache is given up.
TEST_F(TreeStripesTest, AStripeTakerWaitsWhileMutexCacheKeepsTheStripesClosed) {
  db_buf_enter(1);
  EXPECT_EQ(holder_of(storage_locks().closed), me());
  RunningProbe taker;
  start_probe(taker, {"storage-hold-stripe", std::to_string(kRootA), "2"}, true);
  EXPECT_TRUE(eventually([&] { return word_of(stripe_of(kRootA)) != 0 || waited_for(storage_locks().closed); }));
  EXPECT_EQ(word_of(stripe_of(kRootA)), 0) << "a stripe was taken while the stripes were closed";
  db_buf_leave();
  EXPECT_EQ(word_of(storage_locks().closed), 0);

  ASSERT_TRUE(taker.wait_for_line("ready"));
  EXPECT_EQ(holder_of(stripe_of(kRootA)), taker.pid);
  EXPECT_EQ(pins_total(), 2);
  EXPECT_TRUE(taker.send_line("go"));
  EXPECT_TRUE(taker.wait_for_line("released"));
  expect_all_free();
}

// A probe killed while it holds tree A's stripe and some pins: whichever way the stripe
// is freed, its pins (exactly those) are dropped and the stripe serves again.
TEST_F(TreeStripesTest, AStripeOfAKilledHolderIsFreedWithItsPinsDropped) {
  struct Case {
    const char* what;
    int32_t pins;  // different in each case: the log line names its case
    bool by_waiter;
    std::function<void(RunningProbe&)> kill_and_free;
  };
  const Case cases[] = {
      {"the next mutex_cache section", 3, false,
       [](RunningProbe& holder) {
         holder.kill_and_wait();
         bounded([] { touch(40, release_changed); });
       }},
      {"a section of the same stripe asleep on it", 4, true,
       [](RunningProbe& holder) {
         const int64_t slept = mutex_wait_counts().slept;
         std::thread killer([&] {
           EXPECT_TRUE(eventually([&] { return mutex_wait_counts().slept > slept && waited_for(stripe_of(kRootA)); }))
               << "the section did not go to sleep on the stripe";
           holder.kill_and_wait();
         });
         bounded([] {
           StorageSection section;
           EXPECT_TRUE(section.enter_tree(kRootA2, 1));
           EXPECT_EQ(holder_of(stripe_of(kRootA2)), me());
           change_in_section(40);
         });
         killer.join();
       }},
      {"the clean-up of the process", 5, false,
       [](RunningProbe& holder) {
         const pid_t dead = holder.pid;
         holder.kill_and_wait();
         EXPECT_FALSE(db_buf_release_dead_owner(dead)) << "it did not own mutex_cache";
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    make_pool(256);
    RunningProbe holder;
    start_probe(holder, {"storage-hold-stripe", std::to_string(kRootA), std::to_string(c.pins)}, true);
    ASSERT_TRUE(holder.wait_for_line("ready"));
    const pid_t dead = holder.pid;
    ASSERT_EQ(pins_total(), c.pins);
    const std::string dropped = "1 tree stripes of ended processes freed, " + std::to_string(c.pins) +
                                " pins of their operations dropped";
    const int dropped_before = log_count(dropped);
    c.kill_and_free(holder);

    EXPECT_EQ(word_of(stripe_of(kRootA)), 0);
    EXPECT_EQ(pins_total(), 0);
    const std::string stripe = "Tree stripe " + std::to_string(db_tree_stripe_of(kRootA));
    EXPECT_EQ(log_count(freed_line(stripe.c_str(), dead)), 1);
    EXPECT_EQ(log_count(dropped), dropped_before + 1);
    EXPECT_EQ(log_count(freed_line("a tree stripe", dead)), c.by_waiter ? 1 : 0);
    bounded([] {
      StorageSection section;
      ASSERT_TRUE(section.enter_tree(kRootA, 1));
      change_in_section(41);
    });
    expect_all_free();
  }
}

// ---------------------------------------------------------------------------------------
// Shared holds of a stripe: changes of different data blocks of one tree at once.

StripeSharers& sharers_of(uint64_t root) { return storage_locks().sharers[db_tree_stripe_of(root)]; }
int32_t sharers_now(uint64_t root) {
  int32_t n = 0;
  for (SharerWord& sharer : sharers_of(root).words) n += std::atomic_ref<int32_t>(sharer.pid).load() != 0 ? 1 : 0;
  return n;
}
int32_t latches_held() {
  int32_t n = 0;
  for (TreeLatch& latch : storage_locks().latches) n += std::atomic_ref<int32_t>(latch.owner).load() != 0 ? 1 : 0;
  return n;
}

// A probe shares tree A's stripe with block 40 latched and 2 pins. This process shares
// it at once beside the probe and latches block 41, while block 40's latch, a further
// one, is refused rather than waited for. A section of A's stripe alone waits until the
// probe lets go, and a second probe's share waits until that section has ended.
TEST_F(TreeStripesTest, SharersHoldAStripeTogetherAndAHolderAloneWaitsForThemAll) {
  RunningProbe sharer;
  start_probe(sharer, {"storage-hold-stripe-shared", std::to_string(kRootA), "2", "40"}, true);
  ASSERT_TRUE(sharer.wait_for_line("ready"));
  EXPECT_EQ(sharers_now(kRootA), 1);
  EXPECT_EQ(word_of(stripe_of(kRootA)), 0) << "a share is no hold alone";

  bounded([] {
    StorageSection section;
    ASSERT_TRUE(section.enter_tree(kRootA, 1, true)) << "a second sharer waited for the first";
    EXPECT_TRUE(db_buf_in_shared_section());
    EXPECT_EQ(sharers_now(kRootA), 2);
    db_tree_latch_take(0, 41);
    db_tree_latch_take(0, 41);  // held already: nothing more
    EXPECT_EQ(latches_held(), 2);
    EXPECT_THROW(db_tree_latch_take(0, 40), StripeSharedRefused);
    change_in_section(41);
  });
  EXPECT_EQ(sharers_now(kRootA), 1);
  EXPECT_EQ(latches_held(), 1);

  std::atomic<bool> entered{false};
  std::thread alone([&] {
    StorageSection section;
    EXPECT_TRUE(section.enter_tree(kRootA2, 1));
    entered = true;
    EXPECT_EQ(sharers_now(kRootA), 0);
  });
  EXPECT_TRUE(eventually([&] { return entered || waited_for(sharers_of(kRootA)); }));
  EXPECT_FALSE(entered) << "a holder alone went in beside a sharer";
  RunningProbe later;
  start_probe(later, {"storage-hold-stripe-shared", std::to_string(kRootA), "1", "42"}, true);
  EXPECT_TRUE(eventually([&] { return sharers_now(kRootA) > 1 || waited_for(stripe_of(kRootA)); }));
  EXPECT_EQ(sharers_now(kRootA), 1) << "a share granted while a holder alone waits";
  EXPECT_TRUE(sharer.send_line("go"));
  EXPECT_TRUE(sharer.wait_for_line("released"));
  bounded([&] { alone.join(); });
  EXPECT_TRUE(entered);
  ASSERT_TRUE(later.wait_for_line("ready"));
  EXPECT_EQ(sharers_now(kRootA), 1);
  EXPECT_TRUE(later.send_line("go"));
  EXPECT_TRUE(later.wait_for_line("released"));
  EXPECT_EQ(latches_held(), 0);
  expect_all_free();
}

// Two probes wait to share tree A's stripe while this process holds it alone, both asleep
// on its word: the release wakes both (each only waits to see the stripe free, so none
// takes it and passes a wake-up on), and both share it at once.
TEST_F(TreeStripesTest, AStripeHeldAloneWakesEverySharerAsleepOnItAtItsRelease) {
  RunningProbe sharers[2];
  int64_t woke = 0;
  {
    StorageSection section;
    ASSERT_TRUE(section.enter_tree(kRootA, 1));
    start_probe(sharers[0], {"storage-hold-stripe-shared", std::to_string(kRootA), "1", "40"}, true);
    start_probe(sharers[1], {"storage-hold-stripe-shared", std::to_string(kRootA), "1", "42"}, true);
    ASSERT_TRUE(eventually([&] {
      return waited_for(stripe_of(kRootA)) && process_syscall(sharers[0].pid) == SYS_futex &&
             process_syscall(sharers[1].pid) == SYS_futex;
    }));
    EXPECT_EQ(sharers_now(kRootA), 0) << "a share granted beside a holder alone";
    woke = mutex_wait_counts().woke;
  }
  EXPECT_EQ(mutex_wait_counts().woke, woke + 2) << "the release woke only some of the sharers asleep";
  for (RunningProbe& sharer : sharers) ASSERT_TRUE(sharer.wait_for_line("ready"));
  EXPECT_EQ(sharers_now(kRootA), 2);
  for (RunningProbe& sharer : sharers) {
    EXPECT_TRUE(sharer.send_line("go"));
    EXPECT_TRUE(sharer.wait_for_line("released"));
  }
  expect_all_free();
}

// The owner word of the one latch held (0: none held).
int32_t held_latch_word() {
  for (TreeLatch& latch : storage_locks().latches)
    if (const int32_t w = std::atomic_ref<int32_t>(latch.owner).load(); w != 0) return w;
  return 0;
}

// Whether the process sleeps in the kernel on a futex.
bool sleeps_on_futex(pid_t pid) {
  std::ifstream wchan("/proc/" + std::to_string(pid) + "/wchan");
  std::string where;
  std::getline(wchan, where);
  return where.find("futex") != std::string::npos;
}

// Two probes wait for block 40's latch, held by a third, until both sleep. Each release
// wakes one sleeper, which takes the latch marked waited for while the other still
// sleeps, so that its own release wakes the other in turn.
TEST_F(TreeStripesTest, ALatchReleaseWakesOneSleeperWhichPassesTheWakeOn) {
  RunningProbe holder;
  start_probe(holder, {"storage-hold-stripe-shared", std::to_string(kRootA), "1", "40"}, true);
  ASSERT_TRUE(holder.wait_for_line("ready"));
  RunningProbe waiters[2];
  for (RunningProbe& waiter : waiters)
    start_probe(waiter, {"storage-hold-stripe-shared", std::to_string(kRootA), "1", "40"}, true);
  ASSERT_TRUE(eventually([&] {
    return sleeps_on_futex(waiters[0].pid) && sleeps_on_futex(waiters[1].pid) &&
           (held_latch_word() & kMutexWaitersBit) != 0;
  }));
  EXPECT_EQ(held_latch_word() & kMutexOwnerPidBits, holder.pid);

  EXPECT_TRUE(holder.send_line("go"));
  EXPECT_TRUE(holder.wait_for_line("released"));
  int32_t word = 0;
  ASSERT_TRUE(eventually([&] {
    word = held_latch_word();
    return word != 0;
  }));
  const int first = (word & kMutexOwnerPidBits) == waiters[0].pid ? 0 : 1;
  ASSERT_EQ(word & kMutexOwnerPidBits, waiters[first].pid);
  ASSERT_TRUE(waiters[first].wait_for_line("ready"));
  EXPECT_NE(held_latch_word() & kMutexWaitersBit, 0) << "the woken waiter took the latch unmarked";

  EXPECT_TRUE(waiters[first].send_line("go"));
  EXPECT_TRUE(waiters[first].wait_for_line("released"));
  ASSERT_TRUE(waiters[1 - first].wait_for_line("ready"));
  EXPECT_EQ(held_latch_word() & kMutexOwnerPidBits, waiters[1 - first].pid);
  EXPECT_TRUE(waiters[1 - first].send_line("go"));
  EXPECT_TRUE(waiters[1 - first].wait_for_line("released"));
  expect_all_free();
}

// A probe killed while it shares tree A's stripe with a latch and pins: whichever way
// its share is freed (the next mutex_cache section, or a holder alone of the stripe
// waiting for it), its pins are dropped, its latch freed and the stripe serves again.
TEST_F(TreeStripesTest, AShareOfAKilledSharerIsFreedWithItsLatchAndPins) {
  struct Case {
    const char* what;
    int32_t pins;
    std::function<void(RunningProbe&)> kill_and_free;
  };
  const Case cases[] = {
      {"the next mutex_cache section", 3,
       [](RunningProbe& sharer) {
         sharer.kill_and_wait();
         bounded([] { touch(40, release_changed); });
       }},
      {"a holder alone of the stripe", 4,
       [](RunningProbe& sharer) {
         sharer.kill_and_wait();
         bounded([] {
           StorageSection section;
           EXPECT_TRUE(section.enter_tree(kRootA2, 1));
           EXPECT_FALSE(db_buf_in_shared_section());
           change_in_section(40);
         });
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    make_pool(256);
    RunningProbe sharer;
    start_probe(sharer, {"storage-hold-stripe-shared", std::to_string(kRootA), std::to_string(c.pins), "40"}, true);
    ASSERT_TRUE(sharer.wait_for_line("ready"));
    const pid_t dead = sharer.pid;
    ASSERT_EQ(pins_total(), c.pins);
    ASSERT_EQ(latches_held(), 1);
    const std::string dropped = "1 tree stripes of ended processes freed, " + std::to_string(c.pins) +
                                " pins of their operations dropped";
    const int dropped_before = log_count(dropped);
    c.kill_and_free(sharer);

    EXPECT_EQ(sharers_now(kRootA), 0);
    EXPECT_EQ(latches_held(), 0);
    EXPECT_EQ(pins_total(), 0);
    const std::string share = "A share of tree stripe " + std::to_string(db_tree_stripe_of(kRootA));
    EXPECT_EQ(log_count(freed_line(share.c_str(), dead)), 1);
    EXPECT_EQ(log_count(dropped), dropped_before + 1);
    bounded([] {
      StorageSection section;
      ASSERT_TRUE(section.enter_tree(kRootA, 1, true));
      db_tree_latch_take(0, 40);
      change_in_section(40);
    });
    expect_all_free();
  }
}

// Inside a tree's section only another level of the same stripe is granted; mutex_cache
// and another stripe are refused as damage (the closing of the stripes would wait for
// the asker), and the refused section's stripe is free again once the error has passed.
TEST_F(TreeStripesTest, InsideATreeSectionOnlyItsOwnStripeNests) {
  struct Case {
    const char* what;
    std::function<void()> inner;
    const char* module;  // of the refusal; null: granted
    std::string line;
  };
  const std::string under = "A storage operation under tree stripe " + std::to_string(db_tree_stripe_of(kRootA));
  const Case cases[] = {
      {"a mutex_cache section", [] { const CacheSection section(1); }, "db_buf_mgr", under + " asked for mutex_cache"},
      {"mutex_cache itself", [] { const MutexGuard cache(mutex_cache); }, "db_tree_stripes",
       "mutex_cache asked for by process " + std::to_string(me()) + " while it holds a tree stripe"},
      {"another tree's stripe",
       [] {
         StorageSection section;
         section.enter_tree(kRootB, 1);
       },
       "db_buf_mgr", under + " asked for another tree's stripe"},
      {"another tree of the same stripe",
       [] {
         StorageSection section;
         EXPECT_TRUE(section.enter_tree(kRootA2, 1));
         EXPECT_EQ(db_buf_section_depth(), 2);
         change_in_section(21);
       },
       nullptr, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const int lines = c.module ? log_count(c.line) : 0;
    Raised raised;
    bounded([&] {
      raised = raised_by([&] {
        StorageSection outer;
        ASSERT_TRUE(outer.enter_tree(kRootA, 2));
        BlockRef ref = block_ref(20);
        BlockRefGuard guard(ref);
        db_buf_ref_fetch(ref);
        c.inner();
        EXPECT_EQ(holder_of(stripe_of(kRootA)), me()) << "the outer section lost its stripe";
        EXPECT_EQ(db_buf_section_depth(), 1);
        guard.release(release_changed);
      });
      EXPECT_EQ(db_buf_section_depth(), 0);
      EXPECT_EQ(db_buf_shard(), -1);
    });
    if (c.module) {
      EXPECT_EQ(raised.kind, ek_database);
      EXPECT_EQ(raised.module, c.module);
      EXPECT_EQ(log_count(c.line), lines + 1);
    } else {
      EXPECT_EQ(raised.kind, 0);
    }
    EXPECT_EQ(word_of(stripe_of(kRootA)), 0) << "the stripe is free again";
    EXPECT_EQ(word_of(stripe_of(kRootB)), 0);
    EXPECT_EQ(mutex_cache_owner(), 0);
    EXPECT_EQ(pins_total(), 0);
  }
  // The other way round, a tree's section inside mutex_cache's only counts mutex_cache up:
  // the stripes are closed, a wait for one would never end.
  bounded([] {
    const CacheSection cache(1);
    ASSERT_TRUE(db_buf_enter_tree(kRootA, 1));
    EXPECT_EQ(word_of(stripe_of(kRootA)), 0);
    EXPECT_EQ(mutex_table_open()->slots[mutex_cache].count, 2);
    db_buf_leave();
  });
  expect_all_free();
}

// One thread asks for mutex_cache while another thread of the process holds a tree's
// stripe: the closing of the stripes would wait for its own process for ever, so it is
// refused as damage, and the refusal leaves mutex_cache free and the stripes open.
TEST_F(TreeStripesTest, MutexCacheRefusedOverAStripeOfItsOwnProcessIsLeftFree) {
  StorageSection section;
  ASSERT_TRUE(section.enter_tree(kRootA, 1));
  const std::string line =
      "Tree stripe " + std::to_string(db_tree_stripe_of(kRootA)) + " is held by this process while it closes the stripes";
  const int lines = log_count(line);
  Raised raised;
  bounded([&] { raised = raised_by([] { const CacheSection cache(1); }); });
  EXPECT_EQ(raised.kind, ek_database);
  EXPECT_EQ(raised.module, "db_tree_stripes");
  EXPECT_EQ(log_count(line), lines + 1);
  EXPECT_EQ(mutex_cache_owner(), 0) << "the refused closer kept mutex_cache";
  EXPECT_EQ(word_of(storage_locks().closed), 0) << "the refused closer left the stripes closed";
  EXPECT_EQ(holder_of(stripe_of(kRootA)), me());
  section.leave();
  bounded([] { touch(20, release_changed); });
  expect_all_free();
}

// A tree's section is admitted only while the pool's pages minus the changed ones minus
// kStripeLeasePages for each leased stripe (its own included) leave no less than none;
// a refused one holds nothing, and the operation then goes in under mutex_cache, which
// ends every lease.
TEST_F(TreeStripesTest, ATreeSectionIsAdmittedOnlyWhileChangedPagesAndLeasesLeaveRoom) {
  constexpr int32_t kPages = 192;
  struct Case {
    const char* what;
    int32_t changed;
    bool other_lease;  // tree B's stripe has a lease already
    int32_t pages;
    bool admitted;
  };
  const Case cases[] = {
      {"changed pages and its own lease fill the pool", kPages - kStripeLeasePages, false, 1, true},
      {"one changed page more", kPages - kStripeLeasePages + 1, false, 1, false},
      {"another stripe's lease beside", kPages - 2 * kStripeLeasePages, true, 1, true},
      {"another stripe's lease and one changed page more", kPages - 2 * kStripeLeasePages + 1, true, 1, false},
      {"more pages than a lease", 0, false, kStripeLeasePages + 1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    make_pool(kPages);
    db_struct_extend_file(1, storage_extent_path("USER", 0));  // blocks to change beyond the first MB
    for (int32_t k = 0; k < c.changed; ++k) touch(uint64_t(3 + k), release_changed);
    ASSERT_EQ(buf_changed_pages(pool()), c.changed);
    ASSERT_EQ(leases_now(), 0) << "mutex_cache's sections ended the leases";
    if (c.other_lease) {
      StorageSection section;
      ASSERT_TRUE(section.enter_tree(kRootB, 1));
    }
    ASSERT_EQ(leases_now(), c.other_lease ? 1 : 0);

    const bool admitted = db_buf_enter_tree(kRootA, c.pages);
    EXPECT_EQ(admitted, c.admitted);
    if (admitted) {
      EXPECT_EQ(holder_of(stripe_of(kRootA)), me());
      EXPECT_EQ(db_buf_shard(), db_buf_shard_of(kRootA));
      db_buf_leave();
    } else {
      EXPECT_EQ(word_of(stripe_of(kRootA)), 0) << "a refused section holds nothing";
      EXPECT_EQ(db_buf_section_depth(), 0);
      EXPECT_EQ(mutex_cache_owner(), 0);
      bounded([&] {
        db_buf_enter(c.pages);
        EXPECT_EQ(mutex_cache_owner() & kMutexOwnerPidBits, me());
        EXPECT_EQ(leases_now(), 0);
        db_buf_leave();
      });
    }
    EXPECT_EQ(db_buf_shard(), -1);
    EXPECT_EQ(word_of(stripe_of(kRootA)), 0);
    EXPECT_TRUE(sound(db_check_pool()));
  }
}

// Four processes allocate and free blocks, each under its own tree's stripe, thousands of
// times at once, marking every block they get; they begin while a killed probe holds the
// allocation lock, which the first of them to see its owner ended frees. No block is handed
// out twice (each process checks its marks), and in the end the maps are sound and have
// every block back.
TEST_F(TreeStripesTest, ProcessesAllocatingUnderTheirOwnStripesGetEachBlockOnce) {
  make_pool(512);
  const CheckReport before = db_check(0);
  ASSERT_TRUE(sound(before));
  const int32_t allocated_before = stat_block_open()->accumulators[stat_blocks_allocated];
  const int32_t freed_before = stat_block_open()->accumulators[stat_blocks_freed];

  RunningProbe holder;
  start_probe(holder, {"storage-hold-alloc-lock", std::to_string(kRootC)});
  ASSERT_TRUE(holder.wait_for_line("ready"));
  const pid_t dead = holder.pid;
  EXPECT_EQ(holder_of(storage_locks().alloc), dead);

  constexpr int kProcesses = 4;
  std::vector<std::future<ProbeResult>> runs;
  for (int k = 0; k < kProcesses; ++k)
    runs.push_back(std::async(std::launch::async, [k] {
      return run_probe({"storage-alloc-churn", "3000", std::to_string(10 + k), std::to_string(k + 1)});
    }));
  const auto any_ended = [&] {
    return std::any_of(runs.begin(), runs.end(), [](const std::future<ProbeResult>& run) {
      return run.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
    });
  };
  EXPECT_TRUE(eventually([&] { return waited_for(storage_locks().alloc) || any_ended(); }));
  EXPECT_TRUE(waited_for(storage_locks().alloc)) << "no allocation waited for the lock";
  holder.kill_and_wait();
  long long allocations = 0;
  for (auto& run : runs) {
    const ProbeResult r = run.get();
    EXPECT_TRUE(r.exit.success()) << r.out << r.err;
    ASSERT_EQ(r.out.rfind("done ", 0), 0u) << r.out;
    allocations += std::stoll(r.out.substr(5));
  }
  EXPECT_EQ(word_of(storage_locks().alloc), 0);
  EXPECT_NE(log_line_with(": its owner, process " + std::to_string(dead) + ", ended without giving it up")
                .find("the allocation lock freed by process "),
            std::string::npos)
      << "one of the allocating processes freed the lock";
  EXPECT_GT(allocations, kProcesses * 1000);
  EXPECT_EQ(stat_block_open()->accumulators[stat_blocks_allocated] - allocated_before, allocations);
  EXPECT_EQ(stat_block_open()->accumulators[stat_blocks_freed] - freed_before, allocations);

  const std::string dropped = "1 tree stripes of ended processes freed, 1 pins of their operations dropped";
  const int dropped_before = log_count(dropped);
  const CheckReport after = db_check(0);  // its mutex_cache frees the killed probe's stripe
  EXPECT_TRUE(sound(after));
  EXPECT_EQ(after.in_use, before.in_use) << "a block was left allocated";
  EXPECT_EQ(log_count(dropped), dropped_before + 1);
  expect_all_free();
}

}  // namespace
}  // namespace kovra::test
