/*
 * Sets, increments and queries nodes of global trees, then checks both what reads back and how the
 * blocks are laid out. The larger tests build keys with key_of or sized_key and send them through
 * TreeModel::put, which does the SET and records the node, so that expect_all can read every
 * recorded node back. They then take copies of the tree's pages and compare entries, used bytes
 * and separators with what the split rules call for, and ask db_check whether the result is sound.
 * The split, read and written counters run on from step to step, so a test takes a count first and
 * compares the difference.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <random>

#include "engine/storage/btree/db_gbl_tree.h"
#include "tests/storage/gbl_tree_set_support.h"
#include "tests/support/text.h"

namespace kovra::test {
namespace {

class GblTreeSetTest : public GblTreeTest {
 protected:
  // Values as tagged texts (StorageTest::make makes instances).
  static const Value* make(const std::string& written) { return test::make(written); }
  // Bytes a value takes in its entry.
  static size_t stored_size(const std::string& value) {
    const StringStackMark mark;
    // Measured on the raw value, so a string's two-byte length is included: "s:short" takes 2 + 5
    // = 7 bytes. The entry's header and subscripts are not part of it.
    return tree_value_store_size(rt_var_raw(make(value)));
  }
  // Returns a copy, so a page taken before an operation keeps its old bytes and can be compared
  // with one taken afterwards.
  static std::vector<uint8_t> root_page(uint64_t root) { return pool_copy(root); }
};

TEST_F(GblTreeSetTest, FirstSetWritesOneWholeEntryAtTheStartOfTheRoot) {
  const uint64_t root = global_root("X");
  const TestKey k = key_of({"i:1", "s:ab"});
  set(root, k, "s:hello");
  // The tree's first entry begins right after the block's header, so the offsets below can be
  // given by hand: size at 0, tag at 2, shared and stored subscript counts at 4 and 5, then the
  // subscripts, the string's length and its letters.
  const std::vector<uint8_t> page = root_page(root);
  const uint8_t* entry = page.data() + kTreeHeaderSize;
  // The 7 is a two-byte length plus the five letters of "hello". The used count includes the
  // entry's header, while the entry's own size field, checked next, leaves it out.
  EXPECT_EQ(tree_used(page.data()), kDataEntryHeader + k.length + 7);
  EXPECT_EQ(tree_field<uint16_t>(entry, 0), k.length + 7) << "subscripts and value";
  EXPECT_EQ(tree_field<uint16_t>(entry, 2), k.tag());
  EXPECT_EQ(entry[4], 0) << "shared";
  EXPECT_EQ(entry[5], 2) << "stored";
  EXPECT_EQ(0, std::memcmp(entry + kDataEntryHeader, k.bytes, k.length));
  EXPECT_EQ(tree_field<uint16_t>(entry, kDataEntryHeader + k.length), 5);
  EXPECT_EQ(0, std::memcmp(entry + kDataEntryHeader + k.length + 2, "hello", 5));
  EXPECT_EQ(get(root, k), "s:hello");
  // Neither the parent of the key nor a key below it may match, although both agree with the
  // stored subscripts as far as they go.
  EXPECT_EQ(get(root, key_of({"i:1"})), "<none>");
  EXPECT_EQ(get(root, key_of({"i:1", "s:ab", "i:0"})), "<none>");
  EXPECT_TRUE(sound(db_check(0)));
  EXPECT_TRUE(sound(db_check_pool()));
}

// The replaced node lies between two others, and the one after it has the same first subscript, so
// both its neighbours must still decode once the bytes behind the value have moved.
TEST_F(GblTreeSetTest, ReplacingAValueMovesOnlyWhatFollowsIt) {
  const struct {
    const char* old_value;
    const char* new_value;
  } cases[] = {
      {"s:abc", "s:xyz"},       {"s:abc", "i:7"},  {"i:7", "d:1.5"},          {"d:1.5", "s:"},
      {"s:", "I:9000000000"},   {"i:-3", "i:12"},  {"s:short", "s:a longer value"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.old_value) + " -> " + c.new_value);
    const uint64_t root = global_root(cat({"R", std::to_string(n++)}));
    TreeModel model(root);
    model.put(key_of({"i:1"}), "s:before");
    model.put(key_of({"i:2"}), c.old_value);
    model.put(key_of({"i:2", "i:1"}), "s:after");
    // Taken when all three nodes are in, so the replace alone accounts for the difference. Going
    // from "s:short" to "s:a longer value" is 7 to 16 bytes, and the used count must rise by 9.
    const size_t used = tree_used(root_page(root).data());
    model.put(key_of({"i:2"}), c.new_value);
    EXPECT_EQ(tree_used(root_page(root).data()), used + stored_size(c.new_value) - stored_size(c.old_value));
    model.expect_all();
  }
  EXPECT_TRUE(sound(db_check(0)));
}

TEST_F(GblTreeSetTest, ReturnsTheReplacedValueWhenAsked) {
  const uint64_t root = global_root("X");
  const TestKey k = key_of({"s:k"});
  const auto set_old = [&](const std::string& value, bool want) {
    const StringStackMark mark;
    const CacheSection section(kGblTreePages);
    const Value* old = db_gbl_tree_set("X", k.bytes, 0, root, k.count, make(value), k.tag(), want);
    // The old value is turned into text here, while the mark and the section are still in scope.
    return old ? show(old) : "<none>";
  };
  EXPECT_EQ(set_old("s:one", true), "<none>") << "a new node";
  EXPECT_EQ(set_old("i:2", true), "s:one");
  // 5000 letters are more than kMaxInlineString, so this value goes out of the entry as a long
  // one. The next SET has to put it together again to return it, and replaces it by a short one.
  EXPECT_EQ(set_old(string_value(5000), true), "i:2");
  EXPECT_EQ(set_old("s:four", true), string_value(5000)) << "a long value joined";
  EXPECT_EQ(set_old("s:five", false), "<none>") << "not asked";
  EXPECT_EQ(get(root, k), "s:five");
}

TEST_F(GblTreeSetTest, ValuesThatAreNotStringsOrNumbersAreRefusedBeforeAnyChange) {
  const uint64_t root = global_root("X");
  set(root, key_of({"i:1"}), "s:kept");
  const std::vector<uint8_t> before = root_page(root);
  for (const int16_t kind : {int16_t(vk_ref), int16_t(vk_none), int16_t(vk_long_value), int16_t(vk_call)}) {
    SCOPED_TRACE(kind);
    // The value is built by hand in a local buffer: only its kind, the first two bytes, is set,
    // which is what the SET must refuse it by.
    uint8_t value[16] = {};
    tree_set_field<int16_t>(value, 0, kind);
    const TestKey k = key_of({"i:2"});
    const CacheSection section(kGblTreePages);
    EXPECT_EQ(error_kind([&] { db_gbl_tree_set("X", k.bytes, 0, root, k.count, rt_var_at(value), k.tag(), false); }),
              ek_database);
  }
  // The whole page is compared, so even bytes past the used part must be as they were.
  EXPECT_EQ(root_page(root), before);
  EXPECT_TRUE(sound(db_check_pool()));
}

TEST_F(GblTreeSetTest, SharedSubscriptsDecodeInAnyInsertionOrder) {
  // Gives 31 keys: each of the three first subscripts has 1 key of its own and 3 * (1 + 2) below
  // it, 30 together, and the key without subscripts is the last. Parents and children are both
  // nodes, so neighbours share zero, one or two leading subscripts.
  std::vector<TestKey> keys;
  for (const char* a : {"i:1", "i:2", "s:a"}) {
    keys.push_back(key_of({a}));
    for (const char* b : {"i:1", "i:2", "s:x"}) {
      keys.push_back(key_of({a, b}));
      for (const char* c : {"i:5", "s:y"}) keys.push_back(key_of({a, b, c}));
    }
  }
  keys.push_back(key_of({}));
  for (unsigned seed = 1; seed <= 6; ++seed) {
    SCOPED_TRACE(seed);
    std::mt19937 random(seed);
    // Shuffles the order the previous seed left, so the order of a round depends on the rounds
    // before it.
    std::shuffle(keys.begin(), keys.end(), random);
    TreeModel model(global_root(cat({"P", std::to_string(seed)})));
    for (size_t i = 0; i < keys.size(); ++i) model.put(keys[i], "i:" + std::to_string(i));
    model.expect_all();
    const std::vector<uint8_t> page = root_page(model.root());
    TreeCursor c;
    int compressed = 0;
    for (bool more = tree_cursor_first(c, page.data()); more; more = tree_cursor_next(c))
      compressed += c.entry.shared > 0 ? 1 : 0;
    EXPECT_GT(compressed, 0) << "entries share leading subscripts";
    // All keys are counted on the root's page alone, which holds only while the tree is a single
    // data block. The small integer values keep it that way.
    EXPECT_EQ(entry_count(page), int(keys.size()));
  }
  EXPECT_TRUE(sound(db_check(0)));
}

TEST_F(GblTreeSetTest, ARootDataBlockThatSplitsKeepsItsNumberAndBecomesAPointerBlock) {
  const uint64_t root = global_root("X");
  TreeModel model(root);
  // The loop below stops at the first SET that raises this count, so the tree is looked at right
  // after its first split. By then i is the number of nodes set.
  const int32_t splits = stat_count(stat_block_splits);
  int i = 0;
  while (stat_count(stat_block_splits) == splits) model.put(key_of({"i:" + std::to_string(++i)}), string_value(500, i));
  model.expect_all();
  const std::vector<uint8_t> page = root_page(root);
  EXPECT_EQ(db_block_type(page.data()), blk_pointer);
  EXPECT_EQ(map_type(root), blk_pointer);
  // One separator is enough for two children: the right one is held as the block's rightmost
  // child, not as an entry.
  EXPECT_EQ(entry_count(page), 1);
  const std::vector<TreeBlock> blocks = tree_blocks(root);
  ASSERT_EQ(blocks.size(), 3u) << "the root and its two children";
  for (size_t b = 1; b < 3; ++b) {
    EXPECT_EQ(db_block_type(blocks[b].page.data()), blk_data);
    EXPECT_EQ(map_type(blocks[b].block), blk_data);
    EXPECT_EQ(tree_name(blocks[b].page.data()), "X");
  }
  TreeCursor first;
  ASSERT_TRUE(tree_cursor_first(first, blocks[2].page.data()));
  // The first entry of a block has none before it to share subscripts with, so its key_bytes are
  // the whole key, and the separator must take just as many.
  EXPECT_EQ(tree_used(page.data()), kPointerEntryHeader + first.entry.key_bytes + kRightmostChildSize);
  EXPECT_EQ(entry_keys(page), std::vector<std::string>{entry_keys(blocks[2].page)[0]})
      << "the separator is the right block's first key";
  // Together the halves hold every node set, so the split neither lost an entry nor left one on
  // both sides.
  EXPECT_EQ(entry_count(blocks[1].page) + entry_count(blocks[2].page), i);
  const CheckReport report = db_check(0);
  EXPECT_TRUE(sound(report));
  ASSERT_EQ(report.globals.size(), 1u);
  EXPECT_EQ(report.globals[0].root, root);
  EXPECT_EQ(report.globals[0].depth, 2);
  EXPECT_EQ(report.globals[0].nodes, uint64_t(i));
}

TEST_F(GblTreeSetTest, AnAscendingInsertMovesALastEntryThatCoversTheMiddleAlone) {
  // Two entries of 3060 bytes: the second covers the middle of the block.
  const uint64_t root = global_root("X");
  TreeModel model(root);
  const TestKey keys[] = {sized_key(1, 1004), sized_key(2, 1004), sized_key(3, 1004)};
  model.put(keys[0], string_value(kMaxInlineString, 1));
  model.put(keys[1], string_value(kMaxInlineString, 2));
  // Makes sure that the sizes are as the case needs them. Two entries take 6120 bytes and the
  // third would make 9180, more than a block holds, so the next put has to split.
  ASSERT_EQ(tree_used(root_page(root).data()), 2 * (kDataEntryHeader + 1004 + 2 + kMaxInlineString));
  model.put(keys[2], string_value(kMaxInlineString, 3));
  const std::vector<TreeBlock> blocks = tree_blocks(root);
  ASSERT_EQ(blocks.size(), 3u);
  // The new key goes after the last entry, so the left block keeps all but that entry: key 1
  // stays, and key 2 moves right to join key 3.
  EXPECT_EQ(entry_keys(blocks[1].page), std::vector<std::string>{show_key(keys[0])});
  EXPECT_EQ(entry_keys(blocks[2].page), (std::vector<std::string>{show_key(keys[1]), show_key(keys[2])}));
  model.expect_all();
}

TEST_F(GblTreeSetTest, ANewEntryThatWouldOverfillTheLeftHalfGoesRight) {
  // A and E end past the middle of the block; X (between E and C) would join them on
  // the left by the middle rule, 9180 bytes: the split is made after E instead.
  const uint64_t root = global_root("X");
  TreeModel model(root);
  const TestKey a = sized_key(1, 1004), e = sized_key(2, 1004), x = sized_key(3, 1004), c = sized_key(4, 1004);
  model.put(a, string_value(kMaxInlineString, 1));
  model.put(e, string_value(kMaxInlineString, 2));
  // The value is cut so that the whole entry takes exactly 2000 bytes: header, 1004 key bytes,
  // two-byte length and letters. The block then holds 3060 + 3060 + 2000 = 8120 bytes and is still
  // unsplit.
  model.put(c, string_value(2000 - kDataEntryHeader - 1004 - 2, 4));
  ASSERT_EQ(tree_used(root_page(root).data()), 2 * 3060u + 2000u);
  model.put(x, string_value(kMaxInlineString, 3));
  model.expect_all();
  const std::vector<TreeBlock> blocks = tree_blocks(root);
  ASSERT_EQ(blocks.size(), 3u);
  // A and E stay together with 6120 bytes on the left; X and C make 3060 + 2000 = 5060 on the
  // right, so both halves fit.
  EXPECT_EQ(entry_keys(blocks[1].page), (std::vector<std::string>{show_key(a), show_key(e)}));
  EXPECT_EQ(entry_keys(blocks[2].page), (std::vector<std::string>{show_key(x), show_key(c)}));
  EXPECT_TRUE(sound(db_check(0)));
}

TEST_F(GblTreeSetTest, OrderedInsertsLeaveEveryBlockTheyPassAtLeastHalfFull) {
  FakeExpandDaemon daemon;
  const size_t value = 100;
  for (const bool ascending : {true, false}) {
    SCOPED_TRACE(ascending ? "ascending" : "descending");
    const uint64_t root = global_root(ascending ? "Up" : "Down");
    TreeModel model(root, ascending ? "Up" : "Down");
    const int n = 3000;
    for (int i = 0; i < n; ++i) model.put(key_of({"i:" + std::to_string(ascending ? i : n - i)}), string_value(value, i));
    model.expect_all();
    // Size of one entry with 6 bytes allowed for its key. The check below grants two of these
    // under half a block, as a split can only cut between entries.
    const size_t entry = kDataEntryHeader + 6 + value + 2;
    std::vector<TreeBlock> leaves;
    // The walk lists each level in key order, so the leaves come out from lowest to highest key
    // and the block still being filled is at one end.
    for (const TreeBlock& b : tree_blocks(root))
      if (db_block_type(b.page.data()) == blk_data) leaves.push_back(b);
    ASSERT_GT(leaves.size(), 10u);
    // The block that takes the inserts is the last (ascending) or the first one.
    leaves.erase(ascending ? leaves.end() - 1 : leaves.begin());
    for (const TreeBlock& b : leaves) EXPECT_GE(tree_used(b.page.data()), kTreeSpace / 2 - 2 * entry) << b.block;
  }
  EXPECT_TRUE(sound(db_check(0)));
}

TEST_F(GblTreeSetTest, AscendingInsertsLeaveTheBlocksBehindThemFull) {
  // Each key goes after the last entry of its block: a split keeps all but the block's
  // last entry, at every level, so only the last block of a level is part full.
  FakeExpandDaemon daemon;
  const struct {
    const char* name;
    size_t pad;  // bytes of a second subscript: long keys fill pointer blocks too
    int nodes;
    int depth;   // at least
  } cases[] = {{"Short", 0, 4000, 2}, {"Long", 200, 3000, 3}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const uint64_t root = global_root(c.name);
    TreeModel model(root, c.name);
    // The longest key bounds the size of an entry at any level; it is needed for the allowance
    // below because keys grow with the digits of i.
    size_t largest_key = 0;
    for (int i = 0; i < c.nodes; ++i) {
      const TestKey k = c.pad ? key_of({"i:" + std::to_string(i), "s:" + letters(c.pad, i)})
                              : key_of({"i:" + std::to_string(i)});
      largest_key = std::max(largest_key, k.length);
      model.put(k, string_value(20, i));
    }
    model.expect_all();
    const std::vector<TreeBlock> blocks = tree_blocks(root);
    // The walk goes level by level, so its last block lies on the deepest one. Levels count from 0
    // at the root, hence the 1 added.
    ASSERT_GE(blocks.back().level + 1, c.depth);
    // Stops one short, as the last block of the walk is also the last of its level and may be part
    // full. For the other levels the change of level to the next block tells the same.
    for (size_t b = 0; b + 1 < blocks.size(); ++b) {
      if (blocks[b + 1].level != blocks[b].level) continue;  // the last block of its level
      const bool pointer = db_block_type(blocks[b].page.data()) == blk_pointer;
      const size_t entry = pointer ? kPointerEntryHeader + largest_key
                                   : kDataEntryHeader + largest_key + stored_size(string_value(20));
      // Two entries may be missing from a full block: the last one, which the split moved right,
      // and room for the new one that did not quite fit.
      EXPECT_GE(tree_used(blocks[b].page.data()), kTreeSpace - 2 * entry - kRightmostChildSize)
          << "block " << blocks[b].block << " at level " << blocks[b].level;
    }
  }
  EXPECT_TRUE(sound(db_check(0)));
}

TEST_F(GblTreeSetTest, KeysThatFollowTheLastOneSetAmidOlderEntriesFillTheBlocksTheyLeave) {
  // "key1", "key2", ... as strings: "key10" to "key19" go between "key1" and "key2", and
  // so on; each key lands right after the one set before it, amid older entries. A
  // split there past the middle cuts right after the new entry.
  FakeExpandDaemon daemon;
  const uint64_t root = global_root("S");
  TreeModel model(root, "S");
  const int n = 30000;
  for (int i = 1; i <= n; ++i)
    model.put(key_of({"s:key" + std::to_string(i), "s:x"}), "s:              " + std::to_string(i));
  model.expect_all();
  // Fill is taken over all data blocks together, not block by block, since blocks amid older
  // entries may well be split again and differ in how full they are.
  size_t used = 0;
  size_t leaves = 0;
  for (const TreeBlock& b : tree_blocks(root, 0)) {
    if (db_block_type(b.page.data()) != blk_data) continue;
    used += tree_used(b.page.data());
    ++leaves;
  }
  // The middle rule alone leaves them about 53% full here, the cut after the new entry 65%.
  EXPECT_GE(double(used) / double(leaves * kTreeSpace), 0.6) << leaves << " data blocks";
  EXPECT_TRUE(sound(db_check(0)));
}

TEST_F(GblTreeSetTest, EntriesOfTwoKilobytesWithLongKeysAreAllFoundAfterEverySplit) {
  FakeExpandDaemon daemon;
  const uint64_t root = global_root("X");
  TreeModel model(root);
  std::vector<int> order(600);
  for (size_t i = 0; i < order.size(); ++i) order[i] = int(i);
  std::mt19937 random(11);
  std::shuffle(order.begin(), order.end(), random);
  // A base for the count at the end, which must show over 200 splits for 600 nodes; with so few
  // entries to a block, splitting is the usual case here.
  const int32_t splits = stat_count(stat_block_splits);
  for (size_t i = 0; i < order.size(); ++i) {
    const int k = order[i];
    // Key length and value size follow from k alone: 900 to 1023 bytes and 1000 to 2047 letters.
    // The growing pass later builds the same key from the same number, so it replaces nodes
    // instead of adding them.
    model.put(sized_key(k, 900 + size_t(k % 124)), string_value(1000 + size_t(k % 1048), k));
    // Reads everything back after each 100 SETs, so that a node lost in a split shows near the
    // step that lost it.
    if (i % 100 == 99) model.expect_all();
  }
  // Values that grow in place split full blocks too.
  for (size_t i = 0; i < order.size(); i += 3)
    model.put(sized_key(order[i], 900 + size_t(order[i] % 124)), string_value(kMaxInlineString, int(i)));
  model.expect_all();
  EXPECT_GT(stat_count(stat_block_splits) - splits, 200);
  const CheckReport report = db_check(0);
  EXPECT_TRUE(sound(report));
  ASSERT_EQ(report.globals.size(), 1u);
  // Still 600 nodes, as the second pass replaced values only.
  EXPECT_EQ(report.globals[0].nodes, model.size());
  EXPECT_GE(report.globals[0].depth, 3) << "pointer blocks split too";
}

TEST_F(GblTreeSetTest, DeepTreesReadBack) {
  FakeExpandDaemon daemon;
  const struct {
    const char* name;
    int nodes;
    size_t key_bytes;  // 0: two short subscripts
    size_t value;
    int depth;         // at least
  } cases[] = {
      {"Short", 20000, 0, 20, 2},
      {"Medium", 20000, 100, 20, 3},
      {"Long", 2500, 1000, 0, 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TreeModel model(global_root(c.name), c.name);
    std::vector<int> order(size_t(c.nodes));
    for (size_t i = 0; i < order.size(); ++i) order[i] = int(i);
    std::mt19937 random(7);
    std::shuffle(order.begin(), order.end(), random);
    for (const int i : order)
      model.put(c.key_bytes ? sized_key(i, c.key_bytes) : key_of({"i:" + std::to_string(i % 97), "i:" + std::to_string(i)}),
                string_value(c.value, i));
    model.expect_all();
    const CheckReport report = db_check(0);
    EXPECT_TRUE(sound(report));
    // The globals of the earlier cases are in the same database and so in the report; this case's
    // tree is picked out by name.
    const auto global = std::find_if(report.globals.begin(), report.globals.end(),
                                     [&](const CheckGlobal& g) { return g.name == c.name; });
    ASSERT_NE(global, report.globals.end());
    EXPECT_EQ(global->nodes, uint64_t(c.nodes));
    EXPECT_GE(global->depth, c.depth);
  }
  EXPECT_TRUE(sound(db_check_pool()));
}

TEST_F(GblTreeSetTest, IncrementAddsAsMDoesAndStoresTheSum) {
  const uint64_t root = global_root("X");
  // A string counts by its leading number, so "3abc" + 1 is 4 and "abc" counts as 0. A sum past
  // 2147483647 becomes a 64-bit integer, and one past the largest of those a floating-point
  // number.
  const struct {
    const char* before;     // "" : no node
    const char* increment;  // "" : none (1)
    const char* after;
  } cases[] = {
      {"", "", "i:1"},
      {"", "i:-4", "i:-4"},
      {"i:5", "i:2", "i:7"},
      {"s:3abc", "i:1", "i:4"},
      {"s:abc", "", "i:1"},
      {"d:1.5", "d:0.25", "d:1.75"},
      {"i:2147483647", "i:1", "I:2147483648"},
      {"I:9223372036854775807", "i:1", "d:9.22337203685E+18"},
      {"i:1", "s:2", "i:3"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.before) + " + " + c.increment);
    // Each case has its own key, so an empty `before` really means that there is no node.
    const TestKey k = key_of({"i:" + std::to_string(++n)});
    if (*c.before) set(root, k, c.before);
    // Read after the SET that prepares the node, so that only the increment's own read and write
    // are counted.
    const int32_t read = stat_count(stat_globals_read), written = stat_count(stat_globals_written);
    const StringStackMark mark;
    const StackMark top = rt_var_stack_mark();
    const CacheSection section(kGblTreePages);
    const Value* sum = db_gbl_tree_increment(0, root, "X", k.bytes, k.count, *c.increment ? make(c.increment) : nullptr);
    EXPECT_EQ(show(sum), c.after);
    // The sum must end exactly at the top of the stack. It may begin above the mark taken earlier,
    // because the increment's own value is made after that mark; hence the weaker comparison that
    // follows.
    EXPECT_EQ(rt_var_stack_mark(), rt_var_raw(sum) + tree_stored_value_size(rt_var_raw(sum)))
        << "only the sum is left on the StringStack";
    EXPECT_LE(static_cast<const void*>(top), static_cast<const void*>(sum));
    EXPECT_EQ(stat_count(stat_globals_read), read + 1);
    EXPECT_EQ(stat_count(stat_globals_written), written + 1);
    // Comes after the counters are compared, so a read counted here cannot upset them.
    EXPECT_EQ(show(db_gbl_tree_find(0, root, k.bytes, k.count, k.tag())), c.after);
  }
}

// An increment whose sum cannot be made (an old value beyond the largest number) raises
// and leaves the node and the StringStack as they were.
TEST_F(GblTreeSetTest, IncrementThatRaisesLeavesTheNodeAndTheStringStack) {
  const uint64_t root = global_root("X");
  const TestKey k = key_of({"i:1"});
  set(root, k, "s:1E400");
  for (const char* increment : {"", "i:1", "d:0.5"}) {
    SCOPED_TRACE(increment);
    const StringStackMark mark;
    const Value* by = *increment ? make(increment) : nullptr;
    // Taken after the increment's value is made, unlike in the test above: that value is the
    // caller's and must stay, while anything pushed later must be gone once the call has raised.
    const StackMark top = rt_var_stack_mark();
    {
      const CacheSection section(kGblTreePages);
      // Only the first nine characters, the length of "MAXNUMBER", are compared, so the test does
      // not depend on the text that follows the error's name.
      EXPECT_EQ(test::raised([&] { db_gbl_tree_increment(0, root, "X", k.bytes, k.count, by); }).substr(0, 9),
                "MAXNUMBER");
    }
    EXPECT_EQ(rt_var_stack_mark(), top) << "nothing the failed increment pushed is left on the StringStack";
    EXPECT_EQ(show(db_gbl_tree_find(0, root, k.bytes, k.count, k.tag())), "s:1E400");
  }
}

// A SET or $INCREMENT that finds its node's entry checks the entry's length against its
// subscripts and value before it reads or writes the value: each damage is put into the
// block, and nothing changes.
TEST_F(GblTreeSetTest, AnEntryFoundWhoseLengthDisagreesWithItsValueRaisesDatabaseAndChangesNothing) {
  const struct {
    const char* what;
    // The entry of the node (stored whole, the block's last), its subscripts' bytes.
    std::function<void(uint8_t* page, size_t entry, size_t key_bytes)> damage;
  } damages[] = {
      {"a string value shorter than its entry",
       [](uint8_t* page, size_t entry, size_t key_bytes) {
         // The entry has 7 bytes for its value, but a length of 4 accounts for only 2 + 4 = 6. The
         // next damage errs the other way, with 2 + 6 = 8.
         tree_set_field<uint16_t>(page, entry + kDataEntryHeader + key_bytes, 4);
       }},
      {"a string value longer than its entry",
       [](uint8_t* page, size_t entry, size_t key_bytes) {
         tree_set_field<uint16_t>(page, entry + kDataEntryHeader + key_bytes, 6);
       }},
      {"an entry too short for a value's header",
       [](uint8_t* page, size_t entry, size_t key_bytes) {
         // Leaves one byte for the value, less than a string's two-byte length.
         tree_set_field<uint16_t>(page, entry, uint16_t(key_bytes + 1));
         // The entry is the block's last, so the used count must shrink with it or the block would
         // disagree with its entries in a second way. The offset counts from the page's start and
         // the used count from behind the header, hence the subtraction; the count drops by 7 - 1
         // = 6.
         tree_set_used(page, entry + kDataEntryHeader + key_bytes + 1 - kTreeHeaderSize);
       }},
  };
  const struct {
    const char* what;
    std::function<void(uint64_t root, const TestKey& k)> run;
  } operations[] = {
      {"SET", [](uint64_t root, const TestKey& k) { set(root, k, "s:12345"); }},
      {"$INCREMENT",
       [](uint64_t root, const TestKey& k) {
         const StringStackMark mark;
         const CacheSection section(kGblTreePages);
         db_gbl_tree_increment(0, root, "X", k.bytes, k.count, nullptr);
       }},
  };
  int n = 0;
  for (const auto& d : damages) {
    for (const auto& o : operations) {
      SCOPED_TRACE(std::string(o.what) + " of " + d.what);
      // A fresh global for each pair of damage and operation, so no damage meets the one before.
      const uint64_t root = global_root(cat({"D", std::to_string(n++)}));
      const TestKey before = key_of({"i:1"}), k = key_of({"i:2", "s:ab"});
      set(root, before, "s:first");
      set(root, k, "s:hello");
      // Found from the end of the used part: the entry is the last one and takes its header, the
      // key and the 7 bytes of "hello".
      const size_t entry = kTreeHeaderSize + tree_used(pool_copy(root).data()) - (kDataEntryHeader + k.length + 7);
      // The offsets above hold only for an entry that shares nothing. The keys differ in their
      // first subscript, so this one is stored whole.
      ASSERT_EQ(pool_copy(root)[entry + 4], 0) << "the node's entry stores its whole key";
      change(root, [&](uint8_t* page) { d.damage(page, entry, k.length); });
      // Copied after the damage, so the comparison at the end shows whether the refused operation
      // wrote anything itself.
      const std::vector<uint8_t> damaged = pool_copy(root);
      EXPECT_EQ(error_kind([&] { o.run(root, k); }), ek_database);
      EXPECT_EQ(pool_copy(root), damaged);
    }
  }
}

TEST_F(GblTreeSetTest, DataTellsValueAndDescendants) {
  const uint64_t root = global_root("X");
  set(root, key_of({"i:1"}), "s:a");
  set(root, key_of({"i:1", "i:5"}), "s:b");
  set(root, key_of({"i:2"}), "s:c");
  set(root, key_of({"i:4", "i:1", "s:z"}), "s:d");
  // The tens digit stands for descendants and the units digit for a value, so 11 is both. Keys (3)
  // and (1,4) have no node but a later key right behind them, which must not pass for a
  // descendant; (4) and (4,1) exist only through the node below them.
  const struct {
    std::vector<std::string> key;
    int data;
    const char* value;
  } cases[] = {
      {{}, 10, "<none>"},          {{"i:1"}, 11, "s:a"},     {{"i:1", "i:5"}, 1, "s:b"},
      {{"i:1", "i:4"}, 0, "<none>"}, {{"i:2"}, 1, "s:c"},     {{"i:3"}, 0, "<none>"},
      {{"i:4"}, 10, "<none>"},     {{"i:4", "i:1"}, 10, "<none>"}, {{"i:5"}, 0, "<none>"},
  };
  for (const auto& c : cases) {
    TestKey k;
    {
      // The mark covers only the values made for encoding; the key keeps its own bytes. With no
      // subscripts the loop does nothing and the key stays empty, which asks about the whole
      // global.
      const StringStackMark mark;
      for (const std::string& s : c.key) {
        k.length += rt_gbl_key_encode_subscript(k.bytes + k.length, make(s));
        ++k.count;
      }
    }
    SCOPED_TRACE(show_key(k));
    const int32_t read = stat_count(stat_globals_read);
    const StringStackMark mark;
    const CacheSection section(kGblTreePages);
    const Value* value = nullptr;
    EXPECT_EQ(show(db_gbl_tree_data(0, root, k.bytes, k.count, &value)), "i:" + std::to_string(c.data));
    EXPECT_EQ(value ? show(value) : "<none>", c.value);
    // The caller may pass no place for the value; the answer must be the same. This is the second
    // of the two reads counted below.
    EXPECT_EQ(show(db_gbl_tree_data(0, root, k.bytes, k.count, nullptr)), "i:" + std::to_string(c.data));
    EXPECT_EQ(stat_count(stat_globals_read), read + 2);
  }
  EXPECT_TRUE(sound(db_check_pool()));
}

}  // namespace
}  // namespace kovra::test
