// Trees laid out by hand for the walk and check tests: data blocks holding the given
// nodes, pointer levels above them with a given fan-out, long values as chains, and the
// global's entry in directory block 2. The blocks are written as a tree keeps them, but
// the test chooses the shape: separators that no node has any more (as after KILLs),
// data blocks without a node, a long value of any length.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/storage/btree/db_gds.h"
#include "tests/storage/gbl_tree_fixture.h"
#include "tests/support/text.h"

namespace kovra::test {

struct HandNode {
  TestKey key;
  std::string value;  // a tagged text; strings over 2048 bytes become long values
};

struct HandLeaf {
  std::vector<HandNode> nodes;  // ascending
  std::optional<TestKey> low;   // the separator in front of it; default its first key
};

struct HandTree {
  uint64_t root = 0;
  std::vector<uint64_t> leaves;              // in key order
  std::vector<std::vector<uint64_t>> above;  // pointer levels, the level above the leaves first
};

namespace hand {

// Writes the changed pages out before the pool runs short: no write daemon runs here.
inline void make_room() {
  if (buf_changed_pages(db_buf_pool_open()) > db_buf_pool_open().count / 2) flush_dirty_pages();
}

inline uint64_t new_block(uint8_t type, int32_t database, const std::function<void(uint8_t*)>& fill) {
  make_room();
  const CacheSection section(kGblTreePages);
  BlockRef ref{database, 0, nullptr};
  db_alloc_block(ref, type);
  db_buf_ref_fetch_new(ref);
  fill(ref.page);
  db_buf_release(&ref, 1, release_changed);
  return ref.block;
}

// Leading subscripts key shares with base (nothing without a base).
inline int shared_with(const TestKey* base, const TestKey& key) {
  if (!base) return 0;
  int n = 0;
  const uint8_t* a = base->bytes;
  const uint8_t* b = key.bytes;
  while (n < base->count && n < key.count && rt_gbl_key_compare_subscript(a, b) == 0) {
    a += 1 + *a;
    b += 1 + *b;
    ++n;
  }
  return n;
}

// The key part of an entry compressed against the base, which moves to the key when
// it shares nothing.
struct KeyPart {
  int shared = 0;
  int stored = 0;
  const uint8_t* subscripts = nullptr;
  size_t bytes = 0;
};
inline KeyPart compress(const TestKey*& base, const TestKey& key) {
  KeyPart part;
  part.shared = shared_with(base, key);
  if (part.shared == 0) base = &key;
  const size_t skip = rt_gbl_key_length(part.shared, key.bytes);
  part.stored = key.count - part.shared;
  part.subscripts = key.bytes + skip;
  part.bytes = key.length - skip;
  return part;
}

// The stored form of a value: its Value bytes, or a LongValueRef to a new chain.
inline std::vector<uint8_t> stored_value(const std::string& text, int32_t database) {
  const StringStackMark mark;
  const Value* v = make(text);
  const auto* bytes = reinterpret_cast<const uint8_t*>(v);
  if (tree_value_store_size(bytes) != kLongValueRefSize)
    return std::vector<uint8_t>(bytes, bytes + tree_value_store_size(bytes));
  const std::string_view s = rt_var_string_view(v);
  const int pieces = tree_long_pieces(s.size());
  std::vector<uint64_t> chain;
  for (int i = 0; i < pieces; ++i) chain.push_back(new_block(blk_long_value, database, [](uint8_t*) {}));
  for (int i = 0; i < pieces; ++i) {
    const size_t from = size_t(i) * kLongPieceSize;
    const size_t length = std::min(kLongPieceSize, s.size() - from);
    make_room();
    change(
        chain[size_t(i)],
        [&](uint8_t* page) {
          db_block_set_type(page, blk_long_value);
          tree_set_field<uint64_t>(page, kLongPrevOffset, i > 0 ? chain[size_t(i) - 1] : 0);
          tree_set_field<uint64_t>(page, kLongNextOffset, i + 1 < pieces ? chain[size_t(i) + 1] : 0);
          tree_set_field<uint16_t>(page, kLongLengthOffset, uint16_t(length));
          std::memcpy(page + kLongPieceOffset, s.data() + from, length);
        },
        database);
  }
  std::vector<uint8_t> ref(kLongValueRefSize);
  tree_set_field<uint16_t>(ref.data(), 0, kLongValueMark);
  tree_set_field<uint64_t>(ref.data(), 2, chain[0]);
  return ref;
}

inline void fill_data(uint8_t* page, std::string_view name, const std::vector<HandNode>& nodes,
                      const std::vector<std::vector<uint8_t>>& values) {
  tree_init(page, blk_data, name);
  size_t used = 0;
  const TestKey* base = nullptr;
  for (size_t i = 0; i < nodes.size(); ++i) {
    const KeyPart part = compress(base, nodes[i].key);
    const size_t length = part.bytes + values[i].size();
    ASSERT_LE(used + kDataEntryHeader + length, kTreeSpace) << "a hand-made data block overflows";
    uint8_t* at = page + kTreeHeaderSize + used;
    tree_set_field<uint16_t>(at, 0, uint16_t(length));
    tree_set_field<uint16_t>(at, 2, nodes[i].key.tag());
    at[4] = uint8_t(part.shared);
    at[5] = uint8_t(part.stored);
    std::memcpy(at + kDataEntryHeader, part.subscripts, part.bytes);
    std::memcpy(at + kDataEntryHeader + part.bytes, values[i].data(), values[i].size());
    used += kDataEntryHeader + length;
  }
  tree_set_used(page, used);
}

struct Child {
  uint64_t block;
  TestKey low;
};

inline void fill_pointer(uint8_t* page, std::string_view name, const Child* children, size_t count) {
  tree_init(page, blk_pointer, name);
  size_t used = 0;
  const TestKey* base = nullptr;
  for (size_t i = 1; i < count; ++i) {
    const KeyPart part = compress(base, children[i].low);
    ASSERT_LE(used + kPointerEntryHeader + part.bytes + kRightmostChildSize, kTreeSpace);
    uint8_t* at = page + kTreeHeaderSize + used;
    tree_set_field<uint64_t>(at, 0, children[i - 1].block);
    tree_set_field<uint16_t>(at, 8, uint16_t(part.bytes));
    at[10] = uint8_t(part.shared);
    at[11] = uint8_t(part.stored);
    std::memcpy(at + kPointerEntryHeader, part.subscripts, part.bytes);
    used += kPointerEntryHeader + part.bytes;
  }
  tree_set_field<uint64_t>(page + kTreeHeaderSize + used, 0, children[count - 1].block);
  tree_set_used(page, used + kRightmostChildSize);
}

// Adds the global to directory block 2 in name order.
inline void enter_directory(std::string_view name, uint64_t root, int32_t database) {
  make_room();
  change(
      kDirectoryFirstBlock,
      [&](uint8_t* page) {
        const int count = tree_field<uint16_t>(page, kDirCountOffset);
        ASSERT_LT(count, kDirMaxEntries);
        int at = 0;
        for (; at < count; ++at) {
          const uint8_t* e = page + kDirEntriesOffset + kDirEntrySize * size_t(at);
          if (std::string_view(reinterpret_cast<const char*>(e + 2), tree_field<uint16_t>(e, 0)) > name) break;
        }
        uint8_t* e = page + kDirEntriesOffset + kDirEntrySize * size_t(at);
        std::memmove(e + kDirEntrySize, e, kDirEntrySize * size_t(count - at));
        std::memset(e, 0, kDirEntrySize);
        tree_set_field<uint16_t>(e, 0, uint16_t(name.size()));
        std::memcpy(e + 2, name.data(), name.size());
        tree_set_field<uint64_t>(e, kDirEntryRootOffset, root);
        tree_set_field<uint16_t>(page, kDirCountOffset, uint16_t(count + 1));
      },
      database);
}

}  // namespace hand

// Lays the leaves out as data blocks and builds pointer levels of `fanout` children each
// above them (a last group of one joins the group before it) up to one root, which the
// directory gets unless `directory` is false. Large trees need a FakeExpandDaemon.
inline HandTree build_tree(std::string_view name, const std::vector<HandLeaf>& leaves, int fanout = 4,
                           int32_t database = 0, bool directory = true) {
  HandTree tree;
  std::vector<hand::Child> level;
  for (const HandLeaf& leaf : leaves) {
    std::vector<std::vector<uint8_t>> values;
    for (const HandNode& node : leaf.nodes) values.push_back(hand::stored_value(node.value, database));
    const uint64_t block =
        hand::new_block(blk_data, database, [&](uint8_t* page) { hand::fill_data(page, name, leaf.nodes, values); });
    tree.leaves.push_back(block);
    level.push_back({block, leaf.low ? *leaf.low : leaf.nodes.empty() ? TestKey{} : leaf.nodes.front().key});
  }
  while (level.size() > 1) {
    std::vector<hand::Child> up;
    std::vector<uint64_t> blocks;
    for (size_t from = 0; from < level.size();) {
      size_t n = std::min(level.size() - from, size_t(fanout));
      if (level.size() - from - n == 1) ++n;
      const uint64_t block = hand::new_block(blk_pointer, database,
                                             [&](uint8_t* page) { hand::fill_pointer(page, name, &level[from], n); });
      up.push_back({block, level[from].low});
      blocks.push_back(block);
      from += n;
    }
    tree.above.push_back(blocks);
    level = up;
  }
  tree.root = level.at(0).block;
  if (directory) hand::enter_directory(name, tree.root, database);
  return tree;
}

// A tree as lopsided as KILL can leave one: pointer block i (1 to `levels`) holds a data
// block with the node (i) and, as its rightmost child, pointer block i + 1; the last
// holds the data blocks of (levels) and (levels + 1), at depth levels + 1.
inline HandTree build_caterpillar(std::string_view name, int levels, int32_t database = 0) {
  HandTree tree;
  const auto leaf = [&](int i) {
    const std::vector<HandNode> nodes = {{key_of({"i:" + std::to_string(i)}), "v"}};
    const std::vector<std::vector<uint8_t>> values = {hand::stored_value("v", database)};
    const uint64_t block =
        hand::new_block(blk_data, database, [&](uint8_t* page) { hand::fill_data(page, name, nodes, values); });
    tree.leaves.insert(tree.leaves.begin(), block);
    return hand::Child{block, nodes[0].key};
  };
  hand::Child below = leaf(levels + 1);
  for (int i = levels; i >= 1; --i) {
    const hand::Child children[] = {leaf(i), below};
    const uint64_t block =
        hand::new_block(blk_pointer, database, [&](uint8_t* page) { hand::fill_pointer(page, name, children, 2); });
    tree.above.push_back({block});
    below = {block, children[0].low};
  }
  tree.root = below.block;
  hand::enter_directory(name, tree.root, database);
  return tree;
}

// Leaves of `per_leaf` nodes each from the ascending keys, the values "v" + index.
inline std::vector<HandLeaf> leaves_of(const std::vector<TestKey>& keys, size_t per_leaf) {
  std::vector<HandLeaf> leaves;
  for (size_t i = 0; i < keys.size(); ++i) {
    if (i % per_leaf == 0) leaves.emplace_back();
    leaves.back().nodes.push_back({keys[i], cat({"v", std::to_string(i)})});
  }
  return leaves;
}

}  // namespace kovra::test
