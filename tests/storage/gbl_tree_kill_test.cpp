// KILL of global nodes: the node and its descendants, the value only, the descendants
// only; the tree shrinking as blocks empty and pointer blocks collapse; journaling, the
// routine drops of ^rOBJ, Ctrl-C in a long KILL, and failures that must change nothing.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "engine/runtime/vars/kvr_global.h"
#include "engine/runtime/vars/rt_naked.h"
#include "engine/core/rt_reftext.h"
#include "engine/storage/files/db_config_local.h"
#include "engine/storage/btree/db_gbl_map.h"
#include "engine/storage/btree/db_gds.h"
#include "engine/storage/journal/db_journal.h"
#include "engine/storage/shared/db_name_context.h"
#include "engine/storage/shared/db_stat.h"
#include "platform/file_io.h"
#include "platform/process.h"
#include "tests/storage/gbl_tree_fixture.h"
#include "tests/support/file_faults.h"
#include "tests/support/installed_source.h"
#include "engine/storage/shared/db_wait_checks.h"
#include "tests/support/kill_records.h"
#include "tests/support/storage_probes.h"

namespace kovra::test {
namespace {

// A global reference from its text (^X(1,"a"), ^|"TEMP"|X), on the StringStack.
RefRecord& ref_of(const std::string& text) {
  return *rt_var_ref(rt_linear_parse_ref(rt_var_push_bytes(text.size(), text.data())));
}

// "USER X(1,1)=s:b": a journaled KILL; the value "<null>" for a node that had none.
// A record must be written while the deletion still holds mutex_cache.
std::vector<std::string> g_journal;
int g_records_unlocked = 0;
// The namespace and name at the front of a KILL's records, "USER X".
std::string show_global(const JournalGlobal& global) {
  std::string shown;
  for (uint32_t at = 0; at < global.length;) {
    uint16_t length;
    std::memcpy(&length, global.bytes + at, sizeof length);
    shown += (shown.empty() ? "" : " ") + std::string(reinterpret_cast<const char*>(global.bytes) + at + 2, length);
    at += 2 + length;
  }
  return shown;
}

void record_kill(const JournalGlobal& global, const unsigned char* key, int count, const Value* removed) {
  if (mutex_cache_owner() != platform_process_id()) ++g_records_unlocked;
  g_journal.push_back(show_global(global) + show_key(key, count) + "=" + (removed ? show(removed) : "<null>"));
}

// "USER R" for a routine dropped, "USER *" for every routine of a namespace.
std::vector<std::string> g_drops;
void record_drop(const Value* nspace, const Value* routine) {
  const StringStackMark mark;
  g_drops.push_back(std::string(rt_var_string_view(nspace)) + " " +
                    (routine ? std::string(rt_var_string_view(rt_var_string_of(routine))) : "*"));
}

int g_safe_points = 0;
void count_safe_point() { ++g_safe_points; }

// A node as the tree layer sees it: database, global name and key.
struct Node {
  int32_t database = -1;
  std::string name;
  TestKey key;
};

Node node_of(const std::string& text) {
  const StringStackMark mark;
  RefRecord& ref = ref_of(text);
  db_gbl_map_database(ref, true);
  Node n;
  n.database = db_config_namespace_index(ref.nspace);
  n.name = std::string(rt_var_string_view(ref.name));
  n.key.length = rt_gbl_key_from_ref(ref, n.key.bytes);
  n.key.count = ref.count;
  return n;
}

uint64_t root_of(const Node& n) {
  const CacheSection section(kGblTreePages);
  uint64_t root = 0;
  return db_gds_find_root(n.name, n.database, &root, false) ? root : 0;
}

// SET of a global node through the directory; the value as a tagged text.
void gset(const std::string& text, const std::string& value) {
  const Node n = node_of(text);
  const StringStackMark mark;
  const CacheSection section(kGblTreePages);
  uint64_t root = 0;
  ASSERT_TRUE(db_gds_find_root(n.name, n.database, &root, true));
  db_gbl_tree_set(n.name, n.key.bytes, n.database, root, n.key.count, make(value), n.key.tag(), false);
}

void kill_node(const std::string& text) {
  const StringStackMark mark;
  kvr_global_kill(ref_of(text));
}
void kill_value(const std::string& text) {
  const StringStackMark mark;
  kvr_global_kvalue(ref_of(text));
}
void kill_subscripts(const std::string& text) {
  const StringStackMark mark;
  kvr_global_ksubscripts(ref_of(text));
}
using KillCall = void (*)(const std::string&);

int32_t killed_counter() { return stat_block_open()->accumulators[stat_globals_killed]; }

// A string value of n bytes, as a tagged text.
std::string long_text(size_t n, char fill = 'v') { return "s:" + std::string(n, fill); }

// A subscript that fills most of a key: four such make a key of 1008 bytes, so blocks
// hold a handful of entries and a few dozen nodes make a tree three levels deep.
std::string big_ref(int i) {
  char head[8];
  std::snprintf(head, sizeof head, "%04d", i);
  std::string text = "^X(";
  for (const char c : {'a', 'b', 'c', 'd'}) {
    text += c == 'a' ? "\"" : ",\"";
    text += std::string(head) + std::string(246, c) + "\"";
  }
  return text + ")";
}

// The entries of a tree block: "shared:key" each (a pointer block's separators).
std::vector<std::string> block_entries(uint64_t block) {
  const std::vector<uint8_t> page = pool_copy(block);
  std::vector<std::string> out;
  TreeCursor c;
  for (bool more = tree_cursor_first(c, page.data()); more; more = tree_cursor_next(c)) {
    uint8_t key[kMaxKeyBytes];
    tree_entry_key(c.entry, key);
    out.push_back(std::to_string(c.entry.shared) + ":" + show_key(key, c.entry.count()));
  }
  return out;
}

uint8_t map_type(uint64_t block) {
  const std::vector<uint8_t> map = pool_copy(db_mb_map_of(block));
  return db_map_entry(map.data(), size_t(block % kBlocksPerMb))[0];
}

class GblKillTest : public GblTreeTest {
 protected:
  void SetUp() override {
    GblTreeTest::SetUp();
    set_current_namespace("USER");
    saved_drop_ = db_drop_routine.current();
    db_drop_routine.install(record_drop);
    g_journal.clear();
    g_drops.clear();
    g_safe_points = 0;
    g_records_unlocked = 0;
  }
  void TearDown() override {
    EXPECT_EQ(g_records_unlocked, 0) << "journal records written without mutex_cache";
    db_drop_routine.install(saved_drop_);
    db_safe_point_upcall.install(saved_safe_point_);
    GblTreeTest::TearDown();
  }

