/*
 * Tests how the global tree stores strings too long for a leaf entry: the entry keeps a reference,
 * and the bytes go to a doubly linked chain of blocks. The tests share one global root and give
 * each case a node of its own. They write through the tree, then read raw page copies and follow
 * the chain from the entry, comparing links, piece lengths and block counts. Counts are taken just
 * before and after an operation, so a leaked or needlessly moved block shows up even when the
 * value reads back correctly.
 */
#include <gtest/gtest.h>

#include "engine/storage/btree/db_gbl_tree.h"
#include "engine/core/rt_var.h"
#include "tests/storage/gbl_tree_set_support.h"

namespace kovra::test {
namespace {

class GblTreeLongValueTest : public GblTreeTest {
 protected:
  // The qualified call matters: a plain make here would name this member and recurse.
  static const Value* make(const std::string& written) { return test::make(written); }

  void SetUp() override {
    GblTreeTest::SetUp();
    root_ = global_root("X");
  }

  // The first block of the node's chain, 0 when its value is stored in the entry.
  uint64_t first_block(const TestKey& k) const {
    const std::vector<uint8_t> stored = stored_value(root_, k);
    EXPECT_FALSE(stored.empty()) << "the node has a value";
    // EXPECT_FALSE records a failure but does not return, so emptiness is tested again before the
    // bytes are read.
    return !stored.empty() && tree_is_long_ref(stored.data()) ? tree_long_first(stored.data()) : 0;
  }

  // The chain from the node's first block: links both ways, every piece but the last
  // full, the pieces joined equal to `text`.
  void expect_chain(const TestKey& k, const std::string& text, size_t blocks) const {
    const std::vector<uint64_t> chain = chain_blocks(first_block(k));
    // A wrong count ends this helper, not the calling test, which goes on with its next statement.
    ASSERT_EQ(chain.size(), blocks);
    std::string joined;
    for (size_t i = 0; i < chain.size(); ++i) {
      const std::vector<uint8_t> page = pool_copy(chain[i]);
      EXPECT_EQ(db_block_type(page.data()), blk_long_value);
      EXPECT_EQ(map_type(chain[i]), blk_long_value);
      EXPECT_EQ(tree_field<uint64_t>(page.data(), kLongPrevOffset), i > 0 ? chain[i - 1] : 0) << i;
      const size_t piece = tree_field<uint16_t>(page.data(), kLongLengthOffset);
      if (i + 1 < chain.size()) {
        EXPECT_EQ(piece, kLongPieceSize) << i;
      }
      joined.append(reinterpret_cast<const char*>(page.data() + kLongPieceOffset), piece);
    }
    // The text carries a two-character tag such as "s:", which is not part of the stored bytes.
    EXPECT_EQ(joined, text.substr(2));
  }

  // Counts all blocks in use in database 0, so a difference equal to the chain length also means
  // that the tree itself took no new block.
  static uint64_t in_use() { return db_check(0).in_use; }

