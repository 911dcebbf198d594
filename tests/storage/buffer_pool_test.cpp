#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <map>
#include <sstream>
#include <functional>
#include <future>
#include <thread>

#include "engine/storage/files/db_buf_mgr.h"
#include "engine/storage/shared/db_mutex_slot.h"
#include "engine/storage/shared/db_wait_checks.h"
#include "engine/storage/shared/db_server_block.h"
#include "engine/storage/shared/db_stat.h"
#include "platform/file_io.h"
#include "platform/futex.h"
#include "tests/storage/storage_fixture.h"
#include "tests/support/event_waits.h"
#include "tests/support/probe_runner.h"

namespace kovra::test {
namespace {

using BufferPoolTest = StorageTest;

// Writes 8192 bytes at block b of the first extent of USER.
void write_disk_block(uint64_t b, const uint8_t* bytes) {
  int error = 0;
  const ScopedFile file(platform_file_open(storage_extent_path("USER", 0), FileAccess::read_write, error));
  ASSERT_GE(file.fd(), 0) << error;
  ASSERT_TRUE(platform_file_write_at(file.fd(), b * kBlockSize, bytes, kBlockSize, error)) << error;
}

std::vector<uint8_t> read_disk_block(uint64_t b) {
  std::vector<uint8_t> bytes(kBlockSize);
  int error = 0;
  const ScopedFile file(platform_file_open(storage_extent_path("USER", 0), FileAccess::read_only, error));
  EXPECT_TRUE(platform_file_read_at(file.fd(), b * kBlockSize, bytes.data(), kBlockSize, error)) << error;
  return bytes;
}

TEST_F(BufferPoolTest, OpenerSizesTheAreasAndWritesThePoolSizeBack) {
  const BufferPool& p = pool();
  ASSERT_EQ(p.count, 16);
  EXPECT_EQ(p.pages_area.size, 16u * 8192);
  EXPECT_EQ(p.descriptors_area.size, 16u * 40 + 16388);
  EXPECT_EQ(p.order_area.size, 16u * 8 + 12);
  EXPECT_EQ(shm_server_block_held()->db_cache_size, 16u * 8192);
  EXPECT_EQ(p.hash->free_head, 0);
  for (int32_t i = 0; i < p.count; ++i) {
    const BufferDescriptor& d = p.descriptors[i];
    EXPECT_EQ(d.database, -1);
    EXPECT_EQ(d.block, kBufNoBlock);
    EXPECT_EQ(d.state, buf_not_loaded);
    EXPECT_EQ(d.next, i + 1 < p.count ? i + 1 : -1);
    EXPECT_EQ(d.prev, i - 1);
  }
  EXPECT_TRUE(sound(db_check_pool()));
}

TEST_F(BufferPoolTest, FetchBeyondThePoolReplacesTheLeastRecentlyUsedReplaceablePage) {
  struct Case {
    const char* what;
    BufRelease oldest_mode;  // how block 10, the first of the 16 fetched, was released
    bool keep_pinned;        // not released at all while the 17th block comes in
    bool use_again;          // fetched once more after the others
    uint64_t replaced;
  };
  const Case cases[] = {
      {"nothing in between", release_unchanged, false, false, 10},
      {"oldest fetched again", release_unchanged, false, true, 11},
      {"oldest changed", release_changed, false, false, 11},
      {"oldest changed, not queued", release_changed_unqueued, false, false, 11},
      {"oldest pinned", release_unchanged, true, false, 11},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    make(StorageOptions{});
    {
      const CacheSection section(2);
      BlockRef oldest = block_ref(10), fresh = block_ref(26);
      BlockRefGuard guard_oldest(oldest), guard_fresh(fresh);
      db_buf_ref_fetch(oldest);
      if (!c.keep_pinned) guard_oldest.release(c.oldest_mode);
      for (uint64_t b = 11; b < 26; ++b) touch(b);  // all 16 pages in use
      if (c.use_again) touch(10);
      const int32_t expected_page = page_of(c.replaced);
      ASSERT_GE(expected_page, 0);
      db_buf_ref_fetch(fresh);
      EXPECT_EQ(page_of(26), expected_page);
      EXPECT_EQ(fresh.page, buf_page(pool(), expected_page));
    }
    for (uint64_t b = 10; b < 26; ++b) EXPECT_EQ(page_of(b) < 0, b == c.replaced) << b;
    EXPECT_TRUE(sound(db_check_pool()));
  }
}

// Inside a BufScatteredUse a page of a chunk this process has not mapped in is mapped
// alone and still holds its block; its chunk is mapped whole at the first use of one of
// its pages outside the scope. A 192-page pool (three chunks) fetches blocks of known
// bytes until pages of chunks not mapped have come up in the scope and after it.
TEST_F(BufferPoolTest, ScatteredUseMapsAPageAloneAndTheChunkOnlyOutsideIt) {
  StorageOptions options;
  options.pages = 192;
  make(options);
  constexpr uint64_t kFirst = 20, kBlocks = 100;
  const auto bytes_of = [](uint64_t b) {
    std::vector<uint8_t> bytes(kBlockSize, 0);
    std::memset(bytes.data() + 64, uint8_t(b), kBlockSize - 64);
    return bytes;
  };
  for (uint64_t b = kFirst; b < kFirst + kBlocks; ++b) write_disk_block(b, bytes_of(b).data());
  const BufferPool& p = pool();
  uint64_t b = kFirst;
  int alone = 0;
  {
    const BufScatteredUse scattered;
    for (; b < kFirst + kBlocks && alone < 4; ++b) {
      const std::vector<uint8_t> copy = pool_copy(b);
      const int32_t page = page_of(b);
      ASSERT_GE(page, 0);
      EXPECT_EQ(copy, bytes_of(b)) << "block " << b;
      if (p.chunk_mapped[size_t(page) / kBufMapChunkPages]) continue;
      EXPECT_EQ(p.page_mapped[size_t(page)], 1) << "block " << b;
      ++alone;
    }
  }
  ASSERT_EQ(alone, 4);
  bool whole = false;
  for (; b < kFirst + kBlocks && !whole; ++b) {
    const std::vector<uint8_t> mapped_before = p.chunk_mapped;
    EXPECT_EQ(pool_copy(b), bytes_of(b)) << "block " << b;
    const size_t chunk = size_t(page_of(b)) / kBufMapChunkPages;
    whole = !mapped_before[chunk] && p.chunk_mapped[chunk];
  }
  EXPECT_TRUE(whole);
  EXPECT_TRUE(sound(db_check_pool()));
}

// The page named for a new block is the one db_buf_fetch_new then takes: the page still
// holding the block, else the free list's first, else the clock's next victim (pages
// with uses left passed, as the search passes them); and the touch of that page changes
// nothing the pool shares.
TEST_F(BufferPoolTest, ThePageNamedForANewBlockIsTheOneItsFetchTakes) {
  struct Case {
    const char* what;
    int filled;          // blocks 10, 11, ... fetched and released first (the pool has 16 pages)
    int used_again;      // of those, the first this many fetched once more
    uint64_t new_block;  // the new block
  };
  const Case cases[] = {
      {"block still in the pool", 6, 0, 12},
      {"free pages left", 6, 0, 40},
      {"pool full, the hand's page unused since", 16, 0, 40},
      {"pool full, the first pages used again", 16, 3, 40},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    make(StorageOptions{});
    for (int k = 0; k < c.filled; ++k) touch(10 + uint64_t(k));
    for (int k = 0; k < c.used_again; ++k) touch(10 + uint64_t(k));
    const BlockRef ref = block_ref(c.new_block);
    const BufferPool& p = pool();
    const auto shared_words = [&p] {
      std::vector<uint8_t> words(static_cast<const uint8_t*>(p.descriptors_area.view),
                                 static_cast<const uint8_t*>(p.descriptors_area.view) + p.descriptors_area.size);
      words.insert(words.end(), static_cast<const uint8_t*>(p.order_area.view),
                   static_cast<const uint8_t*>(p.order_area.view) + p.order_area.size);
      return words;
    };
    const int32_t named = db_buf_page_for_new(ref);
    ASSERT_GE(named, 0);
    const std::vector<uint8_t> before = shared_words();
    db_buf_touch_for_new(ref);
    EXPECT_EQ(shared_words(), before);
    {
      const CacheSection section(1);
      BlockRef fresh = ref;
      BlockRefGuard guard(fresh);
      db_buf_ref_fetch_new(fresh);
      EXPECT_EQ(fresh.page, buf_page(pool(), named));
    }
    EXPECT_TRUE(sound(db_check_pool()));
  }
}

TEST_F(BufferPoolTest, ReleaseModesMarkAndQueueThePage) {
  struct Case {
    BufRelease mode;
    bool crc_zero;
    int32_t dirty;
    int32_t listed;
  };
  const Case cases[] = {
      {release_unchanged, false, buf_clean, 0},
      {release_changed_unqueued, true, buf_changed, 0},
      {release_changed, true, buf_queued, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    make(StorageOptions{});
    touch(5, c.mode);
    const int32_t page = page_of(5);
    ASSERT_GE(page, 0);
    EXPECT_EQ(db_block_stored_crc(buf_page(pool(), page)), c.crc_zero ? 0u : kEmptyBlockCrc);
    EXPECT_EQ(pool().descriptors[page].dirty, c.dirty);
    EXPECT_EQ(buf_dirty_count(pool()), c.listed);
    EXPECT_EQ(buf_changed_pages(pool()), c.dirty == buf_clean ? 0 : 1);
    EXPECT_TRUE(sound(db_check_pool()));
  }
}

TEST_F(BufferPoolTest, DoubleReleaseGivesOneDirtyListEntry) {
  {
    const CacheSection section(2);
    BlockRef ref = block_ref(7);
    db_buf_ref_fetch(ref);
    db_buf_release(&ref, 1, release_changed);
    db_buf_release(&ref, 1, release_changed);  // no page any more: found by its chain
  }
  touch(7, release_changed);
  touch(4, release_changed);
  const int32_t pages[] = {page_of(7), page_of(4)};
  ASSERT_EQ(buf_dirty_count(pool()), 2);
  EXPECT_EQ(buf_dirty_list(pool())[0], std::min(pages[0], pages[1]));
  EXPECT_EQ(buf_dirty_list(pool())[1], std::max(pages[0], pages[1]));
  EXPECT_TRUE(sound(db_check_pool()));

  // Count 0 changes nothing at all.
  const std::vector<uint8_t> order_before(reinterpret_cast<uint8_t*>(pool().order),
                                          reinterpret_cast<uint8_t*>(pool().order) + pool().order_area.size);
  BlockRef ref = block_ref(7);
  db_buf_release(&ref, 0, release_changed);
  EXPECT_EQ(std::memcmp(order_before.data(), pool().order, order_before.size()), 0);
}

TEST_F(BufferPoolTest, WriteDaemonIsWokenAtEveryEighthChangedRelease) {
  // The count of changed releases is the process's own and goes on from what ran before
  // in this process: changed releases up to the next wake start it at 0.
  ASSERT_EQ(event_raised(ev_wd_wake), 0);
  int leftover = 0;
  for (; event_raised(ev_wd_wake) == 0; ++leftover) {
    ASSERT_LT(leftover, 8) << "eight changed releases went by without a wake";
    touch(3, release_changed);
  }
  EXPECT_EQ(test::event_wait_single(ev_wd_wake, ev_wd_wake), ev_wd_wake);
  int changed = 0;
  for (int round = 0; round < 48; ++round) {
    // Unchanged and not-queued releases in between count for nothing.
    const BufRelease mode = round % 3 == 0   ? release_changed
                            : round % 3 == 1 ? release_unchanged
                                             : release_changed_unqueued;
    touch(3 + uint64_t(round % 5), mode);
    if (mode != release_changed) {
      EXPECT_EQ(event_raised(ev_wd_wake), 0) << round;
      continue;
    }
    ++changed;
    const bool wake = changed % 8 == 0;
    EXPECT_EQ(event_raised(ev_wd_wake), wake ? 1 : 0) << "changed release " << changed;
    if (wake) {
      EXPECT_EQ(test::event_wait_single(ev_wd_wake, ev_wd_wake), ev_wd_wake);
    }
  }
  EXPECT_EQ(changed, 16);
}

// The flag goes up at every 8th changed release, but a sleeping write daemon is woken
// in the kernel only when it would act: once half the pool is queued.
TEST_F(BufferPoolTest, WriteDaemonIsWokenInTheKernelOnceHalfThePoolIsQueued) {
  // Up to 8 changed releases of one page put the flag up; the daemon's look takes it.
  for (int k = 0; k < 8 && event_raised(ev_wd_wake) == 0; ++k) touch(3, release_changed);
  ASSERT_EQ(event_raised(ev_wd_wake), 1);
  ASSERT_EQ(test::event_wait_single(ev_wd_wake, ev_wd_wake), ev_wd_wake);
  ASSERT_FALSE(db_buf_flush_due(pool()));

  // A sleeper on the clear flag, without a time limit: only a kernel wake ends it.
  std::thread sleeper([] {
    const EventWatch watch = rt_event_watch(ev_wd_wake);
    rt_event_sleep(&watch, 1, -1);
  });
  const int32_t half = pool().count / 2;
  for (uint64_t b = 4; b < 4 + uint64_t(half) - 1; ++b) touch(b, release_changed);
  ASSERT_EQ(buf_dirty_count(pool()), half);
  EXPECT_TRUE(db_buf_flush_due(pool()));
  touch(3, release_changed);  // the 8th since the flag was taken
  EXPECT_EQ(event_raised(ev_wd_wake), 1);
  bounded([&] { sleeper.join(); });
}

TEST_F(BufferPoolTest, FailedReadIsReadAgainIntoTheSamePage) {
  struct Case {
    const char* what;
    uint64_t block;
    std::function<void()> spoil;
    std::function<void()> mend;
  };
  const std::vector<uint8_t> empty = read_disk_block(9);
  std::vector<uint8_t> bad = empty;
  bad[100] = 1;  // the stored CRC no longer matches
  const Case cases[] = {
      {"checksum mismatch", 9, [&] { write_disk_block(9, bad.data()); }, [&] { write_disk_block(9, empty.data()); }},
      {"past the end of the file", 130, [] {}, [] { db_struct_extend_file(1, storage_extent_path("USER", 0)); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    make(StorageOptions{});
    for (uint64_t b = 3; b < 6; ++b) touch(b);
    c.spoil();
    const int32_t reads = stat_block_open()->accumulators[stat_blocks_read];
    const int32_t next_free = pool().hash->free_head;
    try {
      touch(c.block);
      ADD_FAILURE() << "read";
    } catch (const mexception& e) {
      EXPECT_EQ(e.kind, ek_database);
      EXPECT_STREQ(e.module, "db_buf_mgr");
    }
    EXPECT_EQ(stat_block_open()->accumulators[stat_blocks_read], reads + 1) << "a failed read counts";
    EXPECT_EQ(page_of(c.block), -1) << "not left in its chain";
    EXPECT_EQ(pool().hash->free_head, next_free) << "back at the head of the free list";
    EXPECT_EQ(pins_total(), 0);
    EXPECT_TRUE(sound(db_check_pool()));

    c.mend();
    touch(c.block);
    EXPECT_EQ(page_of(c.block), next_free) << "read again into the same page";
    EXPECT_EQ(pool_copy(c.block), read_disk_block(c.block));
    EXPECT_TRUE(sound(db_check_pool()));
  }
  EXPECT_NE(read_file(test_installation().home + "kovra.log").find("Failed to read block 9 of database USER"),
            std::string::npos);
}

TEST_F(BufferPoolTest, StoredZeroChecksumIsAcceptedAndFlushWritesTheChecksum) {
  std::vector<uint8_t> block = read_disk_block(9);
  db_block_set_stored_crc(block.data(), 0);
  block[200] = 7;
  write_disk_block(9, block.data());
  EXPECT_EQ(pool_copy(9)[200], 7) << "a stored 0 is not computed: accepted";

  change(9, [](uint8_t* page) { page[300] = 8; });
  EXPECT_EQ(db_block_stored_crc(pool_copy(9).data()), 0u) << "0 until the write daemon writes it";
  EXPECT_EQ(flush_dirty_pages(), 1);
  const std::vector<uint8_t> disk = read_disk_block(9);
  EXPECT_EQ(disk[300], 8);
  EXPECT_EQ(db_block_stored_crc(disk.data()), db_block_crc_of(disk.data()));
  EXPECT_EQ(buf_dirty_count(pool()), 0);
  EXPECT_EQ(buf_changed_pages(pool()), 0);
  EXPECT_TRUE(sound(db_check_pool()));
}

TEST_F(BufferPoolTest, OperationWaitsAtAdmissionWhileEveryPageIsChangedAndCtrlCEndsIt) {
  for (uint64_t b = 3; b < 19; ++b) touch(b, release_changed);
  ASSERT_EQ(buf_changed_pages(pool()), 16);
  // Read before the thread starts: its 300 ms cannot begin earlier.
  const int64_t start = platform_monotonic_ms();
  std::thread ctrl_c([] {
    platform_sleep_ms(300);
    interrupt_flag() = true;
  });
  int kind = 0;
  bounded([&] { kind = error_kind([] { db_buf_enter(1); }); });
  ctrl_c.join();
  EXPECT_EQ(kind, ek_interrupt);
  EXPECT_GE(platform_monotonic_ms() - start, 300);
  EXPECT_FALSE(interrupt_flag());
  EXPECT_EQ(mutex_cache_owner(), 0) << "the wait holds no mutex_cache";
  EXPECT_EQ(event_raised(ev_wd_flush), 1) << "the write daemon was asked to flush";
  EXPECT_TRUE(sound(db_check_pool()));
}

TEST_F(BufferPoolTest, AdmittedOnceTheWriteDaemonHasCleanedPages) {
  for (uint64_t b = 3; b < 19; ++b) touch(b, release_changed);
  RunningProbe daemon;
  start_probe(daemon, {"storage-write-daemon"});
  ASSERT_TRUE(daemon.wait_for_line("ready"));
  bounded([] {
    db_buf_enter(4);
    db_buf_leave();
  });
  EXPECT_EQ(buf_changed_pages(pool()), 0);
  for (uint64_t b = 3; b < 19; ++b)
    EXPECT_EQ(db_block_stored_crc(read_disk_block(b).data()), kEmptyBlockCrc) << "written with its checksum";
  EXPECT_TRUE(sound(db_check_pool()));
}

TEST_F(BufferPoolTest, AdmittedOperationNeverWaitsForAPage) {
  for (uint64_t b = 3; b < 18; ++b) touch(b, release_changed);
  bounded([] {
    const CacheSection section(1);
    {
      const CacheSection nested(16);  // already admitted: only counts up
    }
    BlockRef last = block_ref(40), none = block_ref(41);
    BlockRefGuard guard_last(last), guard_none(none);
    db_buf_ref_fetch(last);
    EXPECT_EQ(error_kind([&] { db_buf_ref_fetch(none); }), ek_database) << "no page: an error, not a wait";
  });
  EXPECT_EQ(page_of(41), -1);
  EXPECT_EQ(mutex_cache_owner(), 0);
  EXPECT_EQ(error_kind([] { db_buf_enter(17); }), ek_database) << "more pages than the pool has";
  EXPECT_EQ(mutex_cache_owner(), 0);
  EXPECT_TRUE(sound(db_check_pool()));
}

TEST_F(BufferPoolTest, ReadWaitsWhileTheWriteDaemonFreezesReads) {
  touch(3);
  std::atomic_ref<int32_t> freeze(shm_server_block_held()->write_freeze);
  freeze = 1;
  bounded([] { touch(3); });  // in the pool: no read, no wait

  const int64_t start = platform_monotonic_ms();  // before the thaw's 200 ms begin
  std::thread thaw([&] {
    platform_sleep_ms(200);
    freeze = 0;
  });
  bounded([] { touch(4); });
  thaw.join();
  EXPECT_GE(platform_monotonic_ms() - start, 200);
  EXPECT_GE(page_of(4), 0);

  freeze = 1;
  const int32_t free_head = pool().hash->free_head;
  std::thread ctrl_c([] {
    platform_sleep_ms(200);
    interrupt_flag() = true;
  });
  int kind = 0;
  bounded([&] { kind = error_kind([] { touch(5); }); });
  ctrl_c.join();
  freeze = 0;
  EXPECT_EQ(kind, ek_interrupt);
  EXPECT_EQ(page_of(5), -1);
  EXPECT_EQ(pool().hash->free_head, free_head) << "no page was taken for it";
  EXPECT_TRUE(sound(db_check_pool()));
}

TEST_F(BufferPoolTest, PinsStayBalancedAcrossProcesses) {
  std::vector<std::future<ProbeResult>> runs;
  for (int seed = 1; seed <= 3; ++seed)
    runs.push_back(std::async(std::launch::async, [seed] {
      return run_probe({"storage-churn", "2000", std::to_string(seed)}, 60000);
    }));
  for (auto& run : runs) {
    const ProbeResult r = run.get();
    EXPECT_TRUE(r.exit.success()) << r.err;
    EXPECT_EQ(r.out, "done\n");
  }
  EXPECT_EQ(pins_total(), 0);
  EXPECT_EQ(mutex_cache_owner(), 0);
  EXPECT_TRUE(sound(db_check_pool()));
}

TEST_F(BufferPoolTest, TakingOverMutexCacheOfADeadOwnerDropsItsPins) {
  RunningProbe holder;
  start_probe(holder, {"storage-hold-pins", "5"});
  ASSERT_TRUE(holder.wait_for_line("ready"));
  const pid_t dead = holder.pid;
  EXPECT_EQ(pins_total(), 5);
  EXPECT_EQ(mutex_cache_owner(), dead);
  EXPECT_FALSE(db_buf_release_dead_owner(dead + 1)) << "not the owner";
  EXPECT_EQ(pins_total(), 5);
  holder.kill_and_wait();

  EXPECT_TRUE(db_buf_release_dead_owner(dead));
  EXPECT_EQ(pins_total(), 0);
  EXPECT_EQ(mutex_cache_owner(), 0);
  EXPECT_FALSE(db_buf_release_dead_owner(dead)) << "once";
  EXPECT_TRUE(sound(db_check_pool()));
  bounded([] { touch(3, release_changed); });
  EXPECT_NE(read_file(test_installation().home + "kovra.log").find("5 pins of its operation dropped"),
            std::string::npos);
}

// An operation asleep on mutex_cache when its owner is killed frees the slot itself, through
// the pool's repair: the dead operation's pins are dropped before the waiter goes on, with
// no clean-up of dead processes to do it.
TEST_F(BufferPoolTest, AnOperationWaitingForAKilledOwnerOfMutexCacheDropsItsPins) {
  RunningProbe holder;
  start_probe(holder, {"storage-hold-pins", "5"});
  ASSERT_TRUE(holder.wait_for_line("ready"));
  const pid_t dead = holder.pid;
  const int64_t slept = mutex_wait_counts().slept;
  std::thread killer([&] {
    EXPECT_TRUE(eventually([&] {
      return mutex_wait_counts().slept > slept && (mutex_cache_owner() & kMutexWaitersBit) != 0;
    })) << "the operation did not go to sleep on the slot";
    holder.kill_and_wait();
  });
  bounded([] { touch(3, release_changed); });
  killer.join();
  EXPECT_EQ(pins_total(), 0);
  EXPECT_EQ(mutex_cache_owner(), 0);
  EXPECT_TRUE(sound(db_check_pool()));
  const std::string log = read_file(test_installation().home + "kovra.log");
  EXPECT_NE(log.find("mutex_cache taken over from dead process " + std::to_string(dead) +
                     ", 5 pins of its operation dropped"),
            std::string::npos);
  EXPECT_NE(log.find("mutex_cache freed by process " + std::to_string(getpid()) + ": its owner, process " +
                     std::to_string(dead) + ", ended without giving it up"),
            std::string::npos);
}

// Where the pool-sharing probe commands keep a block's data (tests/probe/probe_storage.cpp).
constexpr size_t kCountAt = 4096;
constexpr size_t kPatternAt = kCountAt + 8;

void set_count(uint64_t block, uint64_t count) {
  change(block, [&](uint8_t* page) {
    std::memcpy(page + kCountAt, &count, sizeof count);
    std::memset(page + kPatternAt, uint8_t(count), 64);
  });
}

// Several processes use the pool at once without mutex_cache, under the pool's own rules:
// page hits pin with an atomic add, misses take pages through the clock under the pool
// lock, each process changes only its own blocks and writes them back now and then, and
// all of them read shared blocks that are never changed. A 32-page pool for 12 own and 80
// shared blocks evicts all the time. Every page a process gets must be its block as last
// left (the probe checks), every own block ends with the count of its changes, the pool's
// lists stay sound and no pin is left. A page this process keeps pinned meanwhile must
// stay its block however the others churn.
TEST_F(BufferPoolTest, ProcessesShareThePoolWithoutMutexCache) {
  StorageOptions options;
  options.pages = 32;
  make(options);
  constexpr int kProcesses = 4;
  constexpr uint64_t kOwnFirst = 10, kOwnPerProcess = 4, kSharedFirst = 40, kSharedCount = 80;
  for (uint64_t b = kOwnFirst; b < kOwnFirst + kProcesses * kOwnPerProcess; ++b) set_count(b, 0);
  for (uint64_t b = kSharedFirst; b < kSharedFirst + kSharedCount; ++b) {
    set_count(b, b);
    if (buf_changed_pages(pool()) > pool().count / 2) flush_dirty_pages();
  }
  flush_dirty_pages();

  BlockRef pinned = block_ref(kSharedFirst + 1);
  db_buf_ref_fetch(pinned);  // no mutex_cache: the pool's own rules only
  const int32_t pinned_page = db_buf_lookup(pinned);
  ASSERT_GE(pinned_page, 0);
  const std::vector<uint8_t> pinned_bytes(pinned.page, pinned.page + kBlockSize);
  const int32_t reads = stat_block_open()->accumulators[stat_blocks_read];

  std::vector<std::future<ProbeResult>> runs;
  for (int k = 0; k < kProcesses; ++k)
    runs.push_back(std::async(std::launch::async, [k] {
      return run_probe({"storage-pool-own", "20000", std::to_string(k + 1),
                        std::to_string(kOwnFirst + uint64_t(k) * kOwnPerProcess), std::to_string(kOwnPerProcess),
                        std::to_string(kSharedFirst), std::to_string(kSharedCount)});
    }));
  std::map<uint64_t, uint64_t> counted;
  for (auto& run : runs) {
    const ProbeResult r = run.get();
    EXPECT_TRUE(r.exit.success()) << r.err;
    std::istringstream lines(r.out);
    std::string line;
    ASSERT_TRUE(std::getline(lines, line));
    ASSERT_EQ(line, "done") << r.out;
    while (std::getline(lines, line)) {
      const size_t equals = line.find('=');
      counted[std::stoull(line.substr(0, equals))] = std::stoull(line.substr(equals + 1));
    }
  }
  EXPECT_GT(stat_block_open()->accumulators[stat_blocks_read], reads + 100) << "the pool was not churned";

  const BufferDescriptor& d = pool().descriptors[pinned_page];
  EXPECT_EQ(d.state, buf_valid);
  EXPECT_EQ(d.block, pinned.block) << "a pinned page was taken";
  EXPECT_EQ(std::memcmp(pinned.page, pinned_bytes.data(), kBlockSize), 0);
  db_buf_unpin(1, &pinned);

  ASSERT_EQ(counted.size(), size_t(kProcesses * kOwnPerProcess));
  for (const auto& [block, count] : counted) {
    SCOPED_TRACE(block);
    EXPECT_GT(count, 0u);
    const std::vector<uint8_t> page = pool_copy(block);
    uint64_t stored = 0;
    std::memcpy(&stored, page.data() + kCountAt, sizeof stored);
    EXPECT_EQ(stored, count);
    EXPECT_EQ(std::count(page.begin() + kPatternAt, page.begin() + kPatternAt + 64, uint8_t(count)), 64);
  }
  EXPECT_EQ(pins_total(), 0);
  EXPECT_EQ(std::atomic_ref<int32_t>(buf_lock_word(pool())).load(), 0) << "the pool lock is free";
  EXPECT_TRUE(sound(db_check_pool()));
}

// A descent hands the fetch the page it last found a pointer block in: the fetch takes
// that page only while it holds the block, in the same database, and else finds the
// block's own page (or reads it), pinning nothing else.
TEST_F(BufferPoolTest, AFetchHandedAPageTakesItOnlyWhileItHoldsTheBlock) {
  StorageOptions options;
  options.databases = {{"USER"}, {"%SYS"}};
  make(options);
  constexpr uint64_t kBlock = 12;
  const auto mark = [](uint64_t block, int32_t database) {
    change(block, [&](uint8_t* page) { page[kCountAt] = uint8_t(block + 100 * uint64_t(database + 1)); }, database);
  };
  for (const int32_t database : {0, 1})
    for (uint64_t b = 10; b < 10 + 8; ++b) mark(b, database);
  flush_dirty_pages();
  const auto page_at = [this](int32_t index) { return buf_page(pool(), index); };
  uint8_t outside[kBlockSize] = {};
  struct Case {
    const char* what;
    std::function<uint8_t*()> page;  // the page handed to the fetch, after the pool was set up
  };
  const Case cases[] = {
      {"its own page", [&] { return page_at(page_of(kBlock)); }},
      {"the page of another block", [&] { return page_at(page_of(kBlock + 1)); }},
      {"the page of the same block of another database", [&] { return page_at(page_of(kBlock, 1)); }},
      {"its old page, taken for another block since",
       [&] {
         uint8_t* old = page_at(page_of(kBlock));
         for (uint64_t b = 30; b < 30 + 2 * uint64_t(pool().count); ++b) touch(b);
         EXPECT_LT(page_of(kBlock), 0) << "the block is still in the pool";
         return old;
       }},
      {"memory outside the pool", [&] { return outside; }},
      {"no page", [] { return nullptr; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    touch(kBlock + 1, release_unchanged, 0);
    touch(kBlock, release_unchanged, 1);
    touch(kBlock, release_unchanged, 0);
    uint8_t* handed = c.page();
    const CacheSection section(1);
    BlockRef ref{0, kBlock, handed};
    db_buf_ref_fetch(ref);
    const int32_t own = page_of(kBlock);
    ASSERT_GE(own, 0);
    EXPECT_EQ(ref.page, page_at(own));
    EXPECT_EQ(ref.page[kCountAt], uint8_t(kBlock + 100));
    EXPECT_EQ(pool().descriptors[own].pins, 1);
    EXPECT_EQ(pins_total(), 1) << "a page other than the block's was pinned";
    db_buf_unpin(1, &ref);
    EXPECT_EQ(pins_total(), 0);
  }
  EXPECT_TRUE(sound(db_check_pool()));
}

// A process killed while it holds the pool lock, its change of a list half made: the next
// process that needs the lock finds its owner ended, rebuilds the lists from the
// descriptors and goes on.
TEST_F(BufferPoolTest, AProcessKilledHoldingThePoolLockIsRepairedByTheNextUser) {
  for (const char* spoil : {"free-list", "claim", "dirty-list"}) {
    SCOPED_TRACE(spoil);
    make(StorageOptions{});
    touch(3);
    touch(4, release_changed);
    RunningProbe holder;
    start_probe(holder, {"storage-hold-pool-lock", spoil});
    ASSERT_TRUE(holder.wait_for_line("ready"));
    const pid_t dead = holder.pid;
    EXPECT_EQ(std::atomic_ref<int32_t>(buf_lock_word(pool())).load() & kMutexOwnerPidBits, dead);
    holder.kill_and_wait();

    bounded([] { touch(5); });  // a miss: it needs the pool lock
    EXPECT_EQ(std::atomic_ref<int32_t>(buf_lock_word(pool())).load(), 0);
    EXPECT_TRUE(sound(db_check_pool()));
    EXPECT_EQ(pins_total(), 0);
    EXPECT_EQ(pool().descriptors[page_of(4)].dirty, buf_queued) << "a change waiting for the write daemon is kept";
    EXPECT_EQ(buf_dirty_count(pool()), 1);
    EXPECT_GE(page_of(5), 0);
    EXPECT_NE(read_file(test_installation().home + "kovra.log")
                  .find("The buffer pool lock was taken over from dead process " + std::to_string(dead)),
              std::string::npos);
  }
}


// A stamp renewed without a lock while another thread counts changes of its page: once a
// change that began after the stamp was taken has been counted whole, the stamp never
// holds again, whichever count (a tree's shard, the epoch, a change of what the page
// holds, the page alone for a sharer of the tree's stripe) the change went into. The
// writer pauses a little between changes, so that a stamp renewed in the middle of one is
// checked again before the next.
TEST_F(BufferPoolTest, AStampRenewedWhileAChangeIsCountedNeverHoldsPastIt) {
  make(StorageOptions{});
  struct Case {
    const char* what;
    int32_t shard;  // the writer's and the reader's: -1 for none (mutex_cache)
    bool identity;
    bool shared = false;  // the writer holds the tree's stripe shared
  };
  const Case cases[] = {{"change under a tree's stripe", 3, false},
                        {"change under mutex_cache", -1, false},
                        {"change of what the page holds", 3, true},
                        {"change by a sharer of a tree's stripe", 3, false, true}};
  constexpr uint64_t kChanges = 100000;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    BlockRef ref = block_ref(12);
    db_buf_ref_fetch(ref);
    const int32_t index = db_buf_lookup(ref);
    std::atomic<uint64_t> started{0}, counted{0};
    std::thread writer([&] {
      db_buf_set_shard(c.shard);
      db_buf_set_shared(c.shared);
      uint32_t pause = 1;
      for (uint64_t n = 1; n <= kChanges; ++n) {
        started.store(n, std::memory_order_release);
        if (c.identity)
          db_buf_count_identity_change(pool(), index);
        else
          db_buf_count_change(pool(), index);
        counted.store(n, std::memory_order_release);
        pause = pause * 1103515245u + 12345u;
        for (uint32_t k = (pause >> 16) % 512; k > 0; --k) platform_cpu_relax();
      }
    });
    db_buf_set_shard(c.shard);
    uint64_t renewals = 0, outlived = 0;
    // The stamp's counts are loaded before `started`: no change numbered above `base`
    // had begun counting when it was taken.
    BufStamp stamp = db_buf_stamp(ref.page);
    uint64_t base = started.load(std::memory_order_acquire);
    while (counted.load(std::memory_order_acquire) < kChanges) {
      const uint64_t done = counted.load(std::memory_order_acquire);
      if (db_buf_stamp_renew(stamp)) {
        ++renewals;
        if (done > base) ++outlived;
      } else {
        stamp = db_buf_stamp(ref.page);
        base = started.load(std::memory_order_acquire);
      }
    }
    writer.join();
    db_buf_set_shard(-1);
    db_buf_unpin(1, &ref);
    EXPECT_EQ(outlived, 0u) << "of " << renewals << " renewals";
    EXPECT_GT(renewals, 0u);
  }
}

// Which counts a stamp stands on: a change of its page's bytes is counted in the shard of
// the tree whose stripe its section holds alone, or in the epoch under mutex_cache, and a
// stamp sees it whether it was taken under that tree's stripe or outside every stripe; a
// change of another page leaves the stamp holding whichever count it went into. A sharer
// of a tree's stripe (it changes data blocks alone) counts its change on the page alone:
// a stamp of that page, which is no pointer block, sees it; a stamp of a pointer block
// stands on counts it leaves unchanged. The clean-up after an ended owner, which cannot
// know what it changed, ends every stamp.
TEST_F(BufferPoolTest, AStampStandsOnTheCountsThatItsPagesChangesGoInto) {
  make(StorageOptions{});
  struct Case {
    const char* what;
    int32_t stamp_shard;   // the stamp taker's: -1 outside every stripe
    int32_t change_shard;  // the changer's: -1 under mutex_cache
    bool same_page;
    bool holds;
    bool every_page;      // the change is counted as one of every page
    bool shared = false;  // the changer holds the stripe shared
    bool pointer = false;  // the stamped page holds a pointer block
    bool unchanged = false;  // the stamp's counts are as they were after the change
  };
  const Case cases[] = {
      {"its page changed under a tree's stripe, stamped outside every stripe", -1, 5, true, false, false},
      {"its page changed under mutex_cache, stamped under a tree's stripe", 3, -1, true, false, false},
      {"its page changed under its tree's stripe", 3, 3, true, false, false},
      {"another page changed under its tree's stripe", 3, 3, false, true, false},
      {"another page changed under another tree's stripe", 3, 5, false, true, false, false, false, true},
      {"another page changed under a tree's stripe, stamped outside every stripe", -1, 5, false, true, false},
      {"another page changed under mutex_cache", 3, -1, false, true, false},
      {"its page changed by a sharer of its tree's stripe", 3, 3, true, false, false, true},
      {"its page changed by a sharer of a tree's stripe, stamped outside every stripe", -1, 5, true, false, false,
       true},
      {"another page changed by a sharer of its tree's stripe", 3, 3, false, true, false, true, false, true},
      {"a pointer block's page, another changed by a sharer of its tree's stripe", 3, 3, false, true, false, true,
       true, true},
      {"a pointer block's page changed under its tree's stripe", 3, 3, true, false, false, false, true},
      {"every page changed by an owner that ended", 3, -1, false, false, true},
      {"every page changed by an owner that ended, stamped outside every stripe", -1, -1, false, false, true},
  };
  BlockRef refs[] = {block_ref(12), block_ref(13)};
  db_buf_ref_fetch(refs[0]);
  db_buf_ref_fetch(refs[1]);
  const int32_t pages[] = {db_buf_lookup(refs[0]), db_buf_lookup(refs[1])};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    db_block_set_type(refs[0].page, c.pointer ? blk_pointer : blk_data);
    db_buf_set_shard(c.stamp_shard);
    BufStamp stamp = db_buf_stamp(refs[0].page);
    ASSERT_NE(stamp.attachment, 0u);
    db_buf_set_shard(c.change_shard);
    db_buf_set_shared(c.shared);
    if (c.every_page)
      db_buf_count_change_all(pool());
    else
      db_buf_count_change(pool(), pages[c.same_page ? 0 : 1]);
    db_buf_set_shared(false);
    db_buf_set_shard(c.stamp_shard);
    EXPECT_EQ(db_buf_stamp_unchanged(stamp, pool()), c.unchanged);
    EXPECT_EQ(db_buf_stamp_holds(stamp), c.holds);
    EXPECT_EQ(db_buf_stamp_renew(stamp), c.holds);
  }
  db_buf_set_shard(-1);
  db_buf_unpin(2, refs);
}

// A path's stamps checked together: while the first one's counts stand, the pointer
// blocks' hold and the data block's stands on its page's own count, so a sharer's change
// of the path's data block (or of a one-page path's root, a data block) ends the path,
// and a sharer's change elsewhere leaves it; once the counts moved, each stamp is checked
// and renewed on its own.
TEST_F(BufferPoolTest, APathsStampsHoldTogetherWhileTheirPagesStand) {
  make(StorageOptions{});
  struct Case {
    const char* what;
    int32_t depth;    // the path: pages 0 .. depth-1, the last a data block
    int32_t changed;  // the page changed (3: outside the path; -1: none)
    bool shared;      // the changer holds the stripe shared
    bool holds;
  };
  const Case cases[] = {
      {"nothing changed", 3, -1, false, true},
      {"its data block changed by a sharer", 3, 2, true, false},
      {"another data block changed by a sharer", 3, 3, true, true},
      {"its data block changed under the stripe alone", 3, 2, false, false},
      {"a pointer block of it changed under the stripe alone", 3, 1, false, false},
      {"another page changed under the stripe alone", 3, 3, false, true},
      {"a one-page path's data block changed by a sharer", 1, 0, true, false},
      {"another data block changed by a sharer, a one-page path", 1, 3, true, true},
  };
  BlockRef refs[] = {block_ref(12), block_ref(13), block_ref(14), block_ref(15)};
  for (BlockRef& ref : refs) db_buf_ref_fetch(ref);
  db_buf_set_shard(3);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    BufStamp stamps[3];
    for (int32_t i = 0; i < c.depth; ++i) {
      db_block_set_type(refs[i].page, i == c.depth - 1 ? blk_data : blk_pointer);
      stamps[i] = db_buf_stamp(refs[i].page);
      ASSERT_NE(stamps[i].attachment, 0u);
    }
    if (c.changed >= 0) {
      db_buf_set_shared(c.shared);
      db_buf_count_change(pool(), db_buf_lookup(refs[c.changed]));
      db_buf_set_shared(false);
    }
    EXPECT_EQ(db_buf_stamps_renew(stamps, c.depth), c.holds);
    // Renewed, the path's stamps stand on the counts now.
    if (c.holds) {
      EXPECT_TRUE(db_buf_stamp_unchanged(stamps[c.depth - 1], pool()));
    }
  }
  db_buf_set_shard(-1);
  db_buf_unpin(4, refs);
}

// A sharer's changes of a page move the shard's count once every
// kSharedChangesPerShardCount of the page's changes (a stamp that may be a data block's
// holds only while its counts moved by fewer than 2^32 divided by that, so that a page's
// count come round to where it was never passes for unchanged); a pointer block's stamp
// still holds then, renewed on its page's own count.
TEST_F(BufferPoolTest, ASharersChangesOfAPageMoveItsShardOnceInAWhile) {
  make(StorageOptions{});
  BlockRef refs[] = {block_ref(12), block_ref(13)};
  db_buf_ref_fetch(refs[0]);
  db_buf_ref_fetch(refs[1]);
  db_block_set_type(refs[0].page, blk_pointer);
  db_block_set_type(refs[1].page, blk_data);
  const int32_t changed = db_buf_lookup(refs[1]);
  db_buf_set_shard(3);
  const BufStamp pointer = db_buf_stamp(refs[0].page);
  db_buf_set_shared(true);
  uint32_t moved_after = 0;
  for (uint32_t n = 1; n <= 2 * kSharedChangesPerShardCount && moved_after == 0; ++n) {
    db_buf_count_change(pool(), changed);
    if (!db_buf_stamp_unchanged(pointer, pool())) moved_after = n;
  }
  db_buf_set_shared(false);
  EXPECT_GT(moved_after, 0u);
  EXPECT_LE(moved_after, kSharedChangesPerShardCount);
  EXPECT_TRUE(db_buf_stamp_holds(pointer));
  db_buf_set_shard(-1);
  db_buf_unpin(2, refs);
}

}  // namespace
}  // namespace kovra::test