  static std::string gget(const std::string& text) {
    const Node n = node_of(text);
    const uint64_t root = root_of(n);
    return root ? get(root, n.key, n.database) : "<none>";
  }

  // Every node of a global in key order: "(1,2)=s:v", "=s:v" for the unsubscripted one.
  static std::vector<std::string> nodes(const std::string& global) {
    const Node g = node_of(global);
    std::vector<std::string> out;
    const uint64_t root = root_of(g);
    if (!root) return out;
    if (get(root, TestKey{}, g.database) != "<none>") out.push_back("=" + get(root, TestKey{}, g.database));
    TestKey k;
    for (;;) {
      uint8_t next[kMaxKeyBytes];
      int32_t count = 0;
      {
        const CacheSection section(kGblTreePages);
        if (!db_gbl_tree_query_next(g.database, k.bytes, root, k.count, next, &count)) break;
      }
      k = key_from(next, count);
      out.push_back(show_key(k) + "=" + get(root, k, g.database));
    }
    return out;
  }

  // The database holds its maps, its GB map and its directory block only.
  static uint64_t bare_in_use(const CheckReport& report) { return 2 + report.blocks / kBlocksPerMb; }

  // The first global of database 0 as the check saw it.
  static CheckGlobal global_check() {
    const CheckReport report = db_check(0);
    EXPECT_TRUE(sound(report));
    return report.globals.empty() ? CheckGlobal{} : report.globals.front();
  }