  uint64_t root_ = 0;
};

TEST_F(GblTreeLongValueTest, StringsOver2048BytesGoToChainsOf8168BytePieces) {
  const struct {
    size_t length;
    // Above 2048 bytes this is the length divided by 8168, rounded up: 16337 is 2 * 8168 + 1 and
    // needs 3, and 32767 fills four blocks and leaves 95 bytes for a fifth.
    size_t blocks;  // 0: in the entry
  } cases[] = {
      {0, 0}, {2048, 0}, {2049, 1}, {8168, 1}, {8169, 2}, {16337, 3}, {30000, 4}, {32767, 5},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.length);
    const TestKey k = key_of({"i:" + std::to_string(++n)});
    const std::string text = string_value(c.length, n);
    const uint64_t before = in_use();
    set(root_, k, text);
    EXPECT_EQ(in_use() - before, c.blocks);
    const std::vector<uint8_t> stored = stored_value(root_, k);
    ASSERT_FALSE(stored.empty());
    // An entry with a chain has a fixed size whatever the string's length; an inline string takes
    // its bytes plus two.
    EXPECT_EQ(stored.size(), c.blocks ? kLongValueRefSize : c.length + 2);
    if (c.blocks) {
      expect_chain(k, text, c.blocks);
    }
    EXPECT_EQ(get(root_, k), text);
  }
  EXPECT_TRUE(sound(db_check(0)));
  EXPECT_TRUE(sound(db_check_pool()));
}

TEST_F(GblTreeLongValueTest, AReplacedChainIsReusedCutOrFreed) {
  const struct {
    const char* what;
    size_t from;         // bytes of the string before
    std::string to;      // the new value (a tagged text)
    size_t blocks;       // the new chain
  } cases[] = {
      {"30000 by 10000", 30000, string_value(10000, 1), 2},
      {"10000 by 30000", 10000, string_value(30000, 2), 4},
      {"9000 by other 9000", 9000, string_value(9000, 3), 2},
      {"32767 by 2049", 32767, string_value(2049, 4), 1},
      {"30000 by a number", 30000, "i:5", 0},
      {"30000 by a double", 30000, "d:2.5", 0},
      {"30000 by 2048", 30000, string_value(2048, 5), 0},
      {"100 by 20000", 100, string_value(20000, 6), 3},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const TestKey k = key_of({"i:" + std::to_string(++n)});
    set(root_, k, string_value(c.from, n));
    const size_t old_blocks = c.from > kMaxInlineString ? size_t(tree_long_pieces(c.from)) : 0;
    const uint64_t old_first = old_blocks ? first_block(k) : 0;
    // Copied before the SET, because afterwards the entry no longer leads to the old chain.
    const std::vector<uint64_t> old_chain = chain_blocks(old_first);
    const uint64_t before = in_use();
    const int32_t freed = stat_count(stat_blocks_freed);
    set(root_, k, c.to);
    // Signed, since the count can fall: 32767 by 2049 goes from five blocks to one, a change of
    // -4.
    EXPECT_EQ(int64_t(in_use()) - int64_t(before), int64_t(c.blocks) - int64_t(old_blocks));
    // Tells reuse from free-and-allocate, which the net count cannot: for 32767 by 2049 exactly 4
    // blocks may be freed, while freeing all five and taking a new one would also give -4 above.
    EXPECT_EQ(stat_count(stat_blocks_freed) - freed, int32_t(old_blocks > c.blocks ? old_blocks - c.blocks : 0));
    EXPECT_EQ(get(root_, k), show(make(c.to)));
    if (c.blocks == 0) continue;
    expect_chain(k, c.to, c.blocks);
    const std::vector<uint64_t> chain = chain_blocks(first_block(k));
    // The old chain's blocks come first, in their order.
    for (size_t i = 0; i < std::min(chain.size(), old_chain.size()); ++i) EXPECT_EQ(chain[i], old_chain[i]) << i;
  }
  EXPECT_TRUE(sound(db_check(0)));
  EXPECT_TRUE(sound(db_check_pool()));
}

TEST_F(GblTreeLongValueTest, DamagedChainsRaiseDatabaseAndChangeNothing) {
  // Each case damages the chain of a 32767-byte value (five blocks).
  const struct {
    const char* what;
    size_t block;       // in the chain
    bool pin_refuses;   // also a KILL and a SET that must free the chain refuse it
    // Gets the chain as well, for damage that links blocks. A full length in block 4 keeps each
    // piece legal, yet the sum becomes 5 * 8168 = 40840 bytes.
    std::function<void(uint8_t*, const std::vector<uint64_t>&)> damage;
  } cases[] = {
      {"a piece that is a data block", 2, true, [](uint8_t* page, auto&) { db_block_set_type(page, blk_data); }},
      {"a piece over 8168 bytes", 1, true,
       [](uint8_t* page, auto&) { tree_set_field<uint16_t>(page, kLongLengthOffset, kLongPieceSize + 1); }},
      {"more than 32767 bytes", 4, false,
       [](uint8_t* page, auto&) { tree_set_field<uint16_t>(page, kLongLengthOffset, kLongPieceSize); }},
      {"a loop", 4, true,
       [](uint8_t* page, const std::vector<uint64_t>& chain) {
         // The last block now leads back to the first, so following the links never reaches an
         // end.
         tree_set_field<uint64_t>(page, kLongNextOffset, chain[0]);
       }},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const TestKey k = key_of({"i:" + std::to_string(++n)});
    set(root_, k, string_value(kMaxStringLength, n));
    // Read while the chain is still intact; the damage and its target block are chosen from this
    // list.
    const std::vector<uint64_t> chain = chain_blocks(first_block(k));
    ASSERT_EQ(chain.size(), 5u);
    change(chain[c.block], [&](uint8_t* page) { c.damage(page, chain); });
    // Taken after the damage, so that a later difference can come from the refused operations
    // alone.
    const std::vector<uint8_t> map = pool_copy(0), leaf = pool_copy(root_);
    const uint64_t used = in_use();
    {
      const StringStackMark mark;
      const StackMark top = rt_var_stack_mark();
      const CacheSection section(kGblTreePages);
      EXPECT_EQ(error_kind([&] { db_gbl_tree_find(0, root_, k.bytes, k.count, k.tag()); }), ek_database) << "GET";
      EXPECT_EQ(rt_var_stack_mark(), top) << "the reservation is given back";
      if (c.pin_refuses) {
        bool removed = false;
        // No old value is asked for here or in the SET below, so the error has to come from
        // dealing with the chain to be freed.
        EXPECT_EQ(error_kind([&] { db_gbl_tree_delete(0, k.tag(), false, root_, k.bytes, k.count, "X", &removed); }),
                  ek_database)
            << "KILL of the node";
        // The chain is pinned before the SET changes anything: a short value cannot
        // replace a value whose chain cannot be freed.
        EXPECT_EQ(error_kind([&] { db_gbl_tree_set("X", k.bytes, 0, root_, k.count, make("s:x"), k.tag(), false); }),
                  ek_database)
            << "SET";
      }
    }
    EXPECT_EQ(in_use(), used) << "nothing freed";
    EXPECT_EQ(pool_copy(0), map);
    EXPECT_EQ(pool_copy(root_), leaf);
    // The damaged chain stays in place, so the buffer pool is what must be sound here; the next
    // case works on another node.
    EXPECT_TRUE(sound(db_check_pool()));
  }
}

}  // namespace
}  // namespace kovra::test
