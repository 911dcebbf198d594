#include "engine/storage/db_check.h"

#include <gtest/gtest.h>

#include "engine/storage/db_alloc.h"
#include "tests/storage/storage_fixture.h"

namespace kovra::test {
namespace {

using DbCheckTest = StorageTest;

std::vector<uint64_t> allocate(int count) {
  std::vector<uint64_t> blocks;
  const CacheSection section(4);
  for (int i = 0; i < count; ++i) {
    BlockRef ref = block_ref(0);
    db_alloc_block(ref, blk_data);
    blocks.push_back(ref.block);
  }
  return blocks;
}

// Each case spoils the maps (or the list of reached blocks) in one way; the check must
// name that fault at that block, and nothing else.
TEST_F(DbCheckTest, ReportsEachMapFaultAtItsBlock) {
  struct Case {
    const char* what;
    std::vector<uint64_t> reached;
    std::function<void()> spoil;
    CheckFault fault;
    uint64_t where;
  };
  const auto entry_type = [](uint64_t block, uint8_t type) {
    change(db_mb_map_of(block), [=](uint8_t* map) { db_map_entry(map, block % kBlocksPerMb)[0] = type; });
  };
  const Case cases[] = {
      {"reached twice", {3, 4, 4, 5}, [] {}, check_used_twice, 4},
      {"a map reached", {0, 3, 4, 5}, [] {}, check_used_twice, 0},
      {"the directory reached", {2, 3, 4, 5}, [] {}, check_used_twice, 2},
      {"in use, not reached", {3, 5}, [] {}, check_unreachable, 4},
      {"reached, but free", {3, 4, 5, 6}, [] {}, check_reached_free, 6},
      {"reached outside the files", {3, 4, 5, 300}, [] {}, check_outside_files, 300},
      {"full bit of an MB with room",
       {3, 4, 5},
       [] { change(1, [](uint8_t* gb) { *db_gb_map_byte(gb, 0) = 1; }); },
       check_full_bit,
       0},
      {"full bit of an MB outside the files",
       {3, 4, 5},
       [] { change(1, [](uint8_t* gb) { *db_gb_map_byte(gb, 5) = 1; }); },
       check_full_bit,
       640},
      {"stray bits in a GB map byte",
       {3, 4, 5},
       [] { change(1, [](uint8_t* gb) { *db_gb_map_byte(gb, 0) = 4; }); },
       check_map_damaged,
       1},
      {"MB map block without its type",
       {3, 4, 5},
       [] { change(0, [](uint8_t* map) { db_block_set_type(map, 5); }); },
       check_map_damaged,
       0},
      {"GB map block without its type",
       {3, 4, 5},
       [] { change(1, [](uint8_t* gb) { db_block_set_type(gb, 0); }); },
       check_map_damaged,
       1},
      {"directory entry lost", {3, 4, 5}, [=] { entry_type(2, blk_free); }, check_map_damaged, 2},
      {"a map type in the middle", {3, 4, 5}, [=] { entry_type(9, blk_mb_map); }, check_map_damaged, 9},
      {"an unknown type", {3, 4, 5}, [=] { entry_type(9, 7); }, check_map_damaged, 9},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    make(StorageOptions{});
    ASSERT_EQ(allocate(3), (std::vector<uint64_t>{3, 4, 5}));
    ASSERT_TRUE(sound(db_check(0, {3, 4, 5})));
    c.spoil();
    const CheckReport report = db_check(0, c.reached);
    ASSERT_EQ(report.problems.size(), 1u) << report.text();
    EXPECT_EQ(report.problems[0].fault, c.fault) << report.text();
    EXPECT_EQ(report.problems[0].where, c.where) << report.text();
  }
}

TEST_F(DbCheckTest, CountsTheBlocksOfTheFilesAndThoseInUse) {
  const CheckReport report = db_check(0);
  EXPECT_TRUE(report.sound()) << report.text();
  EXPECT_EQ(report.blocks, 128u);
  EXPECT_EQ(report.in_use, 3u) << "the maps and the directory of a new database";
  EXPECT_TRUE(sound(db_check_pool()));
}

// Each case breaks one rule of the pool's bookkeeping, as a faulty release or a dead
// process would.
TEST_F(DbCheckTest, ReportsEachPoolFault) {
  struct Case {
    const char* what;
    std::function<void(BufferPool&)> spoil;
    CheckFault fault;
  };
  const Case cases[] = {
      {"a pin left", [](BufferPool& p) { p.descriptors[page_of(3)].pins = 1; }, check_pool_pins},
      {"changed pages miscounted", [](BufferPool& p) { ++buf_changed_pages(p); }, check_pool_dirty},
      {"queued page missing from the dirty list", [](BufferPool& p) { buf_dirty_count(p) = 0; }, check_pool_dirty},
      {"a page on no list", [](BufferPool& p) { p.hash->free_head = p.descriptors[p.hash->free_head].next; },
       check_pool_links},
      {"a hashed page in the wrong chain", [](BufferPool& p) { p.descriptors[page_of(3)].block = 4 + 4096; },
       check_pool_links},
      {"the recency ring broken", [](BufferPool& p) { p.descriptors[p.descriptors[buf_mru(p)].older].newer = -1; },
       check_pool_links},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    make(StorageOptions{});
    touch(3, release_changed);
    touch(4);
    touch(5);
    ASSERT_TRUE(sound(db_check_pool()));
    c.spoil(pool());
    const CheckReport report = db_check_pool();
    ASSERT_FALSE(report.sound());
    for (const CheckProblem& problem : report.problems) EXPECT_EQ(problem.fault, c.fault) << report.text();
  }
}

}  // namespace
}  // namespace kovra::test