 private:
  test::InstalledSource<KillJournal> journal_{db_gbl_tree_kill_journal(),
                                              {record_kill, test::read_kill_records<record_kill>}};
  decltype(db_drop_routine)::Function saved_drop_ = nullptr;
  decltype(db_safe_point_upcall)::Function saved_safe_point_ = db_safe_point_upcall.current();
};

// ---- the three forms --------------------------------------------------------------------

TEST_F(GblKillTest, FormsDeleteTheirNodesAndJournalEachOne) {
  const std::vector<std::pair<std::string, std::string>> family = {
      {"^X(1)", "s:a"}, {"^X(1,1)", "s:b"}, {"^X(1,2)", "s:c"}, {"^X(2)", "s:d"}};
  const struct {
    const char* what;
    KillCall call;
    const char* target;
    bool without_k;  // ^X(1) has no value
    std::vector<std::string> left;
    std::vector<std::string> journal;
  } cases[] = {
      {"KILL", kill_node, "^X(1)", false, {"(2)=s:d"}, {"USER X(1)=s:a", "USER X(1,1)=s:b", "USER X(1,2)=s:c"}},
      {"KILL without a value", kill_node, "^X(1)", true, {"(2)=s:d"},
       {"USER X(1)=<null>", "USER X(1,1)=s:b", "USER X(1,2)=s:c"}},
      {"KVALUE", kill_value, "^X(1)", false, {"(1,1)=s:b", "(1,2)=s:c", "(2)=s:d"}, {"USER X(1)=s:a"}},
      {"KSUBSCRIPTS", kill_subscripts, "^X(1)", false, {"(1)=s:a", "(2)=s:d"},
       {"USER X(1,1)=s:b", "USER X(1,2)=s:c"}},
      {"KILL of a leaf node", kill_node, "^X(1,1)", false, {"(1)=s:a", "(1,2)=s:c", "(2)=s:d"}, {"USER X(1,1)=s:b"}},
      {"KILL of an absent node", kill_node, "^X(3)", false, {"(1)=s:a", "(1,1)=s:b", "(1,2)=s:c", "(2)=s:d"},
       {"USER X(3)=<null>"}},
      {"KSUBSCRIPTS of a node without descendants", kill_subscripts, "^X(2)", false,
       {"(1)=s:a", "(1,1)=s:b", "(1,2)=s:c", "(2)=s:d"}, {}},
      {"KILL of the whole global", kill_node, "^X", false, {},
       {"USER X=<null>", "USER X(1)=s:a", "USER X(1,1)=s:b", "USER X(1,2)=s:c", "USER X(2)=s:d"}},
      {"KSUBSCRIPTS of the global", kill_subscripts, "^X", false, {},
       {"USER X(1)=s:a", "USER X(1,1)=s:b", "USER X(1,2)=s:c", "USER X(2)=s:d"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    kill_node("^X");
    for (const auto& [ref, value] : family)
      if (!(c.without_k && ref == "^X(1)")) gset(ref, value);
    g_journal.clear();
    const int32_t killed = killed_counter();
    c.call(c.target);
    EXPECT_EQ(nodes("^X"), c.left);
    EXPECT_EQ(g_journal, c.journal);
    EXPECT_EQ(killed_counter() - killed, int32_t(c.journal.size())) << "one count per node deleted";
    EXPECT_EQ(root_of(node_of("^X")) != 0, !c.left.empty()) << "a global without nodes has no directory entry";
    EXPECT_TRUE(sound(db_check(0)));
  }
}

TEST_F(GblKillTest, KillingTheOnlyNodeRemovesTheGlobal) {
  const uint64_t bare = db_check(0).in_use;
  ASSERT_EQ(bare, bare_in_use(db_check(0)));

  // Through the tree call: the removed value comes back, and the global is gone.
  gset("^X(1)", "s:only");
  const Node n = node_of("^X(1)");
  {
    const StringStackMark mark;
    const CacheSection section(kGblTreePages);
    bool removed = false;
    const Value* old =
        db_gbl_tree_delete(n.database, n.key.tag(), true, root_of(n), n.key.bytes, n.key.count, n.name, &removed);
    ASSERT_NE(old, nullptr);
    EXPECT_EQ(show(old), "s:only");
    EXPECT_TRUE(removed);
  }
  EXPECT_EQ(root_of(n), 0u);
  EXPECT_EQ(db_check(0).in_use, bare) << "the root was freed";

  // A SET makes it again; a KILL removes it again.
  gset("^X(1)", "s:again");
  EXPECT_NE(root_of(n), 0u);
  EXPECT_EQ(gget("^X(1)"), "s:again");
  kill_node("^X(1)");
  EXPECT_EQ(root_of(n), 0u);
  EXPECT_EQ(gget("^X(1)"), "<none>");
  const CheckReport after = db_check(0);
  EXPECT_TRUE(sound(after));
  EXPECT_TRUE(after.globals.empty());
  EXPECT_EQ(after.in_use, bare);

  // Without the old value asked for, nothing comes back.
  gset("^X(1)", "s:x");
  gset("^X(2)", "s:y");
  const StringStackMark mark;
  const CacheSection section(kGblTreePages);
  bool removed = true;
  EXPECT_EQ(db_gbl_tree_delete(n.database, n.key.tag(), false, root_of(n), n.key.bytes, n.key.count, n.name, &removed),
            nullptr);
  EXPECT_FALSE(removed);
}

TEST_F(GblKillTest, NothingToDeleteLeavesNoPageChanged) {
  gset("^X(1)", "s:a");
  gset("^X(1,1)", "s:b");
  const struct {
    KillCall call;
    const char* target;
  } cases[] = {
      {kill_node, "^Y(1)"},         {kill_value, "^Y"},           {kill_subscripts, "^Y"},
      {kill_node, "^X(2)"},         {kill_value, "^X(1,5)"},      {kill_subscripts, "^X(1,1)"},
      {kill_value, "^X"},           {kill_subscripts, "^X(0)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    flush_dirty_pages();
    c.call(c.target);
    EXPECT_EQ(buf_changed_pages(pool()), 0);
  }
  EXPECT_EQ(nodes("^X"), (std::vector<std::string>{"(1)=s:a", "(1,1)=s:b"}));
  // KILL and KVALUE journal the node they name, which had no value.
  EXPECT_EQ(g_journal, (std::vector<std::string>{"USER Y(1)=<null>", "USER Y=<null>", "USER X(2)=<null>",
                                                 "USER X(1,5)=<null>", "USER X=<null>"}));
}

// ---- how the blocks shrink -----------------------------------------------------------------

TEST_F(GblKillTest, RemovedBaseEntryHandsItsWholeKeyToTheNext) {
  const struct {
    const char* target;
    std::vector<std::string> entries;
  } cases[] = {
      {"^X(1,1)", {"0:(1,2)", "1:(1,3)", "0:(2,1)", "1:(2,2)"}},  // the first entry
      {"^X(2,1)", {"0:(1,1)", "1:(1,2)", "1:(1,3)", "0:(2,2)"}},  // a base inside the block
      {"^X(1,2)", {"0:(1,1)", "1:(1,3)", "0:(2,1)", "1:(2,2)"}},  // a compressed one
      {"^X(2,2)", {"0:(1,1)", "1:(1,2)", "1:(1,3)", "0:(2,1)"}},  // the last
  };
  const std::vector<std::string> keys = {"(1,1)", "(1,2)", "(1,3)", "(2,1)", "(2,2)"};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    kill_node("^X");
    for (size_t i = 0; i < keys.size(); ++i) gset("^X" + keys[i], "i:" + std::to_string(i));
    const uint64_t root = root_of(node_of("^X"));
    ASSERT_EQ(block_entries(root), (std::vector<std::string>{"0:(1,1)", "1:(1,2)", "1:(1,3)", "0:(2,1)", "1:(2,2)"}))
        << "compressed as the case needs";
    kill_node(c.target);
    EXPECT_EQ(block_entries(root), c.entries);
    for (size_t i = 0; i < keys.size(); ++i) {
      const std::string ref = "^X" + keys[i];
      EXPECT_EQ(gget(ref), ref == c.target ? "<none>" : "i:" + std::to_string(i)) << ref;
    }
    EXPECT_TRUE(sound(db_check(0)));
  }
}

class GblKillShapeTest : public GblKillTest {
 protected:
  // ^X(1,i) with 1500-byte values, i = 1, 2, ..., until the root is a pointer block
  // with at least `children` children; their first subscript is shared, so the
  // separators after the first are stored compressed.
  void grow(int children) {
    for (int i = 1;; ++i) {
      gset("^X(1," + std::to_string(i) + ")", long_text(1500, char('a' + i % 26)));
      root_ = root_of(node_of("^X"));
      const std::vector<uint8_t> page = pool_copy(root_);
      if (db_block_type(page.data()) == blk_pointer && int(block_entries(root_).size()) + 1 >= children) break;
    }
  }
  // The keys of the nodes that lie under child `c` of the root.
  std::vector<std::string> under_child(size_t c) {
    const std::vector<std::string> seps = separators();
    std::vector<std::string> out;
    for (const std::string& node : nodes("^X")) {
      const std::string key = node.substr(0, node.find('='));
      const auto below = [&](const std::string& s) { return node_order(key, s) < 0; };
      const bool after_low = c == 0 || !below(seps[c - 1]);
      const bool before_high = c == seps.size() || below(seps[c]);
      if (after_low && before_high) out.push_back(key);
    }
    return out;
  }
  std::vector<std::string> separators() {
    std::vector<std::string> out;
    for (const std::string& e : block_entries(root_)) out.push_back(e.substr(e.find(':') + 1));
    return out;
  }
  // "(1,7)" against "(1,12)": the second subscripts as numbers.
  static int node_order(const std::string& a, const std::string& b) {
    const int x = std::stoi(a.substr(3)), y = std::stoi(b.substr(3));
    return (x > y) - (x < y);
  }
  uint64_t root_ = 0;
};

TEST_F(GblKillShapeTest, EmptiedChildLeavesItsPointerBlock) {
  enum Which { first, middle, last };
  for (const Which which : {first, middle, last}) {
    SCOPED_TRACE(which == first ? "first child" : which == middle ? "second child" : "rightmost child");
    kill_node("^X");
    grow(4);
    const std::vector<std::string> before = separators();
    const std::vector<std::string> entries = block_entries(root_);
    ASSERT_EQ(entries[1].substr(0, 2), "1:") << "the second separator is compressed";
    const size_t child = which == first ? 0 : which == middle ? 1 : before.size();
    const uint64_t in_use = db_check(0).in_use;
    for (const std::string& key : under_child(child)) kill_node("^X" + key);
    std::vector<std::string> expected = before;
    expected.erase(expected.begin() + std::ptrdiff_t(std::min(child, before.size() - 1)));
    EXPECT_EQ(separators(), expected);
    EXPECT_EQ(block_entries(root_).front().substr(0, 2), "0:") << "the first separator stores its whole key";
    EXPECT_EQ(db_check(0).in_use, in_use - 1) << "the emptied data block was freed";
    const CheckGlobal g = global_check();
    EXPECT_EQ(g.root, root_);
    EXPECT_EQ(g.depth, 2);
  }
}

TEST_F(GblKillShapeTest, RootWithOneChildLeftTakesItOver) {
  for (const bool left : {true, false}) {
    SCOPED_TRACE(left ? "left half killed" : "right half killed");
    kill_node("^X");
    grow(2);
    ASSERT_EQ(separators().size(), 1u);
    const uint64_t in_use = db_check(0).in_use;
    const std::vector<std::string> stay = under_child(left ? 1 : 0);
    for (const std::string& key : under_child(left ? 0 : 1)) kill_node("^X" + key);
    EXPECT_EQ(root_of(node_of("^X")), root_) << "the root keeps its number";
    EXPECT_EQ(db_block_type(pool_copy(root_).data()), blk_data);
    EXPECT_EQ(map_type(root_), blk_data) << "the map says what the root holds";
    EXPECT_EQ(db_check(0).in_use, in_use - 2) << "the emptied child and the one taken over were freed";
    std::vector<std::string> left_keys;
    for (const std::string& node : nodes("^X")) left_keys.push_back(node.substr(0, node.find('=')));
    EXPECT_EQ(left_keys, stay);
    const CheckGlobal g = global_check();
    EXPECT_EQ(g.depth, 1);
    EXPECT_EQ(g.nodes, stay.size());
  }
}

TEST_F(GblKillTest, CollapsesThroughThreeLevels) {
  // Grow until the root first splits at the second level: its two children are pointer
  // blocks.
  int count = 0;
  while (global_check().depth < 3) {
    ++count;
    gset(big_ref(count), "i:" + std::to_string(count));
  }
  ASSERT_FALSE(HasFailure());
  const uint64_t root = root_of(node_of("^X"));
  const std::vector<std::string> split = block_entries(root);
  ASSERT_EQ(split.size(), 1u);
  // Kill the left half node by node: its data blocks empty one by one, the left pointer
  // block is bypassed once it has one child left (the root then points at that data
  // block), and the root finally takes over the right pointer block.
  const auto left_child_type = [&] {
    const std::vector<uint8_t> page = pool_copy(root);
    TreeCursor c;
    EXPECT_TRUE(tree_cursor_first(c, page.data()));
    return db_block_type(pool_copy(c.entry.child).data());
  };
  bool bypassed = false;
  int killed = 0;
  while (block_entries(root) == split) {
    ASSERT_LT(killed, count);
    kill_node(big_ref(++killed));
    ASSERT_TRUE(sound(db_check(0))) << "after " << killed;
    if (block_entries(root) == split && left_child_type() == blk_data) bypassed = true;
  }
  EXPECT_TRUE(bypassed) << "the left pointer block was replaced by its last child";
  EXPECT_EQ(root_of(node_of("^X")), root);
  EXPECT_EQ(db_block_type(pool_copy(root).data()), blk_pointer);
  EXPECT_EQ(map_type(root), blk_pointer);
  const CheckGlobal g = global_check();
  EXPECT_EQ(g.depth, 2);
  EXPECT_EQ(g.nodes, uint64_t(count - killed));
  for (int i = killed + 1; i <= count; ++i) EXPECT_EQ(gget(big_ref(i)), "i:" + std::to_string(i)) << i;
}

TEST_F(GblKillTest, KillingEveryNodeLeavesTheBareDatabase) {
  const FakeExpandDaemon daemon;
  constexpr int kNodes = 90;
  enum Order { ascending, descending, shuffled };
  for (const Order order : {ascending, descending, shuffled}) {
    SCOPED_TRACE(order == ascending ? "ascending" : order == descending ? "descending" : "shuffled");
    std::vector<int> keys;
    for (int i = 1; i <= kNodes; ++i) {
      keys.push_back(i);
      // Every 9th node holds a long value of two pieces.
      gset(big_ref(i), i % 9 == 0 ? long_text(9000, 'l') : "i:" + std::to_string(i));
    }
    ASSERT_GE(global_check().depth, 3);
    if (order == descending) std::reverse(keys.begin(), keys.end());
    if (order == shuffled) std::shuffle(keys.begin(), keys.end(), std::mt19937(20261214));
    g_journal.clear();
    for (size_t k = 0; k < keys.size(); ++k) {
      kill_node(big_ref(keys[k]));
      if (k % 10 == 9) {
        const CheckGlobal g = global_check();
        EXPECT_EQ(g.nodes, kNodes - k - 1);
      }
    }
    EXPECT_EQ(g_journal.size(), size_t(kNodes));
    const CheckReport report = db_check(0);
    EXPECT_TRUE(sound(report));
    EXPECT_TRUE(report.globals.empty());
    EXPECT_EQ(report.in_use, bare_in_use(report));
    EXPECT_EQ(root_of(node_of("^X")), 0u);
  }
}

TEST_F(GblKillTest, LongValuesGoWithTheirChains) {
  const struct {
    const char* what;
    KillCall call;
    const char* target;
    std::vector<std::pair<const char*, size_t>> nodes;  // value lengths; 0: a number
    uint64_t freed;
    size_t journaled_length;
  } cases[] = {
      {"KILL of a 30000-byte value", kill_node, "^X(1)", {{"^X(1)", 30000}, {"^X(2)", 0}}, 4, 30000},
      {"KVALUE of an 8169-byte value", kill_value, "^X(1)", {{"^X(1)", 8169}, {"^X(1,1)", 0}}, 2, 8169},
      {"KSUBSCRIPTS over long values", kill_subscripts, "^X(1)",
       {{"^X(1)", 0}, {"^X(1,1)", 2049}, {"^X(1,2)", 32767}}, 6, 32767},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    kill_node("^X");
    for (const auto& [ref, length] : c.nodes) gset(ref, length ? long_text(length, 'q') : "i:7");
    const uint64_t in_use = db_check(0).in_use;
    g_journal.clear();
    c.call(c.target);
    EXPECT_EQ(db_check(0).in_use, in_use - c.freed);
    ASSERT_FALSE(g_journal.empty());
    const std::string& record = g_journal.back();
    EXPECT_EQ(record.substr(record.find('=')), "=" + long_text(c.journaled_length, 'q'));
    EXPECT_TRUE(sound(db_check(0)));
  }
  // The only node of a global, long: the global goes with its chain.
  kill_node("^X");
  const uint64_t bare = db_check(0).in_use;
  gset("^X", long_text(20000));
  kill_node("^X");
  EXPECT_EQ(db_check(0).in_use, bare);
}

// ---- big trees against a model ---------------------------------------------------------------

// A tree of three levels and more: long subscripts make few entries per block, long values
// chains, and subtrees that span block borders. Each KILL form, journaled (node by node)
// and not (whole blocks freed), is compared with a model of the global.
class GblKillModelTest : public GblKillTest {
 protected:
  // Writes the changed pages out before they fill the pool, as the write daemon would.
  void keep_pool_clean() {
    if (buf_changed_pages(pool()) > pool().count / 2) flush_dirty_pages();
  }

  using Key = std::vector<std::string>;  // string subscripts: the model orders them as M does

  // "k00042" padded to `pad` bytes: every top subscript the same length.
  static std::string top(int i, size_t pad = 150) {
    char head[16];
    std::snprintf(head, sizeof head, "k%05d", i);
    return std::string(head) + std::string(pad, 'p');
  }
  static std::string low(int j) {
    char head[16];
    std::snprintf(head, sizeof head, "j%04d", j);
    return head;
  }
  static std::string text(const Key& k) {
    std::string out;
    for (size_t i = 0; i < k.size(); ++i) out += (i == 0 ? "(\"" : ",\"") + k[i] + "\"";
    return k.empty() ? out : out + ")";
  }
  static std::string value_of(const Key& k, size_t n) {
    if (k.size() == 1 && n % 37 == 0) return long_text(2049 + n * 131 % 28000, char('a' + n % 26));
    if (k.size() == 1) return "i:" + std::to_string(n);
    return "s:" + std::string(20 + n % 30, char('a' + n % 26));
  }

  void build() {
    model_.clear();
    model_[{}] = "s:top";
    for (int i = 1; i <= 1200; ++i) model_[{top(i)}] = value_of({top(i)}, size_t(i));
    for (const int i : {100, 101, 555, 1000})
      for (int j = 1; j <= 300; ++j) model_[{top(i), low(j)}] = value_of({top(i), low(j)}, size_t(j));
    for (int j = 1; j <= 30; ++j)
      for (int k = 1; k <= 20; ++k) model_[{top(700), low(j), low(k)}] = value_of({top(700), low(j), low(k)}, size_t(k));
    // Set from the last key down: keys arriving in descending order split blocks in the
    // middle, so that the tree gets three levels (ascending ones would fill every block).
    for (auto node = model_.rbegin(); node != model_.rend(); ++node) {
      gset("^X" + text(node->first), node->second);
      keep_pool_clean();
    }
  }

  // The model's nodes as nodes() shows a global.
  std::vector<std::string> expected() const {
    std::vector<std::string> out;
    for (const auto& [key, value] : model_) out.push_back(text(key) + "=" + value);
    return out;
  }

  std::map<Key, std::string> model_;
};

TEST_F(GblKillModelTest, KillsOfBigTreesMatchTheModel) {
  const FakeExpandDaemon daemon;
  enum Form { node, value, descendants };
  const struct {
    const char* what;
    Form form;
    Key target;
  } cases[] = {
      {"the whole global", node, {}},
      {"every node below the global", descendants, {}},
      {"a subtree over block borders", node, {top(555)}},
      {"the descendants of a node", descendants, {top(1000)}},
      {"a subtree three levels deep", node, {top(700)}},
      {"a middle subtree", node, {top(700), low(5)}},
      {"a node with a long value", node, {top(37)}},
      {"the value of a node with descendants", value, {top(101)}},
      {"an absent node", node, {top(2000)}},
      {"an absent node among others", node, {top(100), low(9999)}},
      {"the descendants of a node without any", descendants, {top(3)}},
      {"the last subtree", node, {top(1200)}},
  };
  DatabaseEntry* user = db_config_entry(0);
  // Nothing but the maps and the directory block once ^X is gone (the files grow).
  const auto bare = [] {
    const CheckReport report = db_check(0);
    return report.in_use == bare_in_use(report);
  };
  for (const bool journaled : {true, false}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.what) + (journaled ? ", journaled" : ", not journaled"));
      kill_node("^X");
      ASSERT_TRUE(bare());
      build();
      ASSERT_GE(global_check().depth, 3);
      const std::string ref = "^X" + text(c.target);
      const bool top_present = model_.count(c.target) > 0;
      // What goes, in key order.
      std::vector<std::string> records;
      if (c.form == node && !top_present) records.push_back("USER X" + text(c.target) + "=<null>");
      for (auto at = model_.begin(); at != model_.end();) {
        const Key& k = at->first;
        const bool below = k.size() > c.target.size() && std::equal(c.target.begin(), c.target.end(), k.begin());
        const bool self = k == c.target;
        const bool goes = c.form == node ? below || self : c.form == value ? self : below;
        if (!goes) {
          ++at;
          continue;
        }
        records.push_back("USER X" + text(k) + "=" + at->second);
        at = model_.erase(at);
      }
      user->journal = journaled ? 1 : 0;
      g_journal.clear();
      const int32_t killed = killed_counter();
      (c.form == node ? kill_node : c.form == value ? kill_value : kill_subscripts)(ref);
      user->journal = 1;
      EXPECT_EQ(nodes("^X"), expected());
      EXPECT_EQ(killed_counter() - killed, int32_t(records.size())) << "one count per node";
      EXPECT_EQ(g_journal, journaled ? records : std::vector<std::string>{});
      EXPECT_TRUE(sound(db_check(0))) << "no block lost, none reached twice";
      EXPECT_EQ(root_of(node_of("^X")) != 0, !model_.empty());
    }
  }
  kill_node("^X");
  EXPECT_TRUE(bare());
}

// A KILL that journals nothing frees whole data blocks many at a time (all of one
// parent's in a section when it need not read them), yet obeys requests between its
// sections, and a Ctrl-C there leaves a sound tree with a prefix of the subtree gone.
// Values of 150 bytes give the tree more leaves than one pointer block holds.
TEST_F(GblKillModelTest, CtrlCBetweenSectionsOfAFreeingKillLeavesASoundTree) {
  const FakeExpandDaemon daemon;
  for (int i = 1; i <= 40000; ++i) {
    gset("^X(" + std::to_string(i) + ")", std::string(150, 'v') + std::to_string(i));
    keep_pool_clean();
  }
  ASSERT_GE(global_check().depth, 3);
  const uint64_t in_use = db_check(0).in_use;
  db_safe_point_upcall.install(count_safe_point);
  DatabaseEntry* user = db_config_entry(0);
  user->journal = 0;
  interrupt_flag() = true;
  EXPECT_EQ(error_kind([] { kill_node("^X"); }), ek_interrupt);
  EXPECT_GT(in_use - db_check(0).in_use, 65u) << "the first section freed more than 64 blocks it would have read";
  user->journal = 1;
  const std::vector<std::string> left = nodes("^X");
  ASSERT_FALSE(left.empty());
  ASSERT_LT(left.size(), 40000u) << "the first section freed whole blocks";
  const int first = std::stoi(left.front().substr(1));
  EXPECT_GT(first, 1000) << "blocks after the first one went in the same section";
  EXPECT_EQ(left.size(), size_t(40000 - first + 1)) << "what is left is the rest of the global";
  EXPECT_TRUE(sound(db_check(0)));
  EXPECT_TRUE(g_journal.empty());
  kill_node("^X");
  EXPECT_TRUE(nodes("^X").empty());
}

// A journaled KILL frees the data blocks that go whole as they are: after it only their
// parents, the maps and the directory are changed, and every node has its record.
TEST_F(GblKillModelTest, JournaledKillOfWholeBlocksChangesOnlyTheirParentsAndMaps) {
  const FakeExpandDaemon daemon;
  constexpr int kNodes = 30000;
  for (int i = 1; i <= kNodes; ++i) {
    gset("^X(" + std::to_string(i) + ")", "i:" + std::to_string(i));
    keep_pool_clean();
  }
  const CheckReport before = db_check(0);
  const uint64_t tree_blocks = before.in_use - bare_in_use(before);
  ASSERT_GE(tree_blocks, 40u);
  flush_dirty_pages();
  ASSERT_EQ(buf_changed_pages(pool()), 0);
  g_journal.clear();
  kill_node("^X");
  ASSERT_EQ(g_journal.size(), size_t(kNodes + 1)) << "one record per node, the node itself first";
  EXPECT_EQ(g_journal.front(), "USER X=<null>");
  for (int i = 1; i <= kNodes; ++i)
    ASSERT_EQ(g_journal[size_t(i)], "USER X(" + std::to_string(i) + ")=i:" + std::to_string(i));
  EXPECT_LT(uint64_t(buf_changed_pages(pool())), tree_blocks / 4) << "freed data blocks were changed";
  const CheckReport after = db_check(0);
  EXPECT_TRUE(sound(after));
  EXPECT_EQ(after.in_use, bare_in_use(after));
}

// ---- failures ------------------------------------------------------------------------------

TEST_F(GblKillTest, ReadErrorAtAnyFetchOfADeleteChangesNothing) {
  int count = 0;
  while (global_check().depth < 3) {
    ++count;
    gset(big_ref(count), count % 5 == 0 ? long_text(9000) : "i:" + std::to_string(count));
  }
  ASSERT_FALSE(HasFailure());
  // Every delete, collapses and the removal of the global included, is tried with a
  // read failing after k good ones, k = 0, 1, ... until it succeeds.
  std::vector<int> order;
  for (int i = 1; i <= count; ++i) order.push_back(i);
  std::shuffle(order.begin(), order.end(), std::mt19937(7));
  int failures = 0;
  for (const int i : order) {
    SCOPED_TRACE(i);
    const Node n = node_of(big_ref(i));
    const uint64_t root = root_of(n);
    for (int64_t k = 0;; ++k) {
      ASSERT_LT(k, 200) << "the delete never succeeded";
      flush_dirty_pages();
      {
        const CacheSection section(kGblTreePages);
        test::discard_clean_pages();
      }
      const int kind = test::with_read_fault({k, 5}, [&] {
        return error_kind([&] {
          const StringStackMark mark;
          const CacheSection section(kGblTreePages);
          db_gbl_tree_delete(n.database, n.key.tag(), true, root, n.key.bytes, n.key.count, n.name, nullptr);
        });
      });
      if (kind == 0) break;
      ++failures;
      ASSERT_EQ(kind, ek_database);
      ASSERT_EQ(buf_changed_pages(pool()), 0) << "a failed delete changed a page";
      ASSERT_TRUE(sound(db_check_pool())) << "a failed delete left a pin";
      ASSERT_NE(gget(big_ref(i)), "<none>");
    }
    EXPECT_EQ(gget(big_ref(i)), "<none>");
    EXPECT_TRUE(sound(db_check(0)));
  }
  EXPECT_GT(failures, count) << "reads were failed";
  const CheckReport report = db_check(0);
  EXPECT_TRUE(report.globals.empty());
  EXPECT_EQ(report.in_use, bare_in_use(report));
}

// A journaled KILL checks at the 256th node when it cuts a block that keeps entries (a
// root data block here); a section that frees whole blocks takes them until it has
// deleted 4096 nodes, and the check follows it. A Ctrl-C there leaves exactly the nodes
// deleted so far deleted and journaled.
TEST_F(GblKillTest, CtrlCStopsALongKillWithWhatWasDeletedJournaled) {
  constexpr int kSmall = 300, kLarge = 6000;
  constexpr size_t kSectionNodes = 4096;
  for (int i = 1; i <= kLarge; ++i) {
    if (i <= kSmall) gset("^S(" + std::to_string(i) + ")", "i:" + std::to_string(i));
    gset("^X(" + std::to_string(i) + ")", "i:" + std::to_string(i));
    gset("^Y(" + std::to_string(i) + ")", "i:" + std::to_string(i));
  }
  ASSERT_EQ(db_block_type(pool_copy(root_of(node_of("^S"))).data()), blk_data) << "^S is one root data block";
  // ^X: a root pointer block over data blocks. Its first section takes them whole, the
  // node itself's record first, until it reaches the 4096th node.
  const std::vector<uint8_t> root = pool_copy(root_of(node_of("^X")));
  ASSERT_EQ(db_block_type(root.data()), blk_pointer);
  std::vector<uint64_t> children;
  TreeCursor c;
  for (bool more = tree_cursor_first(c, root.data()); more; more = tree_cursor_next(c)) children.push_back(c.entry.child);
  size_t first_section = 0;
  for (size_t k = 0; k < children.size() && 1 + first_section < kSectionNodes; ++k)
    first_section += block_entries(children[k]).size();
  ASSERT_LT(first_section, size_t(kLarge)) << "the KILL has more than one section";
  db_safe_point_upcall.install(count_safe_point);

  // 6002 passes: the node ^Y itself, its 6000 nodes, the look that finds no more; a
  // check before each section after one that reached a 256th node, at most one per 256.
  kill_node("^Y");
  EXPECT_GE(g_safe_points, 1);
  EXPECT_LE(g_safe_points, 6002 / 256);
  EXPECT_EQ(root_of(node_of("^Y")), 0u);

  const struct {
    const char* global;
    size_t deleted;  // before the Ctrl-C is seen
    int total;
  } cases[] = {
      {"^S", 254, kSmall},            // at the 256th pass: ^S itself and ^S(1) to ^S(254)
      {"^X", first_section, kLarge},  // after the first section's whole blocks
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.global);
    const std::string name = std::string(k.global).substr(1);
    g_journal.clear();
    interrupt_flag() = true;
    EXPECT_EQ(error_kind([&] { kill_node(k.global); }), ek_interrupt);
    EXPECT_FALSE(interrupt_flag());
    EXPECT_EQ(mutex_cache_owner(), 0);
    ASSERT_EQ(g_journal.size(), k.deleted + 1);
    EXPECT_EQ(g_journal.front(), "USER " + name + "=<null>");
    for (size_t i = 1; i <= k.deleted; ++i)
      EXPECT_EQ(g_journal[i], "USER " + name + "(" + std::to_string(i) + ")=i:" + std::to_string(i));
    const std::vector<std::string> left = nodes(k.global);
    ASSERT_EQ(left.size(), size_t(k.total) - k.deleted);
    EXPECT_EQ(left.front(), "(" + std::to_string(k.deleted + 1) + ")=i:" + std::to_string(k.deleted + 1));
    EXPECT_TRUE(sound(db_check(0)));
  }
}

