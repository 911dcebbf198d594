// $ORDER and $QUERY over a global's B-tree, both ways: the examples of ^X, starts from
// the empty subscript, trees of every depth checked step by step against a model, and
// trees whose separators no longer have nodes or whose blocks hold nothing.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "platform/file_io.h"
#include "tests/storage/gbl_tree_builder.h"
#include "tests/support/file_faults.h"
#include "tests/support/key_order.h"
#include "tests/support/storage_probes.h"
#include "tests/support/text.h"

namespace kovra::test {
namespace {

using GblTreeWalkTest = GblTreeTest;

enum WalkKind { order_next, order_prev, query_next, query_prev };

const char* walk_name(WalkKind w) {
  static const char* const names[] = {"order_next", "order_prev", "query_next", "query_prev"};
  return names[w];
}

// One $QUERY step: k becomes the node found; false when there is none.
bool query_step(bool next, uint64_t root, TestKey& k) {
  const CacheSection section(kGblTreePages);
  uint8_t out[kMaxKeyBytes];
  int32_t count = -1;
  const int found = next ? db_gbl_tree_query_next(0, k.bytes, root, k.count, out, &count)
                         : db_gbl_tree_query_prev(0, k.bytes, root, k.count, out, &count);
  if (found) k = key_from(out, count);
  return found != 0;
}

// The walk's answer: the subscript (order) or the whole key (query) as "(...)", "" for
// the empty key, "<none>" when there is none. `n` 0: the key's count.
std::string walk(WalkKind w, uint64_t root, const TestKey& k, int n = 0) {
  if (w == query_next || w == query_prev) {
    TestKey found = k;
    return query_step(w == query_next, root, found) ? show_key(found) : "<none>";
  }
  const CacheSection section(kGblTreePages);
  uint8_t out[kMaxEncodedSubscript];
  const int32_t level = n > 0 ? n : k.count;
  const int found = w == order_next ? db_gbl_tree_order_next(0, k.bytes, root, level, out)
                                    : db_gbl_tree_order_prev(0, k.bytes, root, level, out);
  return found ? show_key(out, 1) : "<none>";
}

struct WalkCase {
  WalkKind kind;
  std::vector<std::string> from;
  int level;  // 0: the key's count
  std::string expected;
};

void expect_walks(uint64_t root, const std::vector<WalkCase>& cases) {
  for (const WalkCase& c : cases) {
    const TestKey k = key_of(c.from);
    EXPECT_EQ(walk(c.kind, root, k, c.level), c.expected) << walk_name(c.kind) << " from " << show_key(k);
  }
}

// ^X(1), ^X(1,5), ^X(2), and ^X itself when `with_value`.
std::vector<HandNode> example_nodes(bool with_value) {
  std::vector<HandNode> nodes;
  if (with_value) nodes.push_back({TestKey{}, "top"});
  nodes.push_back({key_of({"i:1"}), "one"});
  nodes.push_back({key_of({"i:1", "i:5"}), "one five"});
  nodes.push_back({key_of({"i:2"}), "two"});
  return nodes;
}

// The same walks whether the nodes share one data block or lie one to a block under
// pointer levels, and whether ^X has a value or not (only the backward $QUERY from the
// first subscript sees the difference).
TEST_F(GblTreeWalkTest, WalksTheExampleGlobal) {
  for (const bool with_value : {false, true}) {
    for (const bool spread : {false, true}) {
      SCOPED_TRACE(std::string(with_value ? "^X has a value" : "^X has none") + (spread ? ", spread" : ", one block"));
      std::vector<HandLeaf> leaves;
      for (const HandNode& node : example_nodes(with_value)) {
        if (leaves.empty() || spread) leaves.emplace_back();
        leaves.back().nodes.push_back(node);
      }
      const HandTree tree = build_tree(spread ? "XS" : "X", leaves, 2);
      ASSERT_EQ(tree.above.empty(), !spread);
      expect_walks(tree.root, {
                                  {order_next, {""}, 0, "(1)"},
                                  {order_next, {"i:1"}, 0, "(2)"},
                                  {order_next, {"i:2"}, 0, "<none>"},
                                  {order_next, {"i:0"}, 0, "(1)"},
                                  {order_next, {"i:1", "i:5"}, 1, "(2)"},
                                  {order_prev, {""}, 0, "(2)"},
                                  {order_prev, {"i:2"}, 0, "(1)"},
                                  {order_prev, {"i:1"}, 0, "<none>"},
                                  {order_prev, {"i:9"}, 0, "(2)"},
                                  {order_next, {"i:1", ""}, 0, "(5)"},
                                  {order_prev, {"i:1", ""}, 0, "(5)"},
                                  {order_next, {"i:1", "i:5"}, 0, "<none>"},
                                  {order_prev, {"i:1", "i:5"}, 0, "<none>"},
                                  {order_next, {"i:2", ""}, 0, "<none>"},
                                  {order_prev, {"i:2", ""}, 0, "<none>"},
                                  {order_prev, {"i:0", ""}, 0, "<none>"},
                                  {query_next, {}, 0, "(1)"},
                                  {query_next, {"i:1"}, 0, "(1,5)"},
                                  {query_next, {"i:1", ""}, 0, "(1,5)"},
                                  {query_next, {"i:1", "i:5"}, 0, "(2)"},
                                  {query_next, {"i:2"}, 0, "<none>"},
                                  {query_prev, {"i:2"}, 0, "(1,5)"},
                                  {query_prev, {"i:1", "i:5"}, 0, "(1)"},
                                  {query_prev, {""}, 0, "(2)"},
                                  {query_prev, {"i:1", ""}, 0, "(1,5)"},
                                  {query_prev, {"i:3"}, 0, "(2)"},
                                  {query_prev, {"i:1"}, 0, with_value ? "" : "<none>"},
                                  {query_prev, {}, 0, "<none>"},
                              });
    }
  }
}

// Separators whose nodes were killed, and data blocks left without a node: the answer
// lies beyond the subtree the separators choose, sometimes several blocks away, and a
// separator is never an answer by itself.
TEST_F(GblTreeWalkTest, CrossesSubtreesWithoutAnAnswer) {
  const auto leaf = [](std::vector<int> numbers, std::optional<int> low = std::nullopt) {
    HandLeaf l;
    for (const int i : numbers) l.nodes.push_back({key_of({"i:" + std::to_string(i)}), "v"});
    if (low) l.low = key_of({"i:" + std::to_string(*low)});
    return l;
  };
  // Separators 5 and 8 have no node; 3, 4 and 6 head blocks without nodes.
  const HandTree tree =
      build_tree("X", {leaf({1, 2}), leaf({}, 3), leaf({}, 4), leaf({7}, 5), leaf({}, 6), leaf({9, 10}, 8)}, 2);
  ASSERT_GE(tree.above.size(), 2u) << "the empty blocks lie under different pointer blocks";
  expect_walks(tree.root, {
                              {order_prev, {"i:7"}, 0, "(2)"},
                              {order_prev, {"i:6"}, 0, "(2)"},
                              {order_prev, {"i:5"}, 0, "(2)"},
                              {order_prev, {"i:9"}, 0, "(7)"},
                              {order_prev, {"i:8"}, 0, "(7)"},
                              {order_prev, {""}, 0, "(10)"},
                              {order_prev, {"i:1"}, 0, "<none>"},
                              {order_next, {"i:2"}, 0, "(7)"},
                              {order_next, {"i:3"}, 0, "(7)"},
                              {order_next, {"i:7"}, 0, "(9)"},
                              {order_next, {"i:10"}, 0, "<none>"},
                              {order_next, {"i:100"}, 0, "<none>"},
                              {query_next, {"i:2"}, 0, "(7)"},
                              {query_next, {"i:5"}, 0, "(7)"},
                              {query_next, {"i:8"}, 0, "(9)"},
                              {query_prev, {"i:7"}, 0, "(2)"},
                              {query_prev, {"i:5"}, 0, "(2)"},
                              {query_prev, {"i:9"}, 0, "(7)"},
                              {query_prev, {"i:100"}, 0, "(10)"},
                              {query_prev, {"i:1"}, 0, "<none>"},
                          });
}

// Trees left lopsided by KILL are walked down to the deepest data block the tree may
// have; a path one block deeper is damage.
TEST_F(GblTreeWalkTest, FollowsPathsUpToTheDepthLimit) {
  const HandTree deepest = build_caterpillar("D", kGblTreeMaxDepth - 1);
  const std::string last = "(" + std::to_string(kGblTreeMaxDepth) + ")";
  expect_walks(deepest.root, {
                                 {order_next, {""}, 0, "(1)"},
                                 {order_prev, {""}, 0, last},
                                 {query_prev, {""}, 0, last},
                                 {query_next, {"i:1"}, 0, "(2)"},
                                 {order_next, {"i:2"}, 0, "(3)"},
                                 {query_prev, {"i:2"}, 0, "(1)"},
                             });
  std::vector<std::string> forward;
  for (TestKey k; forward.size() <= size_t(kGblTreeMaxDepth) && query_step(true, deepest.root, k);)
    forward.push_back(show_key(k));
  EXPECT_EQ(forward.size(), size_t(kGblTreeMaxDepth));

  // (24) and (25) lie one block too deep.
  const HandTree too_deep = build_caterpillar("E", kGblTreeMaxDepth);
  for (const WalkKind w : {order_next, order_prev, query_next, query_prev}) {
    SCOPED_TRACE(walk_name(w));
    const bool backward = w == order_prev || w == query_prev;
    const TestKey from = key_of({"i:" + std::to_string(kGblTreeMaxDepth + (backward ? 1 : 0))});
    const std::string error = raised([&] { walk(w, too_deep.root, from); });
    EXPECT_NE(error.find("DATABASE"), std::string::npos) << error;
    EXPECT_TRUE(sound(db_check_pool()));
  }
  EXPECT_EQ(walk(order_next, too_deep.root, key_of({"i:1"})), "(2)") << "short paths still walk";
}

// ---- a model of the global: sorted keys and walks by brute force ------------------------

const uint8_t* subscript(const TestKey& k, int i) {
  const uint8_t* p = k.bytes;
  for (int j = 0; j < i; ++j) p += 1 + *p;
  return p;
}

bool less_key(const TestKey& a, const TestKey& b) { return key_compare(a.bytes, a.count, b.bytes, b.count) < 0; }

// B begins with K's first `n` subscripts (below: and has more).
bool starts_with(const TestKey& b, const TestKey& k, int n) {
  return b.count >= n && key_compare(b.bytes, n, k.bytes, n) == 0;
}
bool below(const TestKey& b, const TestKey& k, int n) { return b.count > n && starts_with(b, k, n); }

struct Model {
  std::vector<TestKey> keys;  // ascending

