// The split of a data block that a key appended after its last entry overfills, cut
// there from the entry the search left (BlockEdit::last_entry) without a walk of the
// block: it must choose and make the very blocks the walk over every entry makes. The
// split of a key inserted right after the entry the last SET put there
// (BlockEdit::after_entry): cut right after it past the middle, at every place of a
// full block.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "engine/storage/btree/db_gbl_tree_split.h"
#include "tests/storage/gbl_tree_builder.h"
#include "tests/storage/gbl_tree_set_support.h"

namespace kovra::test {
namespace {

// The block's entries in order, with the last one's offset and the base the search
// leaves there (its own subscripts when it stores its whole key).
struct AppendBlock {
  std::vector<uint8_t> page = std::vector<uint8_t>(kBlockSize);
  size_t last = 0;
  const uint8_t* last_base = nullptr;
};

struct AppendSplitCase {
  const char* name;
  std::function<TestKey(int)> key;  // ascending in i
  size_t value;                     // bytes of each value's text
};

class GblTreeSplitTest : public GblTreeTest {
 protected:
  // Nodes 0, 1, ... into one data block for as long as they fit; `next` gets the first
  // that does not.
  static void fill(AppendBlock& f, const AppendSplitCase& c, int* next) {
    std::vector<HandNode> nodes;
    nodes.reserve(kTreeSpace / 8);  // `base` points into it
    std::vector<std::vector<uint8_t>> values;
    size_t used = 0;
    const TestKey* base = nullptr;
    for (int i = 0;; ++i) {
      HandNode node{c.key(i), string_value(c.value, i)};
      std::vector<uint8_t> stored = hand::stored_value(node.value, 0);
      const TestKey* b = base;
      const hand::KeyPart part = hand::compress(b, node.key);
      if (used + kDataEntryHeader + part.bytes + stored.size() > kTreeSpace) {
        *next = i;
        break;
      }
      used += kDataEntryHeader + part.bytes + stored.size();
      nodes.push_back(node);
      values.push_back(std::move(stored));
      if (part.shared == 0) base = &nodes.back().key;
    }
    hand::fill_data(f.page.data(), "X", nodes, values);
    TreeCursor cursor;
    for (bool more = tree_cursor_first(cursor, f.page.data()); more; more = tree_cursor_next(cursor))
      f.last = cursor.entry.offset;
    f.last_base = cursor.base;
  }

  // The append of `key` with `value` (stored bytes) after the block's last entry.
  static BlockEdit append_edit(const AppendBlock& f, const TestKey& key, const uint8_t* value, bool with_last) {
    BlockEdit edit;
    edit.page = const_cast<uint8_t*>(f.page.data());
    const size_t end = kTreeHeaderSize + tree_used(edit.page);
    tree_edit_place(edit, key.bytes, key.count, end, tree_base_at(edit.page, end));
    edit.entry.tag = key.tag();
    edit.entry.value = value;
    edit.entry.value_size = tree_value_store_size(value);
    if (with_last) {
      edit.last_entry = f.last;
      edit.last_base = f.last_base;
    }
    return edit;
  }

  struct Halves {
    SplitPlan plan;
    std::vector<uint8_t> left = std::vector<uint8_t>(kBlockSize);
    std::vector<uint8_t> right = std::vector<uint8_t>(kBlockSize);
  };

  // Plans and applies the split; the left half into the block itself, or for a root
  // into a new block.
  static Halves split(const BlockEdit& edit, bool root) {
    Halves h;
    tree_plan_split(edit, h.plan);
    std::vector<uint8_t> page(edit.page, edit.page + kBlockSize);
    BlockEdit on_copy = edit;
    on_copy.page = page.data();
    tree_init(h.right.data(), blk_data, "X");
    uint8_t* left = page.data();
    if (root) {
      tree_init(h.left.data(), blk_data, "X");
      left = h.left.data();
    }
    tree_split_apply(on_copy, h.plan, left, h.right.data());
    if (!root) h.left = page;
    return h;
  }

