/*
 * Tests how blocks are allocated and freed and how a database grows, comparing the maps in the
 * pool, the files, the counters and db_check after the steps. The numbers rest on one layout: an
 * MB has 128 blocks and starts with its map, a GB has 1024 MBs and keeps its GB map in its second
 * block, and block 2 is the directory. A new database of one MB therefore has 125 free blocks, 3
 * to 127. Growth is answered by a FakeExpandDaemon, which has to exist before an allocation that
 * needs a new MB can finish.
 */
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <numeric>

#include "engine/storage/files/db_alloc.h"
#include "engine/storage/files/db_ed.h"
#include "engine/storage/shared/db_wait_checks.h"
#include "engine/storage/shared/db_stat.h"
#include "platform/file_io.h"
#include "tests/storage/storage_fixture.h"
#include "tests/support/file_faults.h"
#include "tests/support/probe_runner.h"
#include "tests/support/process_state.h"

namespace kovra::test {
namespace {

using AllocationTest = StorageTest;

// The ref goes in with block 0 just to name the database, and comes back with the number of the
// block taken. Its page stays null: the block is marked in its map, but no page is handed out for
// it.
uint64_t alloc(int32_t database = 0) {
  const CacheSection section(4);
  BlockRef ref = block_ref(0, database);
  db_alloc_block(ref, blk_data);
  EXPECT_EQ(ref.page, nullptr);
  return ref.block;
}

void free_block(uint64_t block, int32_t database = 0) {
  const CacheSection section(4);
  db_free_block(block_ref(block, database));
}

// Allocates `count` blocks and returns them; every one is expected to succeed.
std::vector<uint64_t> alloc_many(int count, int32_t database = 0) {
  std::vector<uint64_t> blocks;
  for (int i = 0; i < count; ++i) blocks.push_back(alloc(database));
  return blocks;
}

// The byte is 1 when the MB is full and 0 when it has room. m counts within the GB of that map, so
// MB 1025 of the database is m = 1 in map 131073.
uint8_t full_byte(uint64_t gb_map, uint64_t m) { return *db_gb_map_byte(pool_copy(gb_map).data(), m); }

// Byte 0 of a map entry is the block's type; byte 1 holds the backup mark. Block 131201 is entry
// 131201 % 128 = 1 of map 131200.
uint8_t map_type(uint64_t block) {
  return db_map_entry(pool_copy(db_mb_map_of(block)).data(), block % kBlocksPerMb)[0];
}

uint64_t file_size(const std::string& path) {
  int error = 0;
  const ScopedFile file(platform_file_open(path, FileAccess::read_only, error));
  uint64_t size = 0;
  EXPECT_TRUE(platform_file_size(file.fd(), size, error)) << path;
  return size;
}

int32_t stat_count(StatCounter counter) { return stat_block_open()->accumulators[counter]; }

// The end is not included: range(3, 128) gives the 125 blocks 3 to 127. first must not be above
// end, since the difference is unsigned.
std::vector<uint64_t> range(uint64_t first, uint64_t end) {
  std::vector<uint64_t> blocks(end - first);
  std::iota(blocks.begin(), blocks.end(), first);
  return blocks;
}

std::vector<uint64_t> operator+(std::vector<uint64_t> a, const std::vector<uint64_t>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

TEST_F(AllocationTest, NewDatabaseFillsItsFirstMbThenGrowsByOne) {
  FakeExpandDaemon daemon;
  EXPECT_EQ(alloc(), 3u) << "0, 1 and 2 are the maps and the directory";
  // With the one above this makes 125, the whole room of the first MB.
  const std::vector<uint64_t> rest = alloc_many(124);
  EXPECT_EQ(rest, range(4, 128));
  EXPECT_EQ(full_byte(1, 0), 1) << "the MB is full";
  EXPECT_EQ(daemon.answered(), 0) << "no growth while the MB had room";

  EXPECT_EQ(alloc(), 129u) << "128 is the new MB's map";
  EXPECT_EQ(daemon.grown(), 1);
  EXPECT_EQ(full_byte(1, 1), 0);
  EXPECT_EQ(file_size(storage_extent_path("USER", 0)), 2 * kMbBytes);
  EXPECT_EQ(db_config_total_size(db_config_entry(0)), 2 * kMbBytes);
  EXPECT_EQ(stat_count(stat_blocks_allocated), 126);
  EXPECT_EQ(stat_count(stat_datafile_expand_mb), 1);
  const CheckReport report = db_check(0, range(3, 128) + std::vector<uint64_t>{129});
  EXPECT_TRUE(report.sound()) << report.text();
  // Two MBs of 128 blocks. In use are the 126 allocated ones, the maps 0 and 128, the GB map 1 and
  // the directory 2, which makes 130.
  EXPECT_EQ(report.blocks, 256u);
  EXPECT_EQ(report.in_use, 130u);

  // On disk after a flush: the types, the backup marks, valid checksums.
  flush_dirty_pages();
  std::vector<uint8_t> map(kBlockSize);
  int error = 0;
  const ScopedFile file(platform_file_open(storage_extent_path("USER", 0), FileAccess::read_only, error));
  for (const uint64_t block : {uint64_t(0), uint64_t(128)}) {
    ASSERT_TRUE(platform_file_read_at(file.fd(), block * kBlockSize, map.data(), kBlockSize, error));
    EXPECT_EQ(db_block_stored_crc(map.data()), db_block_crc_of(map.data())) << block;
    EXPECT_EQ(db_map_entry(map.data(), 0)[1], kBackupMark) << block;
    // Looks at the first block allocated in each MB: entry 3 of map 0 is block 3, entry 1 of map
    // 128 is block 129.
    EXPECT_EQ(db_map_entry(map.data(), block == 0 ? 3 : 1)[0], blk_data) << block;
  }
  // The buffer still holds map 128 from the last round of the loop, so entry 2 is block 130.
  EXPECT_EQ(db_map_entry(map.data(), 2)[0], blk_free) << "block 130 is still free";
}

TEST_F(AllocationTest, FreeingABlockOfAFullMbClearsItsBitAndTheBlockIsTakenNext) {
  FakeExpandDaemon daemon;
  alloc_many(125);
  ASSERT_EQ(full_byte(1, 0), 1);
  free_block(50);
  // The byte has to be cleared with the free, or the search would pass over this MB and ask for
  // growth.
  EXPECT_EQ(full_byte(1, 0), 0);
  EXPECT_EQ(map_type(50), blk_free);
  // db_check gets the exact list of blocks in use, so block 50 must be missing from it while it is
  // free.
  std::vector<uint64_t> in_use = range(3, 128);
  in_use.erase(std::find(in_use.begin(), in_use.end(), 50u));
  EXPECT_TRUE(sound(db_check(0, in_use)));

  EXPECT_EQ(alloc(), 50u);
  EXPECT_EQ(full_byte(1, 0), 1) << "full again";
  EXPECT_EQ(daemon.answered(), 0);
  EXPECT_EQ(stat_count(stat_blocks_freed), 1);
  EXPECT_TRUE(sound(db_check(0, range(3, 128))));
}

// The block the next allocation will take, as the map of this thread's last one shows
// it: the next free entry of that MB, a freed block before it included; 0 when that MB is
// full or the database is another.
TEST_F(AllocationTest, TheNextBlockSeenIsTheOneTheNextAllocationTakes) {
  FakeExpandDaemon daemon;
  alloc_many(4);  // 3 to 6
  EXPECT_EQ(db_alloc_next_block_seen(0), 7u);
  EXPECT_EQ(alloc(), 7u);
  EXPECT_EQ(db_alloc_next_block_seen(1), 0u) << "another database";
  free_block(5);
  // Freeing 5 moves the answer back from 8, because the lowest free entry of the MB is taken
  // first.
  EXPECT_EQ(db_alloc_next_block_seen(0), 5u);
  EXPECT_EQ(alloc(), 5u);
  EXPECT_EQ(db_alloc_next_block_seen(0), 8u);
  alloc_many(120);  // 8 to 127: the first MB full
  EXPECT_EQ(db_alloc_next_block_seen(0), 0u);
  EXPECT_EQ(alloc(), 129u);
  EXPECT_EQ(db_alloc_next_block_seen(0), 130u);
}

TEST_F(AllocationTest, FreeRefusesWhatIsNotAnAllocatedBlock) {
  FakeExpandDaemon daemon;
  alloc_many(4);  // 3 to 6
  free_block(5);
  const struct {
    const char* what;
    uint64_t block;
  } cases[] = {
      {"MB map", 0},        {"GB map", 1},           {"directory block", 2},           {"free since creation", 9},
      {"freed already", 5}, {"past the files", 128}, {"far past the files", 1u << 30},
  };
  // Copies of both maps are compared after each refusal, which shows that the call threw before it
  // changed anything.
  const std::vector<uint8_t> map_before = pool_copy(0), gb_before = pool_copy(1);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    try {
      free_block(c.block);
      ADD_FAILURE() << "freed";
    } catch (const mexception& e) {
      EXPECT_EQ(e.kind, ek_database);
      EXPECT_STREQ(e.module, "db_alloc");
    }
    EXPECT_EQ(pool_copy(0), map_before);
    EXPECT_EQ(pool_copy(1), gb_before);
  }
  EXPECT_EQ(stat_count(stat_blocks_freed), 1) << "only the real free counts";
  EXPECT_TRUE(sound(db_check(0, {3, 4, 6})));
  EXPECT_TRUE(sound(db_check_pool()));
}

TEST_F(AllocationTest, AtItsLimitADatabaseGivesDblimitWithoutAskingForGrowth) {
  // One extent with a limit of 1 MB, so 125 blocks are the most this database can give.
  make(StorageOptions{{{"USER", {1}}}});
  FakeExpandDaemon daemon;
  alloc_many(125);
  EXPECT_EQ(error_kind([] { alloc(); }), ek_dblimit);
  EXPECT_EQ(error_kind([] { alloc(); }), ek_dblimit) << "again, nothing changed";
  EXPECT_EQ(daemon.answered(), 0);
  // No request was left either: the limit is found before growth is asked for.
  EXPECT_FALSE(expand_request_pending(0));
  EXPECT_EQ(file_size(storage_extent_path("USER", 0)), kMbBytes);
  EXPECT_TRUE(sound(db_check(0, range(3, 128))));
  EXPECT_TRUE(sound(db_check_pool()));
}

TEST_F(AllocationTest, SeveralBlocksAreAllOrNone) {
  make(StorageOptions{{{"USER", {1}}}});
  FakeExpandDaemon daemon;
  // Leaves two free blocks, 126 and 127, so a call for three takes both and fails on the third.
  alloc_many(123);
  BlockRef refs[3] = {block_ref(0), block_ref(0), block_ref(0)};
  EXPECT_EQ(error_kind([&] {
              const CacheSection section(4);
              db_alloc_blocks(3, refs, blk_pointer);
            }),
            ek_dblimit);
  // The refs are back at 0, so a caller cannot go on with the numbers of blocks that were given
  // back.
  for (const BlockRef& ref : refs) EXPECT_EQ(ref.block, 0u);
  EXPECT_TRUE(sound(db_check(0, range(3, 126))));  // the two taken are free again
  {
    const CacheSection section(4);
    db_alloc_blocks(2, refs, blk_pointer);
  }
  EXPECT_EQ(refs[0].block, 126u);
  EXPECT_EQ(refs[1].block, 127u);
  EXPECT_EQ(map_type(126), blk_pointer);
}

TEST_F(AllocationTest, GrowthFillsTheFirstExtentToItsLimitThenTheNext) {
  make(StorageOptions{{{"USER", {1, 0}}}});
  FakeExpandDaemon daemon;
  alloc_many(125);
  // Block numbers run on across the extents: 128 is at offset 0 of the second file and serves as
  // the map of that MB.
  EXPECT_EQ(alloc(), 129u);
  EXPECT_EQ(file_size(storage_extent_path("USER", 0)), kMbBytes);
  EXPECT_EQ(file_size(storage_extent_path("USER", 1)), kMbBytes) << "the second extent grew";
  int error = 0;
  std::vector<uint8_t> map(kBlockSize);
  const ScopedFile file(platform_file_open(storage_extent_path("USER", 1), FileAccess::read_only, error));
  ASSERT_TRUE(platform_file_read_at(file.fd(), 0, map.data(), kBlockSize, error));
  EXPECT_EQ(db_block_type(map.data()), blk_mb_map) << "block 128 is the first of the second file";
  // Block 129 is allocated by now, but that change is in the pool and no flush has been run, so
  // the file shows the map as growth wrote it.
  EXPECT_EQ(db_map_entry(map.data(), 1)[0], blk_free) << "no GB map and no directory there";
  EXPECT_EQ(db_map_entry(map.data(), 2)[0], blk_free);
  EXPECT_EQ(alloc(), 130u);
  EXPECT_TRUE(sound(db_check(0, range(3, 128) + std::vector<uint64_t>{129, 130})));
}

// A database of one GB whose MBs 1 to 1023 are full: a sparse file with their maps.
void fill_first_gb_but_one_mb() {
  // Works on the file directly and goes round the pool, so the tests call it before their first
  // allocation.
  int error = 0;
  const ScopedFile file(platform_file_open(storage_extent_path("USER", 0), FileAccess::read_write, error));
  ASSERT_TRUE(platform_file_resize(file.fd(), kGbBytes, error));
  std::vector<uint8_t> block(kBlockSize, 0);
  db_block_set_type(block.data(), blk_mb_map);
  // One image serves for the 1023 maps: entry 0 is the map itself and the other 127 are data
  // blocks.
  for (size_t j = 0; j < kBlocksPerMb; ++j) db_map_entry(block.data(), j)[0] = j == 0 ? blk_mb_map : blk_data;
  // The CRC comes after the last change to the block, since it covers the contents.
  db_block_crc(block.data());
  for (uint64_t m = 1; m < kMbsPerGb; ++m)
    ASSERT_TRUE(platform_file_write_at(file.fd(), m * kMbBytes, block.data(), kBlockSize, error));
  ASSERT_TRUE(platform_file_read_at(file.fd(), kBlockSize, block.data(), kBlockSize, error));
  // Starts at 1, because MB 0 still has its 125 free blocks.
  for (uint64_t m = 1; m < kMbsPerGb; ++m) *db_gb_map_byte(block.data(), m) = 1;
  db_block_crc(block.data());
  ASSERT_TRUE(platform_file_write_at(file.fd(), kBlockSize, block.data(), kBlockSize, error));
  // The configured size must follow the file, or the engine would go on taking the extent for its
  // old size.
  db_config_set_extent_size(db_config_extents(db_config_entry(0))[0], kGbBytes);
}

TEST_F(AllocationTest, SecondGbHasItsOwnMapAtBlock131073) {
  fill_first_gb_but_one_mb();
  FakeExpandDaemon daemon;
  std::vector<uint64_t> reached = alloc_many(125);
  // The blocks marked in the file belong on the list for db_check as well: 127 for each MB, the
  // map left out.
  for (uint64_t m = 1; m < kMbsPerGb; ++m) reached = reached + range(m * 128 + 1, m * 128 + 128);

  // GB 1 starts at 1024 * 128 = 131072 with the map of its first MB, followed by the GB map at
  // 131073. It has no directory, so the first free block is 131074.
  EXPECT_EQ(alloc(), 131074u) << "past the map and the GB map of GB 1";
  EXPECT_EQ(daemon.grown(), 1);
  const std::vector<uint8_t> gb1 = pool_copy(131073);
  EXPECT_EQ(db_block_type(gb1.data()), blk_gb_map);
  EXPECT_EQ(map_type(131073), blk_gb_map);
  // That MB has 126 blocks to give, 131074 to 131199, so one and 125 more fill it.
  reached = reached + std::vector<uint64_t>{131074} + alloc_many(125);
  EXPECT_EQ(full_byte(131073, 0), 1);
  EXPECT_EQ(alloc(), 131201u) << "MB 1 of GB 1, after growth";
  // 131200 is the map of the next MB, which leaves 127 blocks, 131201 to 131327.
  reached = reached + std::vector<uint64_t>{131201} + alloc_many(126);
  EXPECT_EQ(reached.back(), 131327u);
  // Reads the raw byte instead of calling full_byte, so the position in the page is tested too.
  EXPECT_EQ(pool_copy(131073)[7], 1) << "byte 7 of block 131073: MB 1 of GB 1 is full";

  free_block(131201);
  EXPECT_EQ(pool_copy(131073)[7], 0);
  EXPECT_EQ(error_kind([] { free_block(131200); }), ek_database) << "131200 is the map of that MB";
  EXPECT_EQ(alloc(), 131201u);
  EXPECT_EQ(pool_copy(131073)[7], 1);
  const CheckReport report = db_check(0, reached);
  EXPECT_TRUE(report.sound()) << report.text();
  EXPECT_EQ(report.blocks, (1024u + 2) * 128);
}

TEST_F(AllocationTest, TheFirstMbWithRoomIsFoundAmongFullOnes) {
  fill_first_gb_but_one_mb();
  FakeExpandDaemon daemon;
  alloc_many(125);
  ASSERT_EQ(full_byte(1, 0), 1);
  // MBs with room at either end of the map's 8-byte words, inside one and at the map's end,
  // freed in no order: each allocation takes the lowest.
  const std::vector<uint64_t> mbs{1, 7, 8, 9, 515, 1023};
  std::vector<uint64_t> freed;
  for (const uint64_t m : {515, 8, 1023, 1, 9, 7}) {
    // Entry 77 is one of the data blocks in these full MBs; for MB 515 it is block 515 * 128 + 77
    // = 65997.
    free_block(m * kBlocksPerMb + 77);
    ASSERT_EQ(full_byte(1, m), 0) << m;
  }
  for (const uint64_t m : mbs) freed.push_back(m * kBlocksPerMb + 77);
  // The expected list is in rising order, unlike the order of the frees, so equality proves that
  // the lowest MB wins.
  EXPECT_EQ(alloc_many(int(mbs.size())), freed);
  for (const uint64_t m : mbs) EXPECT_EQ(full_byte(1, m), 1) << m;
  EXPECT_EQ(daemon.answered(), 0) << "no growth while a MB had room";
}

TEST_F(AllocationTest, FailedGrowthGivesDbextendAndMakesEveryDatabaseReadOnly) {
  struct Case {
    const char* what;
    ExpandAnswer answer;
    // 3 * 8192 lets three blocks' worth of bytes through before the write fails, so the file has
    // to be brought back to its old size.
    int64_t write_fails_after;  // bytes; -1: no write fails
  };
  const Case cases[] = {
      {"the daemon answers failed", ExpandAnswer::fail, -1},
      {"the daemon's write fails", ExpandAnswer::grow, 3 * 8192},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The second database is there to show that the failure of one makes the other read-only too.
    make(StorageOptions{{{"USER"}, {"OTHER"}}});
    alloc_many(125);
    // Made after the 125 allocations, which need no growth, so its count of answers starts with
    // the request under test.
    FakeExpandDaemon daemon(c.answer);
    int kind = 0;
    {
      // Holds the fault just for the allocation: it is gone at the closing brace, before the files
      // are checked.
      std::optional<test::HeldWriteFault> fault;
      if (c.write_fails_after >= 0) fault.emplace(test::FileWriteFault{c.write_fails_after, 5, 0});
      bounded([&] { kind = error_kind([] { alloc(); }); });
    }
    EXPECT_EQ(kind, ek_dbextend);
    EXPECT_EQ(daemon.answered(), 1);
    EXPECT_TRUE(db_config_readonly(*db_config_entry(0)));
    EXPECT_TRUE(db_config_readonly(*db_config_entry(1))) << "every database";
    EXPECT_EQ(file_size(storage_extent_path("USER", 0)), kMbBytes);
    EXPECT_EQ(db_config_total_size(db_config_entry(0)), kMbBytes);
    EXPECT_TRUE(sound(db_check(0, range(3, 128))));
    EXPECT_TRUE(sound(db_check_pool()));
  }
}

TEST_F(AllocationTest, CtrlCWhileWaitingForGrowthGivesInterrupt) {
  alloc_many(125);
  FakeExpandDaemon daemon(ExpandAnswer::hold);
  std::thread ctrl_c([] {
    // The flag is set once the request is pending, so the interrupt meets the allocation in its
    // wait and not before it.
    if (eventually([] { return expand_request_pending(0); })) interrupt_flag() = true;
  });
  int kind = 0;
  bounded([&] { kind = error_kind([] { alloc(); }); });
  ctrl_c.join();
  EXPECT_EQ(kind, ek_interrupt);
  // The exception must not leave the cache mutex held, or the next call would wait for it.
  EXPECT_EQ(mutex_cache_owner(), 0);
  EXPECT_TRUE(sound(db_check_pool()));
  EXPECT_TRUE(sound(db_check(0, range(3, 128))));

  // The request left behind is served; the next allocation finds the MB in place.
  daemon.answer(ExpandAnswer::grow);
  ASSERT_TRUE(eventually([&] { return daemon.grown() == 1; }));
  EXPECT_EQ(alloc(), 129u);
  // Still one answer: the last allocation used the MB that the interrupted one had asked for.
  EXPECT_EQ(daemon.answered(), 1);
}

TEST_F(AllocationTest, WaiterStoppedAcrossTheAnswerStillSeesIt) {
  alloc_many(125);
  FakeExpandDaemon daemon(ExpandAnswer::hold);
  RunningProbe engine;
  // The waiter has to be a process of its own, because SIGSTOP stops a whole process and would
  // stop this test with it.
  start_probe(engine, {"storage-alloc", "0", "1"});
  ASSERT_TRUE(eventually([] { return expand_request_pending(0); }));
  kill(engine.pid, SIGSTOP);
  // A signal takes effect some time after kill returns, so the answer is held back until the
  // process state reads T.
  ASSERT_TRUE(eventually([&] { return process_state(engine.pid) == 'T'; }));

  daemon.answer(ExpandAnswer::grow);
  ASSERT_TRUE(eventually([&] { return daemon.answered() == 1; }));
  platform_sleep_ms(kEventWaitSliceMs + 100);  // past any slice the answer might have lived in
  kill(engine.pid, SIGCONT);
  EXPECT_TRUE(engine.wait_for_line("block=129"));
  EXPECT_TRUE(eventually([] { return mutex_cache_owner() == 0; }));
  EXPECT_TRUE(sound(db_check(0, range(3, 128) + std::vector<uint64_t>{129})));
}

TEST_F(AllocationTest, FullBitClearOverAFullMapIsSetAndTheSearchGoesOn) {
  // Makes map 0 full while the GB map still says that MB 0 has room, so the two disagree.
  change(0, [](uint8_t* map) {
    for (size_t j = 3; j < kBlocksPerMb; ++j) db_map_entry(map, j)[0] = blk_data;
  });
  FakeExpandDaemon daemon;
  uint64_t block = 0;
  // The search goes to MB 0, finds no free entry, sets the full byte, logs it and goes on to
  // growth, which gives block 129.
  bounded([&] { block = alloc(); });
  EXPECT_EQ(block, 129u);
  EXPECT_EQ(full_byte(1, 0), 1);
  EXPECT_TRUE(sound(db_check(0, range(3, 128) + std::vector<uint64_t>{129})));
  EXPECT_NE(read_file(test_installation().home + "kovra.log").find("MB map 0 has no free block"), std::string::npos);
}

TEST_F(AllocationTest, RootDataBlockBecomesAPointerBlock) {
  const uint64_t block = alloc();
  {
    const CacheSection section(1);
    db_alloc_set_pointer_type(block_ref(block));
  }
  EXPECT_EQ(map_type(block), blk_pointer);
  // Refused in turn: the MB map, the GB map, a free block, and a number past the 128 blocks of the
  // file.
  for (const uint64_t refused : {uint64_t(0), uint64_t(1), uint64_t(50), uint64_t(500)}) {
    const CacheSection section(1);
    EXPECT_EQ(error_kind([&] { db_alloc_set_pointer_type(block_ref(refused)); }), ek_database) << refused;
  }
  EXPECT_TRUE(sound(db_check(0, {block})));
}

TEST_F(AllocationTest, DatabaseOutsideTheTableIsANamespaceError) {
  // Database 0 is the only one in the fixture's default setup, so 1 and 7 both lie outside the
  // table.
  const std::function<void()> calls[] = {
      [] { alloc(1); },
      [] { free_block(3, 1); },
      [] { db_ed_request_expand(7); },
      [] { db_check(1); },
  };
  for (const auto& call : calls) {
    // Cleared before each call, so that the 26 checked below comes from this call and not from the
    // one before.
    rt_error_state().mcode = 0;
    EXPECT_EQ(error_kind(call), ek_namespace);
    EXPECT_EQ(rt_error_state().mcode, 26);
  }
}

}  // namespace
}  // namespace kovra::test