TEST_F(GblKillTest, RejectedReferencesDeleteNothing) {
  gset("^X(1)", "s:a");
  DatabaseEntry* user = db_config_entry(0);
  const struct {
    const char* what;
    const char* target;
    std::function<void()> before, after;
    int kind;
    const char* module;
    const char* naked;  // $REFERENCE afterwards
  } cases[] = {
      {"unknown namespace", "^|\"NOPE\"|X(1)", [] {}, [] {}, ek_namespace, "db_gbl_tree_del", ""},
      {"empty subscript", "^X(\"\",1)", [] {}, [] {}, ek_subscript, "rt_name_utils", "^Y"},
      {"read-only database", "^X(1)", [&] { user->readonly = 1; }, [&] { user->readonly = 0; }, ek_dbreadonly,
       "db_gbl_tree_del", "^X(1)"},
      {"database not mounted", "^X(1)", [&] { user->mount = 0; }, [&] { user->mount = 1; }, ek_database,
       "db_gbl_tree_del", "^X(1)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    for (const KillCall call : {kill_node, kill_value, kill_subscripts}) {
      kill_node("^Y");  // the naked indicator: ^Y
      g_journal.clear();
      c.before();
      const mexception e = raised_exception([&] { call(c.target); });
      c.after();
      EXPECT_EQ(e.kind, c.kind);
      EXPECT_STREQ(e.module, c.module);
      const StringStackMark mark;
      EXPECT_EQ(rt_var_string_view(rt_naked_reference()), c.naked);
      EXPECT_TRUE(g_journal.empty());
      EXPECT_EQ(gget("^X(1)"), "s:a");
    }
  }
  // A KILL that goes through sets the indicator as the reference was written.
  kill_node("^X(1)");
  const StringStackMark mark;
  EXPECT_EQ(rt_var_string_view(rt_naked_reference()), "^X(1)");
}

