/*
 * Tests the database checker itself: the fault tables start from a database shown to be sound,
 * break one rule per case and compare the report of db_check or db_check_pool with the fault
 * expected. The first tests hand db_check a list of reached blocks, so the maps can be tested
 * without any trees. The later ones build two small trees by hand and let the check walk the
 * directory, the trees and the long values itself. Cases of a table share nothing, because the
 * loop makes a new database before it builds, checks, spoils and checks again.
 */
#include "tests/support/db_check.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "engine/storage/files/db_alloc.h"
#include "engine/storage/btree/db_gds.h"
#include "tests/storage/gbl_tree_builder.h"
#include "tests/storage/storage_fixture.h"

namespace kovra::test {
namespace {

using DbCheckTest = StorageTest;

// Takes blocks through the engine's own allocator and returns their numbers in the order given
// out. In a new database blocks 0, 1 and 2 hold the two maps and the directory, so a count of 3
// yields 3, 4 and 5, the numbers the cases below are written around.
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
  // The reached list stands in for a walk of the trees, and db_check compares it with the maps.
  // Where the list itself is the wrong part, spoil does nothing.
  struct Case {
    const char* what;
    std::vector<uint64_t> reached;
    std::function<void()> spoil;
    CheckFault fault;
    uint64_t where;
  };
  // Overwrites only the first byte of the block's map entry, its type. The entry's index is the
  // block's place within its MB, so block 9 is entry 9 of the map in block 0.
  const auto entry_type = [](uint64_t block, uint8_t type) {
    change(db_mb_map_of(block), [=](uint8_t* map) { db_map_entry(map, block % kBlocksPerMb)[0] = type; });
  };
  // Blocks 0 and 2 count as used twice because the check already counts the maps and the directory
  // as used. Block 6 was not handed out by allocate, and 300 lies past the 128 blocks of a new
  // database. A full bit is named by the first block of its MB, so byte 5 of the GB map gives 5 *
  // 128 = 640.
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
    // Without a new database the damage of the previous case would still be there and add a second
    // problem.
    make(StorageOptions{});
    // The rows name blocks by number, so they hold only if the allocator gives out exactly these
    // three.
    ASSERT_EQ(allocate(3), (std::vector<uint64_t>{3, 4, 5}));
    ASSERT_TRUE(sound(db_check(0, {3, 4, 5})));
    c.spoil();
    const CheckReport report = db_check(0, c.reached);
    // Stops on a wrong count, since the next lines read the first problem, which an empty report
    // does not have.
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
  // There is no block number here: one broken rule may show up as several problems, so a case
  // fixes only the kind of fault that each of them must have.
  struct Case {
    const char* what;
    std::function<void(BufferPool&)> spoil;
    CheckFault fault;
  };
  // Each spoil changes one field, so that two records that should agree no longer do. Moving
  // free_head on leaves the old head page on no list. The number 4 + 4096 renames a page that
  // stays in the chain where it was hashed as block 3. p.count is one past the last page index.
  const Case cases[] = {
      {"a pin left", [](BufferPool& p) { p.descriptors[page_of(3)].pins = 1; }, check_pool_pins},
      {"changed pages miscounted", [](BufferPool& p) { ++buf_changed_pages(p); }, check_pool_dirty},
      {"queued page missing from the dirty list", [](BufferPool& p) { buf_dirty_count(p) = 0; }, check_pool_dirty},
      {"a page on no list", [](BufferPool& p) { p.hash->free_head = p.descriptors[p.hash->free_head].next; },
       check_pool_links},
      {"a hashed page in the wrong chain", [](BufferPool& p) { p.descriptors[page_of(3)].block = 4 + 4096; },
       check_pool_links},
      {"hashed pages miscounted", [](BufferPool& p) { --buf_hashed_count(p); }, check_pool_links},
      {"a free page marked used", [](BufferPool& p) { p.descriptors[p.hash->free_head].used = 1; },
       check_pool_links},
      {"a hashed page with a free page's mark", [](BufferPool& p) { p.descriptors[page_of(4)].used = -1; },
       check_pool_links},
      {"the clock hand outside the pool", [](BufferPool& p) { buf_clock_hand(p) = p.count; }, check_pool_links},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    make(StorageOptions{});
    // Block 3 is released as changed so that there is a dirty page; with none, setting the dirty
    // count to 0 would break nothing. Blocks 3 and 4 must be in the pool for page_of in the rows
    // above.
    touch(3, release_changed);
    touch(4);
    touch(5);
    ASSERT_TRUE(sound(db_check_pool()));
    c.spoil(pool());
    const CheckReport report = db_check_pool();
    // Needed before the loop, which would pass without comparing anything if the report were
    // empty.
    ASSERT_FALSE(report.sound());
    for (const CheckProblem& problem : report.problems) EXPECT_EQ(problem.fault, c.fault) << report.text();
  }
}

// ---- the directory and the trees -------------------------------------------------------

// ^A: 40 nodes, some of two subscripts, in 6 data blocks under two pointer blocks and the
// root, with long values of 2049 bytes (data block 1), 8169 and 32767 bytes (data block
// 2); ^B: 3 nodes in its root data block.
struct CheckTrees {
  HandTree a;
  HandTree b;
  // The nodes written to ^A's data blocks, under the same index as a.leaves, so that a case can
  // alter a copy and write the block anew.
  std::vector<HandLeaf> a_leaves;
};

// The 30 numbers, plus an x subscript under the 10 divisible by 3, make 40 keys, generated in the
// order the tree needs. At 7 nodes a block that gives five full blocks and one of 5 nodes; at 3
// children a pointer block, two pointer blocks and the root above them.
CheckTrees build_check_trees() {
  std::vector<TestKey> keys;
  for (int i = 0; i < 30; ++i) {
    keys.push_back(key_of({"i:" + std::to_string(i)}));
    if (i % 3 == 0) keys.push_back(key_of({"i:" + std::to_string(i), "x"}));
  }
  CheckTrees t;
  t.a_leaves = leaves_of(keys, 7);
  // One byte more than 2048, the length at which a chain already counts as a fault, so this value
  // takes a single piece. The next two take 2 and 5 pieces, which makes the 8 long-value blocks
  // counted in the sound database.
  t.a_leaves[1].nodes[1].value = std::string(2049, 'a');
  t.a_leaves[2].nodes[2].value = std::string(8169, 'b');
  t.a_leaves[2].nodes[3].value = std::string(32767, 'c');
  t.a = build_tree("A", t.a_leaves, 3);
  t.b = build_tree("B", leaves_of({key_of({"a"}), key_of({"a", "b"}), key_of({"b"})}, 10));
  return t;
}

// The blocks of the long value in entry `index` of a data block.
std::vector<uint64_t> long_chain(uint64_t leaf, size_t index) {
  // The cursor and the entry it yields refer to this copy, so it has to outlive them.
  const std::vector<uint8_t> page = pool_copy(leaf);
  TreeCursor c;
  bool more = tree_cursor_first(c, page.data());
  for (size_t i = 0; more && i < index; ++i) more = tree_cursor_next(c);
  std::vector<uint64_t> chain;
  // An index past the last entry, or a short value, gives an empty chain. The at() calls in the
  // cases then throw instead of damaging some other block.
  if (!more || !tree_is_long_ref(c.entry.value)) return chain;
  // The longest chain built here has 5 pieces; the bound of 8 ends the loop even if the next links
  // formed a ring.
  for (uint64_t b = tree_long_first(c.entry.value); b != 0 && chain.size() < 8;
       b = tree_field<uint64_t>(pool_copy(b).data(), kLongNextOffset))
    chain.push_back(b);
  return chain;
}

// Rewrites a data block of ^A with other nodes (short values only).
void rewrite_leaf(uint64_t block, const std::vector<HandNode>& nodes) {
  // Holds one stored value per node, in step with the nodes. An empty node list is allowed and
  // gives a block without entries, which one of the cases uses.
  std::vector<std::vector<uint8_t>> values;
  for (const HandNode& n : nodes) values.push_back(hand::stored_value(n.value, 0));
  change(block, [&](uint8_t* page) { hand::fill_data(page, "A", nodes, values); });
}

// Does not look at the directory's count, so it also reaches unused entries. With ^A and ^B
// present, entry 2 is the first of those.
uint8_t* directory_entry(uint8_t* page, int i) { return page + kDirEntriesOffset + kDirEntrySize * size_t(i); }

// Changes the map only; the page keeps its own type byte, so the two disagree.
void set_map_type(uint64_t block, uint8_t type) {
  change(db_mb_map_of(block), [=](uint8_t* map) { db_map_entry(map, block % kBlocksPerMb)[0] = type; });
}

class DbCheckTreeTest : public GblTreeTest {};

TEST_F(DbCheckTreeTest, ASoundDatabaseReportsItsGlobals) {
  const CheckTrees t = build_check_trees();
  ASSERT_EQ(t.a.above.size(), 2u);
  ASSERT_EQ(long_chain(t.a.leaves[2], 3).size(), 5u);
  // Brings the number of changed pages to 0, so that a page changed by the check would show in
  // that count below.
  flush_dirty_pages();
  const CheckReport report = db_check(0);
  EXPECT_TRUE(report.sound()) << report.text();
  ASSERT_EQ(report.globals.size(), 2u);
  EXPECT_EQ(report.globals[0].name, "A");
  EXPECT_EQ(report.globals[0].root, t.a.root);
  EXPECT_EQ(report.globals[0].nodes, 40u);
  // Depth counts the blocks on the longest path: root, pointer block and data block here, and 1
  // for ^B, whose root holds the nodes itself.
  EXPECT_EQ(report.globals[0].depth, 3);
  EXPECT_EQ(report.globals[1].name, "B");
  EXPECT_EQ(report.globals[1].nodes, 3u);
  EXPECT_EQ(report.globals[1].depth, 1);
  // Maps, GB map, directory, ^A's 9 tree blocks and 8 long-value blocks, ^B's root.
  EXPECT_EQ(report.in_use, 3u + 9 + 8 + 1);
  EXPECT_EQ(buf_changed_pages(pool()), 0) << "the check changes nothing";
  EXPECT_TRUE(sound(db_check_pool()));

  // Leaves at every depth down to the limit.
  build_caterpillar("C", kGblTreeMaxDepth - 1);
  const CheckReport lopsided = db_check(0);
  EXPECT_TRUE(lopsided.sound()) << lopsided.text();
  ASSERT_EQ(lopsided.globals.size(), 3u);
  // Given kGblTreeMaxDepth - 1, the builder makes a tree with one node more than its argument,
  // whose deepest leaf just meets the limit. The damage table passes one more and expects a depth
  // fault.
  EXPECT_EQ(lopsided.globals[2].nodes, uint64_t(kGblTreeMaxDepth));
  EXPECT_EQ(lopsided.globals[2].depth, kGblTreeMaxDepth);
}

// Each case damages the sound database of build_check_trees in one way. The check names
// that fault first, at that block, and nothing but it and the faults listed as its
// consequences; the process's error state stays as it was.
TEST_F(DbCheckTreeTest, ReportsEachDamageOfTheDirectoryAndTheTrees) {
  // Block numbers are known only once the trees are built, so spoil returns the one to expect.
  // Consequences are allowed in the report but not required.
  struct Case {
    const char* what;
    std::function<uint64_t(const CheckTrees&)> spoil;  // returns the block to be named
    CheckFault fault;
    std::vector<CheckFault> consequences;
  };
  const Case cases[] = {
      {"keys swapped in a data block",
       [](const CheckTrees& t) {
         // The block starts with i:0, i:0 with x, i:1 and i:2, so the swap puts i:2 ahead of i:1.
         std::vector<HandNode> nodes = t.a_leaves[0].nodes;
         std::swap(nodes[2], nodes[3]);
         rewrite_leaf(t.a.leaves[0], nodes);
         return t.a.leaves[0];
       },
       check_tree_order,
       {}},
      {"a key below the separator of its block",
       [](const CheckTrees& t) {
         std::vector<HandNode> nodes = t.a_leaves[3].nodes;
         // This block began with i:15 with x. The new key is still the smallest in it, so the
         // order inside the block holds and only the separator in the pointer block above is
         // violated.
         nodes[0].key = key_of({"i:0", "z"});
         rewrite_leaf(t.a.leaves[3], nodes);
         return t.a.leaves[3];
       },
       check_tree_order,
       {}},
      {"a tag that is not the hash of its key",
       [](const CheckTrees& t) {
         change(t.a.leaves[4], [](uint8_t* page) {
           // Flipping one bit gives a different tag whatever the key's hash was; the key itself
           // stays as it is.
           tree_set_field<uint16_t>(page, kTreeHeaderSize + 2, tree_field<uint16_t>(page, kTreeHeaderSize + 2) ^ 1);
         });
         return t.a.leaves[4];
       },
       check_tree_tag,
       {}},
      {"a data block whose map entry says pointer",
       [](const CheckTrees& t) {
         set_map_type(t.a.leaves[3], blk_pointer);
         return t.a.leaves[3];
       },
       check_map_type,
       {}},
      {"a root pointer block whose map entry says data",
       [](const CheckTrees& t) {
         set_map_type(t.a.root, blk_data);
         return t.a.root;
       },
       check_map_type,
       {}},
      {"a tree block free in its map",
       [](const CheckTrees& t) {
         // A free entry is reported as check_reached_free, not as a wrong type like the two cases
         // before.
         set_map_type(t.a.leaves[5], blk_free);
         return t.a.leaves[5];
       },
       check_reached_free,
       {}},
      {"a block in use that no tree reaches",
       [](const CheckTrees&) {
         // The block is marked in use by the allocator but linked into no tree.
         const CacheSection section(1);
         BlockRef ref{0, 0, nullptr};
         db_alloc_block(ref, blk_data);
         return ref.block;
       },
       check_unreachable,
       {}},
      {"a header naming another global",
       [](const CheckTrees& t) {
         change(t.a.leaves[4], [](uint8_t* page) { page[9] = 'Q'; });
         return t.a.leaves[4];
       },
       check_tree_block,
       {}},
      {"a block of another type in the tree",
       [](const CheckTrees& t) {
         // The reverse of the map cases: here the map entry still says data and the page itself is
         // wrong, which is a different fault.
         change(t.a.leaves[4], [](uint8_t* page) { db_block_set_type(page, blk_long_value); });
         return t.a.leaves[4];
       },
       check_tree_block,
       {}},
      {"entries that do not fit the used bytes",
       [](const CheckTrees& t) {
         // The used length now ends one byte inside the last entry.
         change(t.a.leaves[0], [](uint8_t* page) { tree_set_used(page, tree_used(page) - 1); });
         return t.a.leaves[0];
       },
       check_tree_block,
       {}},
      {"an empty data block below the root",
       [](const CheckTrees& t) {
         rewrite_leaf(t.a.leaves[5], {});
         return t.a.leaves[5];
       },
       check_tree_block,
       {}},
      {"a path deeper than the limit",
       [](const CheckTrees&) { return build_caterpillar("C", kGblTreeMaxDepth).leaves.end()[-2]; },
       check_tree_depth,
       {}},
      {"directory names out of order",
       [](const CheckTrees&) {
         // Whole entries trade places, roots included, so both trees are still reached and the
         // order of the names is the only fault.
         change(kDirectoryFirstBlock, [](uint8_t* page) {
           uint8_t first[kDirEntrySize];
           std::memcpy(first, directory_entry(page, 0), kDirEntrySize);
           std::memcpy(directory_entry(page, 0), directory_entry(page, 1), kDirEntrySize);
           std::memcpy(directory_entry(page, 1), first, kDirEntrySize);
         });
         return kDirectoryFirstBlock;
       },
       check_directory,
       {}},
      {"a directory entry with root 0",
       [](const CheckTrees&) {
         // Without its root ^B cannot be walked, so its block is in use but unreached, hence the
         // consequence.
         change(kDirectoryFirstBlock,
                [](uint8_t* page) { tree_set_field<uint64_t>(directory_entry(page, 1), kDirEntryRootOffset, 0); });
         return kDirectoryFirstBlock;
       },
       check_directory,
       {check_unreachable}},
      {"a directory count over 140",
       [](const CheckTrees&) {
         change(kDirectoryFirstBlock, [](uint8_t* page) { tree_set_field<uint16_t>(page, kDirCountOffset, 141); });
         return kDirectoryFirstBlock;
       },
       check_directory,
       {check_unreachable}},
      {"bytes left past the directory count",
       [](const CheckTrees&) {
         // Two entries are in use, so entry 2 lies past the count, where the check expects zero
         // bytes.
         change(kDirectoryFirstBlock, [](uint8_t* page) { directory_entry(page, 2)[5] = 1; });
         return kDirectoryFirstBlock;
       },
       check_directory,
       {}},
      {"a second directory block that does not link back",
       [](const CheckTrees&) {
         // ^B's entry moves to a new block after block 2, whose previous link is wrong.
         uint8_t moved[kDirEntrySize];
         // Made first because block 2 needs its number as next link. The previous link should be
         // 2; 7 is the one thing wrong in this case.
         const uint64_t second = hand::new_block(blk_directory, 0, [&](uint8_t* page) {
           db_block_set_type(page, blk_directory);
           tree_set_field<uint64_t>(page, kDirPrevOffset, 7);
           tree_set_field<uint16_t>(page, kDirCountOffset, 1);
         });
         change(kDirectoryFirstBlock, [&](uint8_t* page) {
           std::memcpy(moved, directory_entry(page, 1), kDirEntrySize);
           // The old slot must be cleared as the count drops to 1, or the leftover bytes would be
           // a directory fault of their own in block 2.
           std::memset(directory_entry(page, 1), 0, kDirEntrySize);
           tree_set_field<uint16_t>(page, kDirCountOffset, 1);
           tree_set_field<uint64_t>(page, kDirNextOffset, second);
         });
         change(second, [&](uint8_t* page) { std::memcpy(directory_entry(page, 0), moved, kDirEntrySize); });
         return second;
       },
       check_directory,
       {}},
      {"a long value's piece that does not link back",
       [](const CheckTrees& t) {
         // Entry 2 holds 8169 bytes in two pieces; the second one should link back to the first.
         const uint64_t piece = long_chain(t.a.leaves[2], 2).at(1);
         change(piece, [](uint8_t* page) { tree_set_field<uint64_t>(page, kLongPrevOffset, 0); });
         return piece;
       },
       check_long_value,
       {}},
      {"a short piece before the last",
       [](const CheckTrees& t) {
         // Of the same two pieces this is the first, and only the last piece of a chain may be
         // partly filled.
         const uint64_t piece = long_chain(t.a.leaves[2], 2).at(0);
         change(piece, [](uint8_t* page) { tree_set_field<uint16_t>(page, kLongLengthOffset, 8000); });
         return piece;
       },
       check_long_value,
       {}},
      {"a chain holding no more than 2048 bytes",
       [](const CheckTrees& t) {
         const uint64_t piece = long_chain(t.a.leaves[1], 1).at(0);
         change(piece, [](uint8_t* page) { tree_set_field<uint16_t>(page, kLongLengthOffset, 2048); });
         return piece;
       },
       check_long_value,
       {}},
      {"a piece block of another type",
       [](const CheckTrees& t) {
         // The last of the five pieces of the 32767-byte value, so the check has to follow the
         // chain to its end.
         const uint64_t piece = long_chain(t.a.leaves[2], 3).at(4);
         change(piece, [](uint8_t* page) { db_block_set_type(page, blk_data); });
         return piece;
       },
       check_long_value,
       {}},
      {"a pointer to a map block",
       [](const CheckTrees& t) {
         // The second of the two lower pointer blocks loses its first child, the fourth data
         // block, and points to map block 0 instead. That block is already counted as used, and
         // the lost child becomes unreachable.
         change(t.a.above[0][1], [](uint8_t* page) { tree_set_field<uint64_t>(page, kTreeHeaderSize, 0); });
         return uint64_t(0);
       },
       check_used_twice,
       {check_unreachable}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Run by hand for each row, since gtest calls it only once per test and the damage must not
    // carry over.
    GblTreeTest::SetUp();
    const CheckTrees trees = build_check_trees();
    ASSERT_TRUE(sound(db_check(0)));
    const uint64_t where = c.spoil(trees);
    flush_dirty_pages();
    const ErrorState before = rt_error_state();
    const CheckReport report = db_check(0);
    ASSERT_FALSE(report.sound());
    // The order matters here: the damage itself has to come first in the report, ahead of its
    // consequences.
    EXPECT_EQ(report.problems[0].fault, c.fault) << report.text();
    EXPECT_EQ(report.problems[0].where, where) << report.text();
    const bool explained = std::all_of(report.problems.begin(), report.problems.end(), [&](const CheckProblem& p) {
      return p.fault == c.fault || std::count(c.consequences.begin(), c.consequences.end(), p.fault) > 0;
    });
    EXPECT_TRUE(explained) << report.text();
    EXPECT_EQ(rt_error_state().ecode, before.ecode);
    EXPECT_EQ(rt_error_state().count, before.count);
    // A check that meets damage halfway must still leave the pool's pins and lists in order.
    EXPECT_TRUE(sound(db_check_pool()));
  }
}

}  // namespace
}  // namespace kovra::test
