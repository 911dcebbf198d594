// What the SET, long-value and fault tests share: keys and values of chosen sizes, a
// model of what the tree must hold, and looks at the blocks a tree is made of.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "engine/storage/btree/db_gbl_tree_path.h"
#include "engine/storage/shared/db_stat.h"
#include "tests/storage/gbl_tree_builder.h"
#include "tests/storage/gbl_tree_fixture.h"

namespace kovra::test {

// n letters that differ with their position and the seed, so that a piece out of place
// shows.
inline std::string letters(size_t n, int seed = 0) {
  std::string s(n, 'a');
  for (size_t i = 0; i < n; ++i) s[i] = char('a' + (i * 7 + size_t(seed) * 3 + i / 26) % 26);
  return s;
}
inline std::string string_value(size_t n, int seed = 0) { return "s:" + letters(n, seed); }

// A key of `bytes` encoded bytes (at least 9; at most 4 subscripts of 250 characters) whose
// first subscript orders it by i, so that such keys share no leading subscript.
inline TestKey sized_key(int i, size_t bytes) {
  const StringStackMark mark;
  TestKey k;
  size_t left = bytes;
  for (int part = 0; part < 4 && (part == 0 || left > 2); ++part) {
    std::string s = part == 0 ? std::to_string(1000000 + i) : "";
    // A string subscript of n characters takes n + 2 bytes.
    const size_t n = std::min(kMaxStringSubscript, left > 2 ? left - 2 : 0);
    if (s.size() < n) s += letters(n - s.size(), part);
    k.length += rt_gbl_key_encode_subscript(k.bytes + k.length, make("s:" + s));
    ++k.count;
    left = left > s.size() + 2 ? left - s.size() - 2 : 0;
  }
  return k;
}

// The shared counter with what this process counted in its batches added first, as the
// end of a run of M code adds it.
inline int32_t stat_count(StatCounter counter) {
  stat_flush_batched();
  return stat_block_open()->accumulators[counter];
}

inline uint8_t map_type(uint64_t block, int32_t database = 0) {
  return db_map_entry(pool_copy(db_mb_map_of(block), database).data(), block % kBlocksPerMb)[0];
}

// The nodes a tree must hold, by key.
class TreeModel {
 public:
  explicit TreeModel(uint64_t root, std::string_view name = "X") : root_(root), name_(name) {}
  uint64_t root() const { return root_; }
  // SET through the tree and into the model; the pool is flushed when it runs short.
  void put(const TestKey& k, const std::string& value) {
    hand::make_room();
    const StringStackMark mark;
    const CacheSection section(kGblTreePages);
    db_gbl_tree_set(name_, k.bytes, 0, root_, k.count, make(value), k.tag(), false);
    nodes_[show_key(k)] = {k, value};
  }
  // Every node reads back with its value.
  void expect_all() const {
    int wrong = 0;
    for (const auto& [shown, node] : nodes_) {
      const StringStackMark mark;
      const CacheSection section(kGblTreePages);
      const Value* v = db_gbl_tree_find(0, root_, node.first.bytes, node.first.count, node.first.tag());
      const std::string got = v ? show(v) : "<none>";
      if (got != show(make(node.second)) && ++wrong <= 3)
        ADD_FAILURE() << shown.substr(0, 40) << ": " << got.substr(0, 40) << " instead of "
                      << node.second.substr(0, 40);
    }
    EXPECT_EQ(wrong, 0) << "of " << nodes_.size() << " nodes";
  }
  size_t size() const { return nodes_.size(); }

 private:
  uint64_t root_;
  std::string name_;
  std::map<std::string, std::pair<TestKey, std::string>> nodes_;
};

// One block of a tree as a walk from its root meets it.
struct TreeBlock {
  uint64_t block = 0;
  int level = 0;  // 0: the root
  std::vector<uint8_t> page;
};

// The tree's blocks, each level in key order.
inline std::vector<TreeBlock> tree_blocks(uint64_t root, int32_t database = 0) {
  std::vector<TreeBlock> out{{root, 0, pool_copy(root, database)}};
  for (size_t i = 0; i < out.size(); ++i) {
    if (db_block_type(out[i].page.data()) != blk_pointer) continue;
    const std::vector<uint8_t> page = out[i].page;
    const int level = out[i].level + 1;
    TreeCursor c;
    for (bool more = tree_cursor_first(c, page.data()); more; more = tree_cursor_next(c))
      out.push_back({c.entry.child, level, pool_copy(c.entry.child, database)});
    const uint64_t last = tree_rightmost_child(page.data());
    out.push_back({last, level, pool_copy(last, database)});
  }
  return out;
}

inline int entry_count(const std::vector<uint8_t>& page) {
  TreeCursor c;
  int n = 0;
  for (bool more = tree_cursor_first(c, page.data()); more; more = tree_cursor_next(c)) ++n;
  return n;
}

// The whole keys of a block's entries, shown.
inline std::vector<std::string> entry_keys(const std::vector<uint8_t>& page) {
  std::vector<std::string> keys;
  TreeCursor c;
  for (bool more = tree_cursor_first(c, page.data()); more; more = tree_cursor_next(c)) {
    uint8_t key[kMaxKeyBytes];
    tree_entry_key(c.entry, key);
    keys.push_back(show_key(key, c.entry.count()));
  }
  return keys;
}

// The stored value of a node as its data block holds it (empty when there is none).
inline std::vector<uint8_t> stored_value(uint64_t root, const TestKey& k, int32_t database = 0) {
  const CacheSection section(kGblTreePages);
  TreePath path;
  tree_descend(database, root, k.bytes, k.count, path);
  const uint8_t* stored = tree_search_data(path.leaf().ref.page, k.bytes, k.count, k.tag());
  std::vector<uint8_t> out;
  if (stored) out.assign(stored, stored + tree_stored_value_size(stored));
  tree_path_release(path);
  return out;
}

// The blocks of a long value's chain from its first, following next.
inline std::vector<uint64_t> chain_blocks(uint64_t first, int32_t database = 0) {
  std::vector<uint64_t> chain;
  for (uint64_t block = first; block != 0 && chain.size() <= 8;
       block = tree_field<uint64_t>(pool_copy(block, database).data(), kLongNextOffset))
    chain.push_back(block);
  return chain;
}

}  // namespace kovra::test