// ---- journal and routines ------------------------------------------------------------------

TEST_F(GblKillTest, JournalsOnlyWhenProcessAndDatabaseJournal) {
  DatabaseEntry* user = db_config_entry(0);
  ProcessContext& context = rt_name_utils_context();
  const struct {
    int32_t process;
    int32_t database;
    size_t records;
  } cases[] = {{1, 1, 2}, {0, 1, 0}, {1, 0, 0}, {0, 0, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.process) + "/" + std::to_string(c.database));
    gset("^X(1)", "s:a");
    gset("^X(1,1)", "s:b");
    g_journal.clear();
    context.journal_on = c.process;
    user->journal = c.database;
    kill_node("^X(1)");
    context.journal_on = 1;
    user->journal = 1;
    EXPECT_EQ(g_journal.size(), c.records);
    EXPECT_TRUE(nodes("^X").empty()) << "deleted whether journaled or not";
  }
}

TEST_F(GblKillTest, KillsOfTheRoutineGlobalDropTheirRoutines) {
  const std::vector<std::string> all = {"(\"R\",1)=s:r1", "(\"R\",2)=s:r2", "(\"S\",1)=s:s"};
  const struct {
    KillCall call;
    const char* target;
    std::vector<std::string> drops;
    std::vector<std::string> left;  // of ^rOBJ in USER
    bool system_left;               // ^rOBJ("%R",1), which lives in %SYS
  } cases[] = {
      {kill_node, "^rOBJ(\"R\")", {"USER R"}, {"(\"S\",1)=s:s"}, true},
      {kill_node, "^rOBJ(\"R\",1)", {"USER R"}, {"(\"R\",2)=s:r2", "(\"S\",1)=s:s"}, true},
      {kill_node, "^rOBJ", {"USER *"}, {}, true},
      {kill_subscripts, "^rOBJ", {"USER *"}, {}, true},
      {kill_subscripts, "^rOBJ(\"R\")", {"USER R"}, {"(\"S\",1)=s:s"}, true},
      {kill_value, "^rOBJ", {}, all, true},
      {kill_value, "^rOBJ(\"R\",1)", {"USER R"}, {"(\"R\",2)=s:r2", "(\"S\",1)=s:s"}, true},
      {kill_node, "^rOBJ(\"%R\")", {"%SYS %R"}, all, false},
      {kill_node, "^|\"TEMP\"|rOBJ(\"R\")", {"TEMP R"}, all, true},
      {kill_node, "^ROBJ(\"R\")", {}, all, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    kill_node("^rOBJ");
    gset("^rOBJ(\"R\",1)", "s:r1");
    gset("^rOBJ(\"R\",2)", "s:r2");
    gset("^rOBJ(\"S\",1)", "s:s");
    gset("^rOBJ(\"%R\",1)", "s:p");
    g_drops.clear();
    c.call(c.target);
    EXPECT_EQ(g_drops, c.drops);
    EXPECT_EQ(nodes("^rOBJ"), c.left);
    EXPECT_EQ(gget("^rOBJ(\"%R\",1)"), c.system_left ? "s:p" : "<none>");
  }
}

}  // namespace
}  // namespace kovra::test