  std::string order(bool next, const TestKey& k, int n) const {
    const uint8_t* mine = subscript(k, n - 1);
    const uint8_t* best = nullptr;
    for (const TestKey& b : keys) {
      if (!below(b, k, n - 1)) continue;
      const uint8_t* s = subscript(b, n - 1);
      const bool wanted = next ? rt_gbl_key_compare_subscript(s, mine) > 0
                               : mine[0] == 0 || rt_gbl_key_compare_subscript(s, mine) < 0;
      if (wanted && (!best || (rt_gbl_key_compare_subscript(s, best) < 0) == next)) best = s;
    }
    return best ? show_key(best, 1) : "<none>";
  }

  std::string query(bool next, const TestKey& k) const {
    const TestKey* found = nullptr;
    const bool from_end = !next && k.count > 0 && subscript(k, k.count - 1)[0] == 0;
    for (const TestKey& b : keys) {
      // From an empty last subscript: every node before its parent, the parent and all below it.
      const bool wanted = next       ? less_key(k, b)
                          : from_end ? key_compare(b.bytes, b.count, k.bytes, k.count - 1) < 0 ||
                                           starts_with(b, k, k.count - 1)
                                     : less_key(b, k);
      if (wanted && (next ? !found : true)) found = &b;
    }
    return found ? show_key(*found) : "<none>";
  }
};

// Up to `max_count` subscripts from a small pool, so that nodes share prefixes; string
// subscripts get `pad` more copies of their last character (long keys, deep trees).
TestKey random_key(std::mt19937& random, int max_count, size_t pad = 0) {
  static const char* const pool[] = {"i:0", "i:1", "i:2", "i:7", "i:-3", "d:2.5", "i:40", "i:123456", "a", "b",
                                     "ab", "abc", "z", "zz", "B", "%"};
  std::vector<std::string> subscripts;
  const int count = 1 + int(random() % unsigned(max_count));
  for (int i = 0; i < count; ++i) {
    std::string s = pool[random() % std::size(pool)];
    if (s.find(':') == std::string::npos) s += std::string(pad, s.back());
    subscripts.push_back(s);
  }
  return key_of(subscripts);
}

Model random_model(std::mt19937& random, size_t size, bool with_top) {
  Model m;
  if (with_top) m.keys.push_back(TestKey{});
  for (size_t i = 0; i < size; ++i) m.keys.push_back(random_key(random, 4));
  std::sort(m.keys.begin(), m.keys.end(), less_key);
  m.keys.erase(std::unique(m.keys.begin(), m.keys.end(),
                           [](const TestKey& a, const TestKey& b) { return !less_key(a, b) && !less_key(b, a); }),
               m.keys.end());
  return m;
}

// $QUERY forward from the empty key visits every node after it in order, backward from
// the empty first subscript every node, ^X itself last; random keys, present or not, and
// the same keys with an empty last subscript get the model's answer from all four walks
// at every level.
void expect_model(uint64_t root, const Model& m, std::mt19937& random, int probes) {
  std::vector<std::string> expected;
  for (const TestKey& k : m.keys) expected.push_back(show_key(k));
  std::vector<std::string> backward;
  for (TestKey k = key_of({""}); backward.size() <= m.keys.size() && query_step(false, root, k);)
    backward.push_back(show_key(k));
  EXPECT_EQ(backward, std::vector<std::string>(expected.rbegin(), expected.rend()));
  if (m.keys.front().count == 0) expected.erase(expected.begin());
  std::vector<std::string> forward;
  for (TestKey k; forward.size() <= m.keys.size() && query_step(true, root, k);) forward.push_back(show_key(k));
  EXPECT_EQ(forward, expected);

  for (int p = 0; p < probes; ++p) {
    TestKey probe = random() % 2 ? random_key(random, 4) : m.keys[random() % m.keys.size()];
    if (probe.count == 0) continue;
    if (random() % 4 == 0) {  // the last subscript empty
      probe.length = rt_gbl_key_length(probe.count - 1, probe.bytes);
      probe.bytes[probe.length++] = 0;
    }
    SCOPED_TRACE("from " + show_key(probe));
    EXPECT_EQ(walk(query_next, root, probe), m.query(true, probe));
    EXPECT_EQ(walk(query_prev, root, probe), m.query(false, probe));
    for (int n = 1; n <= probe.count; ++n) {
      EXPECT_EQ(walk(order_next, root, probe, n), m.order(true, probe, n)) << "level " << n;
      EXPECT_EQ(walk(order_prev, root, probe, n), m.order(false, probe, n)) << "level " << n;
    }
  }
}

// Trees of the same nodes in shapes from one block to a dozen levels.
TEST_F(GblTreeWalkTest, WalksAgreeWithAModelInTreesOfEveryShape) {
  const FakeExpandDaemon expand;
  struct Shape {
    size_t nodes;
    size_t per_leaf;
    int fanout;
  };
  const Shape shapes[] = {{60, 100, 2}, {1500, 2, 2}, {1500, 7, 3}, {3000, 60, 20}};
  std::mt19937 random(20261214);
  int global = 0;
  for (const Shape& shape : shapes) {
    SCOPED_TRACE("leaves of " + std::to_string(shape.per_leaf) + ", fan-out " + std::to_string(shape.fanout));
    const Model m = random_model(random, shape.nodes, global % 2 == 1);
    const HandTree tree = build_tree(cat({"M", std::to_string(global++)}), leaves_of(m.keys, shape.per_leaf), shape.fanout);
    flush_dirty_pages();
    expect_model(tree.root, m, random, 500);
  }
}

// $DATA as the global access layer asks it: 0, 1, 10 or 11 as an int32.
std::string data_of(uint64_t root, const TestKey& k) {
  const StringStackMark mark;
  const CacheSection section(kGblTreePages);
  return show(db_gbl_tree_data(0, root, k.bytes, k.count, nullptr));
}

// The examples on the tree SET builds, and $DATA, whose descendant test is a forward
// walk.
TEST_F(GblTreeWalkTest, WalksAndDataOnATreeThatSetBuilds) {
  const uint64_t root = global_root("X");
  set(root, key_of({"i:1"}), "one");
  set(root, key_of({"i:1", "i:5"}), "one five");
  set(root, key_of({"i:2"}), "two");
  expect_walks(root, {
                         {order_next, {""}, 0, "(1)"},
                         {order_next, {"i:1"}, 0, "(2)"},
                         {order_next, {"i:2"}, 0, "<none>"},
                         {order_prev, {""}, 0, "(2)"},
                         {query_next, {"i:1"}, 0, "(1,5)"},
                         {query_prev, {"i:2"}, 0, "(1,5)"},
                         {query_prev, {"i:1"}, 0, "<none>"},
                     });
  const struct {
    std::vector<std::string> key;
    const char* data;
  } data[] = {
      {{}, "i:10"},   {{"i:1"}, "i:11"}, {{"i:1", "i:5"}, "i:1"}, {{"i:2"}, "i:1"},
      {{"i:0"}, "i:0"}, {{"i:3"}, "i:0"}, {{"i:1", "i:6"}, "i:0"}, {{"i:1", ""}, "i:0"},
  };
  for (const auto& d : data) EXPECT_EQ(data_of(root, key_of(d.key)), d.data) << show_key(key_of(d.key));

  set(root, TestKey{}, "top");
  EXPECT_EQ(data_of(root, TestKey{}), "i:11");
  EXPECT_EQ(walk(query_prev, root, key_of({"i:1"})), "");
  EXPECT_TRUE(sound(db_check(0)));
}

// Thousands of SETs with values up to long ones, then deletions at random and of whole
// ranges (blocks emptied and freed, pointer blocks collapsed, separators left without
// their nodes): after each phase every walk agrees with the model, and no walk returns a
// subscript whose nodes are gone.
TEST_F(GblTreeWalkTest, WalksAgreeWithAModelThroughSetsAndDeletions) {
  const FakeExpandDaemon expand;
  std::mt19937 random(1107);
  const uint64_t root = global_root("W");
  std::set<TestKey, decltype(&less_key)> nodes(less_key);
  const auto room = [&] {
    if (buf_changed_pages(pool()) > pool().count / 2) flush_dirty_pages();
  };
  for (int i = 0; i < 4000; ++i) {
    const TestKey k = random_key(random, 4, 120);
    const size_t size = random() % 8 == 0 ? 2049 + random() % 6000 : random() % 1500;
    room();
    set(root, k, "s:" + std::string(size, char('a' + i % 26)), "W");
    nodes.insert(k);
  }
  const auto check = [&](const char* phase) {
    SCOPED_TRACE(phase);
    flush_dirty_pages();
    const CheckReport report = db_check(0);
    ASSERT_TRUE(report.sound()) << report.text();
    ASSERT_EQ(report.globals.size(), 1u);
    EXPECT_EQ(report.globals[0].nodes, nodes.size());
    expect_model(root, Model{std::vector<TestKey>(nodes.begin(), nodes.end())}, random, 300);
  };
  check("after the SETs");
  ASSERT_GE(db_check(0).globals[0].depth, 3);

  const auto remove = [&](const TestKey& k) {
    room();
    bool removed = false;
    const CacheSection section(kGblTreePages);
    db_gbl_tree_delete(0, k.tag(), false, root, k.bytes, k.count, "W", &removed);
    ASSERT_FALSE(removed);
    nodes.erase(k);
  };
  std::vector<TestKey> order(nodes.begin(), nodes.end());
  std::shuffle(order.begin(), order.end(), random);
  for (size_t i = 0; i < order.size() / 2; ++i) remove(order[i]);
  check("after random deletions");

  // Every node under first subscripts 1, 2, 7 and "ab".
  for (const char* first : {"i:1", "i:2", "i:7", "ab"}) {
    const TestKey prefix = key_of({first});
    std::vector<TestKey> under;
    for (const TestKey& k : nodes)
      if (starts_with(k, prefix, 1)) under.push_back(k);
    for (const TestKey& k : under) remove(k);
  }
  check("after whole ranges");
}

// Walks only read: no page changed, no pin left, also when a walk fails on a block of
// another type or on a read error; the error names the walk's module.
TEST_F(GblTreeWalkTest, LeavesNoPageChangedAndNoPinBehind) {
  std::vector<TestKey> keys;
  for (int i = 0; i < 40; ++i) keys.push_back(key_of({"i:" + std::to_string(i)}));
  const HandTree tree = build_tree("X", leaves_of(keys, 4), 3);
  flush_dirty_pages();
  const TestKey probe = key_of({"i:20"});
  for (const WalkKind w : {order_next, order_prev, query_next, query_prev}) {
    SCOPED_TRACE(walk_name(w));
    EXPECT_NE(walk(w, tree.root, probe), "<none>");
    EXPECT_EQ(buf_changed_pages(pool()), 0);
    EXPECT_TRUE(sound(db_check_pool()));
  }

  // A read that fails on the way down.
  {
    const CacheSection section(0);
    test::discard_clean_pages();
  }
  {
    const test::HeldReadFault fault({1, 5});
    EXPECT_NE(raised([&] { walk(query_next, tree.root, probe); }).find("DATABASE"), std::string::npos);
  }
  EXPECT_TRUE(sound(db_check_pool()));

  // A data block turned into a block of another type.
  change(tree.leaves[5], [](uint8_t* page) { db_block_set_type(page, blk_long_value); });
  flush_dirty_pages();
  const TestKey inside = key_of({"i:21"});
  for (const WalkKind w : {order_next, order_prev, query_next, query_prev}) {
    SCOPED_TRACE(walk_name(w));
    const std::string error = raised([&] { walk(w, tree.root, inside); });
    EXPECT_NE(error.find("DATABASE"), std::string::npos) << error;
    EXPECT_NE(error.find(w == order_next || w == order_prev ? "db_gbl_tree_order*" : "db_gbl_tree_query*"),
              std::string::npos)
        << error;
    EXPECT_TRUE(sound(db_check_pool()));
  }
  EXPECT_EQ(buf_changed_pages(pool()), 0);
}

}  // namespace
}  // namespace kovra::test