  static std::vector<uint8_t> used_bytes(const std::vector<uint8_t>& page) {
    return std::vector<uint8_t>(page.begin() + 4, page.begin() + kTreeHeaderSize + tree_used(page.data()));
  }
};

TEST_F(GblTreeSplitTest, AnAppendCutAtTheLastEntryMakesTheBlocksTheWalkMakes) {
  const AppendSplitCase cases[] = {
      {"integers", [](int i) { return key_of({"i:" + std::to_string(i)}); }, 4},
      // Every entry but the first of a run shares the first subscript with its base.
      {"under a shared subscript", [](int i) { return key_of({"i:" + std::to_string(1 + i / 50), "i:" + std::to_string(i)}); }, 10},
      // Three nodes of about 3 KB: the block's last entry is its second.
      {"keys and values near the limits", [](int i) { return sized_key(i, 1004); }, kMaxInlineString},
      // Two subscripts of 250 characters each under a shared first one.
      {"long shared keys", [](int i) { return key_of({"s:k", "s:" + letters(240, i) + std::to_string(100 + i), "i:1"}); }, 60},
  };
  for (const AppendSplitCase& c : cases) {
    for (const bool root : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (root ? ", root" : ""));
      const StringStackMark mark;
      AppendBlock f;
      int next = 0;
      fill(f, c, &next);
      ASSERT_GT(f.last, kTreeHeaderSize) << "the block holds one entry";
      const TestKey key = c.key(next);
      const uint8_t* value = rt_var_raw(test::make(string_value(c.value, next)));
      const Halves fast = split(append_edit(f, key, value, true), root);
      const Halves walked = split(append_edit(f, key, value, false), root);
      EXPECT_EQ(fast.plan.cut, f.last);
      EXPECT_EQ(walked.plan.cut, 0u);
      ASSERT_EQ(fast.plan.separator_count, walked.plan.separator_count);
      EXPECT_EQ(show_key(fast.plan.separator, fast.plan.separator_count),
                show_key(walked.plan.separator, walked.plan.separator_count));
      EXPECT_EQ(used_bytes(fast.left), used_bytes(walked.left));
      EXPECT_EQ(used_bytes(fast.right), used_bytes(walked.right));
      // The right block starts with the old last entry, whole, and ends with the new one.
      std::vector<std::string> right;
      TreeCursor cursor;
      for (bool more = tree_cursor_first(cursor, fast.right.data()); more; more = tree_cursor_next(cursor)) {
        uint8_t whole[kMaxKeyBytes];
        tree_entry_key(cursor.entry, whole);
        right.push_back(show_key(whole, cursor.entry.count()));
      }
      EXPECT_EQ(right, (std::vector<std::string>{show_key(c.key(next - 1)), show_key(key)}));
    }
  }
}

TEST_F(GblTreeSplitTest, AnInsertRightAfterTheLastKeySetCutsAfterItPastTheMiddle) {
  // Full blocks of the keys 2, 4, 6, ...; the key 2p + 1 goes in at place p, right after
  // the key 2p. The halves are made by byte runs of the block. The entry the last SET put there is none, 2p's, or another one (2p - 2's,
  // or for p < 2 the last): only 2p's moves the cut.
  const struct {
    const char* name;
    std::function<TestKey(int)> key;  // ascending in i
    size_t value;
  } cases[] = {
      {"integers", [](int i) { return key_of({"i:" + std::to_string(i)}); }, 4},
      // Every entry but the first shares the first subscript: the right block's first
      // entry is written whole.
      {"under a shared subscript", [](int i) { return key_of({"s:k", "i:" + std::to_string(i)}); }, 10},
      {"keys and values near the limits", [](int i) { return sized_key(i, 1004); }, kMaxInlineString},
  };
  enum class LastSet { none, before, other };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const StringStackMark mark;
    AppendBlock f;
    int n = 0;
    fill(f, AppendSplitCase{c.name, [&](int i) { return c.key(2 * i + 2); }, c.value}, &n);
    const std::vector<std::string> old = entry_keys(f.page);
    ASSERT_EQ(old.size(), size_t(n));
    std::vector<size_t> offsets;
    TreeCursor cursor;
    for (bool more = tree_cursor_first(cursor, f.page.data()); more; more = tree_cursor_next(cursor))
      offsets.push_back(cursor.entry.offset);
    for (int p = 0; p < n; ++p) {
      SCOPED_TRACE("at " + std::to_string(p) + " of " + std::to_string(n));
      const TestKey key = c.key(2 * p + 1);
      const uint8_t* value = rt_var_raw(test::make(string_value(c.value, p)));
      std::vector<std::string> keys = old;
      keys.insert(keys.begin() + p, show_key(key));
      // The nodes in order: the halves must be the blocks that hold them as a tree writes
      // them (every key here shares all it can with its base, the new one too).
      std::vector<HandNode> nodes;
      for (int i = 0; i < n; ++i) nodes.push_back({c.key(2 * i + 2), string_value(c.value, i)});
      nodes.insert(nodes.begin() + p, HandNode{key, string_value(c.value, p)});
      const auto written = [&](size_t begin, size_t end) {
        const std::vector<HandNode> part(nodes.begin() + long(begin), nodes.begin() + long(end));
        std::vector<std::vector<uint8_t>> values;
        for (const HandNode& node : part) values.push_back(hand::stored_value(node.value, 0));
        std::vector<uint8_t> page(kBlockSize);
        hand::fill_data(page.data(), "X", part, values);
        return used_bytes(page);
      };
      int plain_at = -1;
      for (const LastSet last : {LastSet::none, LastSet::other, LastSet::before}) {
        BlockEdit edit;
        edit.page = f.page.data();
        tree_edit_place(edit, key.bytes, key.count, offsets[size_t(p)], tree_base_at(edit.page, offsets[size_t(p)]));
        edit.entry.tag = key.tag();
        edit.entry.value = value;
        edit.entry.value_size = tree_value_store_size(value);
        if (last == LastSet::before && p > 0) edit.after_entry = offsets[size_t(p - 1)];
        if (last == LastSet::other) edit.after_entry = offsets[size_t(p >= 2 ? p - 2 : n - 1)];
        const Halves h = split(edit, false);
        const std::vector<std::string> left = entry_keys(h.left);
        const std::vector<std::string> right = entry_keys(h.right);
        ASSERT_FALSE(left.empty());
        ASSERT_FALSE(right.empty());
        std::vector<std::string> both = left;
        both.insert(both.end(), right.begin(), right.end());
        EXPECT_EQ(both, keys);
        EXPECT_EQ(show_key(h.plan.separator, h.plan.separator_count), right.front());
        EXPECT_EQ(h.plan.at, int(left.size()));
        // (At place 0 the old first entry goes on storing its whole key.)
        if (p > 0) {
          EXPECT_EQ(used_bytes(h.left), written(0, left.size()));
        }
        EXPECT_EQ(used_bytes(h.right), written(left.size(), nodes.size()));
        if (last == LastSet::none) {
          plain_at = h.plan.at;
        } else if (last == LastSet::other || p == 0) {
          EXPECT_EQ(h.plan.at, plain_at);
        } else if (p + 1 < n) {
          EXPECT_EQ(h.plan.at, std::max(plain_at, p + 1)) << "the middle rule cuts at " << plain_at;
        } else {
          // Before the last entry: right after the new one when the left block holds it.
          EXPECT_GE(h.plan.at, plain_at);
        }
      }
    }
  }
}

}  // namespace
}  // namespace kovra::test
