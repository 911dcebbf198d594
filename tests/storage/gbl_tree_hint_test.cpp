// Reads that start at the data block of the path a thread remembered (db_gbl_tree_hint)
// and the copies checked by the pool's change stamps: walks of $ORDER both ways, $QUERY
// and GETs near the walk, between SETs, deletes and KILLs made by this process and by
// another one, must agree with a model and with the same reads made outside a read
// scope (every block searched again from the root, each copy checked byte for byte).
// A $ORDER from the node the last one answered takes the entry next to it in the copy
// (db_gbl_tree_order_continue) only while nothing changed the block or its path.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "engine/runtime/vars/kvr_global.h"
#include "engine/runtime/vars/kvr_global_ref.h"
#include "engine/storage/btree/db_gbl_tree_hint.h"
#include "engine/storage/btree/db_gbl_tree_index.h"
#include "engine/storage/btree/db_gbl_tree_path.h"
#include "tests/support/db_check.h"
#include "engine/storage/shared/db_name_context.h"
#include "tests/storage/gbl_tree_fixture.h"
#include "tests/support/installed_source.h"
#include "tests/support/probe_runner.h"
#include "tests/support/storage_probes.h"
#include "tests/support/value_helpers.h"

namespace kovra::test {
namespace {

constexpr const char* kName = "H";
constexpr int64_t kNodes = 3000;
constexpr int64_t kParent = 1500;  // ^H(1500) and ^H(1501) get children spanning several data blocks
constexpr int64_t kChildren = 1200;

// Keys of the model: (i) or (i, j); j = -1 for none.
using HintKey = std::pair<int64_t, int64_t>;

TestKey key_for(const HintKey& k) {
  const StringStackMark mark;
  TestKey t;
  t.length = rt_gbl_key_encode_subscript(t.bytes, rt_var_push_int64(k.first));
  t.count = 1;
  if (k.second >= 0) {
    t.length += rt_gbl_key_encode_subscript(t.bytes + t.length, rt_var_push_int64(k.second));
    t.count = 2;
  }
  return t;
}

// The value the probe's set-many stores at ^name(i).
std::string probe_value(int64_t i, const std::string& name = kName) {
  const std::string base = name + "(" + std::to_string(i) + ")";
  std::string value;
  while (value.size() < 40) value += base;
  return value;
}

// The number a key's subscript at `level` holds, from an encoded subscript.
int64_t number_of(const uint8_t* subscript) {
  const StringStackMark mark;
  return rt_var_integer(rt_var_int64_of(rt_gbl_key_decode_subscript(subscript)));
}

// A read made in a read scope (the remembered path and the stamps) and outside one, each
// `rounds` times (a later round is served by the copies and the path an earlier one
// left); every answer must be the expected one.
template <class Read>
void both_ways(const std::string& what, const std::string& expected, Read read, int rounds = 1) {
  for (int round = 0; round < rounds; ++round) {
    for (const bool scoped : {true, false}) {
      const StringStackMark mark;
      const CacheSection section(kGblTreePages);
      std::string got;
      if (scoped) {
        const TreeReadScope scope;
        got = read();
      } else {
        got = read();
      }
      EXPECT_EQ(got, expected) << what << (scoped ? " in a read scope" : " outside a read scope") << ", round "
                               << round;
    }
  }
}

// A read without mutex_cache, as an engine outside every section of it tries one first:
// `read(got)` gives false when it declines (the caller would take the mutex); when it
// answers, the answer must be the expected one. Its answers are counted in `answered`.
template <class Read>
void unlocked_way(const std::string& what, const std::string& expected, int& answered, Read read) {
  const StringStackMark mark;
  std::string got;
  if (!read(got)) return;
  ++answered;
  EXPECT_EQ(got, expected) << what << " without mutex_cache";
}

class GblTreeHintTest : public GblTreeTest {
 protected:
  void SetUp() override {
    GblTreeTest::SetUp();
    test::tree_hint_clear();
  }
  void TearDown() override {
    GblTreeTest::TearDown();
  }

  uint64_t root() {
    const CacheSection section(kGblTreePages);
    uint64_t block = 0;
    return db_gds_find_root(kName, 0, &block, false) ? block : 0;
  }

  // The other process: set-many or kill-global.
  void other(const std::vector<std::string>& args) {
    const ProbeResult r = run_probe(args);
    ASSERT_TRUE(r.exit.exited && r.exit.code == 0) << r.err;
    ASSERT_EQ(r.out, "done\n") << args[0];
  }
  void other_sets(int64_t first, int64_t count) {
    other({"set-many", kName, std::to_string(first), std::to_string(count)});
    for (int64_t i = first; i < first + count; ++i) model_[{i, -1}] = probe_value(i);
  }

  void set_here(const HintKey& k, const std::string& value) {
    const StringStackMark mark;
    const uint64_t r = global_root(kName);
    set(r, key_for(k), "s:" + value, kName);
    model_[k] = value;
  }
  void delete_here(const HintKey& k) {
    const StringStackMark mark;
    const TestKey t = key_for(k);
    const CacheSection section(kGblTreePages);
    bool removed = false;
    db_gbl_tree_delete(0, t.tag(), false, root(), t.bytes, t.count, kName, &removed);
    model_.erase(k);
  }
  void kill_here(int64_t i) {
    const StringStackMark mark;
    kvr_global_kill(kvr_global_ref(rt_var_push_cstr("USER"), kName, {rt_var_push_int64(i)}));
    model_.erase(model_.lower_bound({i, -1}), model_.lower_bound({i + 1, -1}));
  }

  // The reference ^H(k) the engine reads through its global access layer.
  static RefRecord& ref_of(const HintKey& k) {
    if (k.second < 0) return kvr_global_ref(rt_var_push_cstr("USER"), kName, {rt_var_push_int64(k.first)});
    return kvr_global_ref(rt_var_push_cstr("USER"), kName, {rt_var_push_int64(k.first), rt_var_push_int64(k.second)});
  }

  // Every read is made first without mutex_cache (before anything else reads the tree
  // again, so that it meets the changes made since the last read), then by the engine's
  // access layer, then under the mutex in a read scope and outside one.
  void check_get(const HintKey& k) {
    const auto it = model_.find(k);
    const std::string expected = it == model_.end() ? "<none>" : it->second;
    const TestKey t = key_for(k);
    const uint64_t r = root();
    unlocked_way("GET " + show_key(t), expected, unlocked_answers_, [&](std::string& got) {
      const Value* v = nullptr;
      if (!r || !db_gbl_tree_find_unlocked(0, r, t.bytes, t.count, t.tag(), &v)) return false;
      got = v ? std::string(rt_var_string_view(v)) : "<none>";
      return true;
    });
    {
      const StringStackMark mark;
      const Value* v = kvr_global_get(ref_of(k));
      EXPECT_EQ(v ? std::string(rt_var_string_view(v)) : "<none>", expected) << "GET ^H" << show_key(t) << " by the engine";
    }
    both_ways("GET " + show_key(t), expected, [&] {
      const Value* v = r ? db_gbl_tree_find(0, r, t.bytes, t.count, t.tag()) : nullptr;
      return v ? std::string(rt_var_string_view(v)) : std::string("<none>");
    });
  }

  // $ORDER at level 1 from (i): the model's neighbour, "" for none.
  std::string model_order(int64_t i, bool forward) const {
    if (forward) {
      const auto it = model_.lower_bound({i + 1, -1});
      return it == model_.end() ? "" : std::to_string(it->first.first);
    }
    auto it = model_.lower_bound({i, -1});
    return it == model_.begin() ? "" : std::to_string((--it)->first.first);
  }
  // The continuation from the node the last $ORDER answered, without mutex_cache.
  bool continue_order(int64_t i, bool forward, std::string& got, int32_t database = 0) {
    const TestKey t = key_for({i, -1});
    const uint64_t r = root();
    uint8_t out[kMaxEncodedSubscript];
    int found = 0;
    if (!r || !db_gbl_tree_order_continue(database, t.bytes, r, 1, forward, out, &found)) return false;
    got = found ? std::to_string(number_of(out)) : std::string();
    return true;
  }
  // The engine's $ORDER, made last of every $ORDER read so that the next one can
  // continue from the node it answered.
  void engine_order(int64_t i, bool forward, const std::string& expected) {
    const StringStackMark mark;
    const Value* v = kvr_global_order(ref_of({i, -1}), rt_var_push_int(forward ? 1 : -1));
    EXPECT_EQ(std::string(rt_var_string_view(rt_var_string_of(v))), expected)
        << "$ORDER(^H(" << i << ")," << (forward ? 1 : -1) << ") by the engine";
  }
  std::string order(int64_t i, bool forward) {
    std::string expected = model_order(i, forward);
    const std::string what = "$ORDER(^H(" + std::to_string(i) + ")," + (forward ? "1)" : "-1)");
    unlocked_way(what + " continued", expected, continued_answers_,
                 [&](std::string& got) { return continue_order(i, forward, got); });
    const TestKey t = key_for({i, -1});
    const uint64_t r = root();
    unlocked_way("$ORDER(^H(" + std::to_string(i) + ")," + (forward ? "1)" : "-1)"), expected, unlocked_answers_,
                 [&](std::string& got) {
                   uint8_t out[kMaxEncodedSubscript];
                   int found = 0;
                   if (!r || !db_gbl_tree_order_unlocked(0, t.bytes, r, 1, forward, out, &found)) return false;
                   got = found ? std::to_string(number_of(out)) : std::string();
                   return true;
                 });
    both_ways(what, expected, [&] {
      uint8_t out[kMaxEncodedSubscript];
      const int found = !r ? 0
                        : forward ? db_gbl_tree_order_next(0, t.bytes, r, 1, out)
                                  : db_gbl_tree_order_prev(0, t.bytes, r, 1, out);
      return found ? std::to_string(number_of(out)) : std::string();
    });
    engine_order(i, forward, expected);
    return expected;
  }
  void check_query(const HintKey& k, bool forward) {
    std::string expected;
    if (forward) {
      const auto it = model_.upper_bound(k);
      if (it != model_.end()) expected = show_key(key_for(it->first));
    } else {
      auto it = model_.lower_bound(k);
      if (it != model_.begin()) expected = show_key(key_for((--it)->first));
    }
    const TestKey t = key_for(k);
    const uint64_t r = root();
    unlocked_way("$QUERY from " + show_key(t) + (forward ? "" : " backward"), expected, unlocked_answers_,
                 [&](std::string& got) {
                   uint8_t out[kMaxKeyBytes];
                   int32_t count = 0;
                   int found = 0;
                   if (!r || !db_gbl_tree_query_unlocked(0, t.bytes, r, t.count, forward, out, &count, &found))
                     return false;
                   got = found ? show_key(out, count) : std::string();
                   return true;
                 });
    {
      const StringStackMark mark;
      const std::string text(rt_var_string_view(kvr_global_query(ref_of(k), rt_var_push_int(forward ? 1 : -1))));
      // The node as a reference text: ^|"USER"|H(...), its key as show_key writes it.
      EXPECT_TRUE(expected.empty() ? text.empty() : text.ends_with("H" + expected))
          << "$QUERY from ^H" << show_key(t) << (forward ? "" : " backward") << " by the engine: " << text
          << ", expected ^H" << expected;
    }
    both_ways("$QUERY from " + show_key(t) + (forward ? "" : " backward"), expected, [&] {
      uint8_t out[kMaxKeyBytes];
      int32_t count = 0;
      const int found = !r ? 0
                        : forward ? db_gbl_tree_query_next(0, t.bytes, r, t.count, out, &count)
                                  : db_gbl_tree_query_prev(0, t.bytes, r, t.count, out, &count);
      return found ? show_key(out, count) : std::string();
    });
  }

  // A walk of $ORDER from `from` for `steps` steps; `change` runs before each step and
  // reads near the walk follow it.
  template <class Change>
  void walk(int64_t from, bool forward, int steps, Change change) {
    int64_t at = from;
    for (int step = 0; step < steps && !HasFailure(); ++step) {
      change(step, at);
      const std::string next = order(at, forward);
      check_get({at + (forward ? 1 : -1), -1});
      check_get({at, 7});
      if (step % 7 == 0) check_query({at, -1}, forward);
      if (next.empty()) return;
      at = std::stoll(next);
    }
  }

  std::map<HintKey, std::string> model_;
  int unlocked_answers_ = 0;
  int continued_answers_ = 0;
  test::InstalledSource<KillJournal> journal_{
      db_gbl_tree_kill_journal(),
      {[](const JournalGlobal&, const unsigned char*, int, const Value*) {}, [](const unsigned char*, size_t) {}}};
};

TEST_F(GblTreeHintTest, WalksBetweenChangesOfThisAndAnotherProcessAgreeWithAModel) {
  other_sets(1, kNodes);

  // Quiet walks both ways over the whole global, a data block after another: inside a
  // data block, the reads are answered without mutex_cache.
  walk(0, true, int(kNodes) + 10, [](int, int64_t) {});
  walk(kNodes + 1, false, int(kNodes) + 10, [](int, int64_t) {});
  EXPECT_GT(unlocked_answers_, int(kNodes) * 2) << "reads of a quiet global answered without mutex_cache";
  // All but the steps at the ends of data blocks continue from the node before.
  EXPECT_GT(continued_answers_, int(kNodes) * 2 * 9 / 10) << "$ORDER steps of a quiet walk continued";

  // This process changes the block the walk stands in, just ahead and just behind.
  walk(100, true, 400, [&](int step, int64_t at) {
    if (step % 3 == 0) set_here({at + 1, 7}, "ahead " + std::to_string(step));
    if (step % 5 == 0) delete_here({at + 2, -1});
    if (step % 11 == 0) set_here({at - 1, -1}, std::string(200, 'x'));
  });
  walk(2900, false, 400, [&](int step, int64_t at) {
    if (step % 4 == 0) delete_here({at - 1, -1});
    if (step % 6 == 0) set_here({at - 3, 7}, "behind " + std::to_string(step));
  });

  // The other process splits the blocks ahead of the walk and adds nodes behind it.
  walk(3000, true, 300, [&](int step, int64_t at) {
    if (step % 50 == 0) other_sets(at + 1, 200);
    if (step % 75 == 10) other_sets(at - 100, 50);
  });

  // KILLs of a subtree while the walk and the GETs stand in its data blocks: journaled,
  // node by node; not journaled, whole data blocks freed as they are.
  ProcessContext& context = rt_name_utils_context();
  for (const int32_t journal : {1, 0}) {
    SCOPED_TRACE(journal ? "journaled" : "not journaled");
    const int64_t parent = kParent + 1 - journal;
    for (int64_t j = 0; j < kChildren; ++j) set_here({parent, j}, "child " + std::to_string(j));
    order(parent, true);
    check_get({parent, kChildren / 2});
    context.journal_on = journal;
    kill_here(parent);
    context.journal_on = 1;
    check_get({parent, kChildren / 2});
    check_get({parent, kChildren - 1});
    walk(parent - 20, true, 40, [](int, int64_t) {});
    walk(parent + 20, false, 40, [](int, int64_t) {});
  }

  // The other process KILLs the whole global and makes it again from other nodes.
  check_get({10, -1});
  other({"kill-global", kName});
  model_.clear();
  check_get({10, -1});
  order(10, true);
  other_sets(5000, 600);
  walk(0, true, 700, [](int, int64_t) {});
  walk(6000, false, 700, [](int, int64_t) {});

  const CheckReport report = db_check(0);
  EXPECT_TRUE(report.sound()) << report.text();
}

// A $ORDER continues from the node the last one answered, both ways and across the
// ends of data blocks; after any change of that node's block or of the path above it,
// by this process or another, after a KILL of the global, and for another database or
// tree, it declines, and the engine's $ORDER still gives the model's answer.
TEST_F(GblTreeHintTest, OrderContinuationsAreRefusedAfterChangesOfTheBlockOrItsPath) {
  other_sets(1, kNodes);
  // The node the engine answered last, and the continuation from it.
  const auto answered = [&](int64_t from, bool forward) {
    engine_order(from, forward, model_order(from, forward));
    return std::stoll(model_order(from, forward));
  };
  const auto continues = [&](int64_t at, bool forward) {
    std::string got;
    const bool served = continue_order(at, forward, got);
    if (served) {
      EXPECT_EQ(got, model_order(at, forward)) << "continued from " << at;
    }
    return served;
  };

  // Continued steps both ways from a node reached either way; at a block's first or
  // last entry the step declines, and the walk goes on over the next block.
  for (const bool made_forward : {true, false}) {
    for (const bool forward : {true, false}) {
      SCOPED_TRACE(std::string(made_forward ? "reached forward" : "reached backward") +
                   (forward ? ", continued forward" : ", continued backward"));
      int64_t at = answered(made_forward ? 999 : 1001, made_forward);
      ASSERT_EQ(at, 1000);
      int served = 0;
      int declined = 0;
      for (int step = 0; step < 600 && !HasFailure(); ++step) {
        if (continues(at, forward)) {
          ++served;
        } else {
          ++declined;
          engine_order(at, forward, model_order(at, forward));
        }
        at += forward ? 1 : -1;
      }
      EXPECT_GT(served, 500);
      EXPECT_GT(declined, 0) << "600 steps stay inside one data block";
    }
  }

  // Reads elsewhere in the tree take the remembered path away from the node's block;
  // with no page changed since, the continuation still serves, with the model's answer.
  {
    // Twice: a data block gets its copy at the second search in a row.
    answered(1999, true);
    ASSERT_EQ(answered(1999, true), 2000);
    std::string got;
    ASSERT_TRUE(continue_order(2000, true, got)) << "no continuation in a quiet tree";
    ASSERT_EQ(got, "2001");
    check_get({1, -1});
    check_get({int64_t(kNodes), -1});
    EXPECT_TRUE(continue_order(2001, true, got)) << "reads elsewhere stopped the continuation";
    EXPECT_EQ(got, model_order(2001, true));
  }

  // Each change after the engine's $ORDER answered 2000 (the continuation from 2000
  // would serve): the next one declines. `before` runs before that $ORDER.
  struct Change {
    const char* what;
    std::function<void()> before;
    std::function<void()> make;
  };
  const auto nothing = [] {};
  const Change changes[] = {
      {"this process sets a node of the block", nothing, [&] { set_here({2003, -1}, "changed"); }},
      {"this process sets a node under one of the block", nothing, [&] { set_here({2002, 7}, "child"); }},
      {"this process deletes a node of the block", nothing, [&] { delete_here({2004, -1}); }},
      {"this process deletes the node next to it", nothing, [&] { delete_here({2001, -1}); }},
      {"this process KILLs a node of the block", nothing, [&] { kill_here(2006); }},
      {"another process sets a node of the block", [&] { delete_here({2005, -1}); }, [&] { other_sets(2005, 1); }},
      {"another process sets the node next to it", [&] { delete_here({2001, -1}); }, [&] { other_sets(2001, 1); }},
      {"another process splits a block elsewhere (the path above changes)", nothing,
       [&] { other_sets(kNodes + 1, 400); }},
  };
  for (const Change& change : changes) {
    SCOPED_TRACE(change.what);
    change.before();
    ASSERT_EQ(answered(1999, true), 2000);
    change.make();
    std::string got;
    EXPECT_FALSE(continue_order(2000, true, got)) << "continued to " << got;
    EXPECT_FALSE(continue_order(2000, false, got)) << "continued back to " << got;
    engine_order(2000, true, model_order(2000, true));
    engine_order(2000, false, model_order(2000, false));
  }

  // Another database or another tree with the same block numbers.
  ASSERT_EQ(answered(1999, true), 2000);
  std::string got;
  EXPECT_FALSE(continue_order(2000, true, got, 2)) << "continued in another database to " << got;
  {
    uint8_t out[kMaxEncodedSubscript];
    int found = 0;
    const TestKey t = key_for({2000, -1});
    EXPECT_FALSE(db_gbl_tree_order_continue(0, t.bytes, root() + 1, 1, true, out, &found)) << "continued in another tree";
    // Another level: the same subscript as a second one.
    const TestKey t2 = key_for({2000, 2000});
    EXPECT_FALSE(db_gbl_tree_order_continue(0, t2.bytes, root(), 2, true, out, &found)) << "continued at level 2";
  }

  // Another process KILLs the global and makes it again (its root may be the same block).
  ASSERT_EQ(answered(1999, true), 2000);
  other({"kill-global", kName});
  model_.clear();
  other_sets(1, 3000);
  EXPECT_FALSE(continue_order(2000, true, got)) << "continued in the global made again to " << got;
  engine_order(2000, true, model_order(2000, true));
  const CheckReport report = db_check(0);
  EXPECT_TRUE(report.sound()) << report.text();
}

// A $ORDER of the reference the last one answered (written without a namespace, as an M
// loop's $O(^H(k)) is) starts from what that one kept: its key, database and root. Once
// the global was KILLed and made again, by another process or by this one, that root
// must no longer serve: the walk goes on with the new global's nodes.
TEST_F(GblTreeHintTest, OrderFromTheNodeTheLastOneAnsweredFollowsTheGlobalMadeAgain) {
  set_current_namespace("USER");
  other_sets(1, kNodes);
  // The walk stands at ^H(at); each step, as an M loop's, makes the reference anew.
  int64_t at = 1000;
  // Reads of ^J at that node: this thread's memory of paths then holds one through
  // ^J's blocks, which may be the old ^H's.
  const auto read_j = [&] {
    const StringStackMark mark;
    for (int i = 0; i < 2; ++i) kvr_global_get(kvr_global_ref(nullptr, "J", {rt_var_push_int64(at)}));
  };
  const auto steps = [&](int count) {
    for (int i = 0; i < count && !HasFailure(); ++i) {
      const StringStackMark mark;
      const std::string expected = model_order(at, true);
      const Value* v = kvr_global_order(kvr_global_ref(nullptr, kName, {rt_var_push_int64(at)}), nullptr);
      ASSERT_EQ(std::string(rt_var_string_view(rt_var_string_of(v))), expected) << "$ORDER(^H(" << at << "))";
      at = std::stoll(expected);
    }
  };
  steps(50);
  // Another process makes the global again with other nodes, after another global took
  // its blocks (the old root is that one's now): the next step finds the new nodes.
  other({"kill-global", kName});
  other({"set-many", "J", "1", "2000"});
  model_.clear();
  other_sets(5000, 300);
  read_j();
  steps(50);
  // This process does.
  kvr_global_kill(kvr_global_ref(nullptr, kName, {}));
  other({"kill-global", "J"});
  other({"set-many", "J", "1", "2000"});
  model_.clear();
  other_sets(7000, 300);
  read_j();
  steps(50);
  const CheckReport report = db_check(0);
  EXPECT_TRUE(report.sound()) << report.text();
}

// The blocks of a global another process KILLed go to the next globals it makes: a path
// remembered in the KILLed tree, whose root block may now be another tree's root, must
// not answer for the new trees.
TEST_F(GblTreeHintTest, PathsThroughBlocksFreedAndReusedByAnotherGlobalAreRefused) {
  other_sets(1, kNodes);
  const uint64_t old_root = root();
  ASSERT_NE(old_root, 0u);
  // Paths remembered at both ends and in the middle of the tree.
  for (const int64_t at : {int64_t(1), kNodes / 2, kNodes}) {
    check_get({at, -1});
    order(at, true);
    order(at, false);
  }
  other({"kill-global", kName});
  model_.clear();
  // Another global first takes the freed blocks, then ^H is made again from other keys.
  other({"set-many", "G", "1", std::to_string(kNodes)});
  other_sets(kNodes / 2 - 100, 300);
  const uint64_t g_root = [] {
    const CacheSection section(kGblTreePages);
    uint64_t block = 0;
    return db_gds_find_root("G", 0, &block, false) ? block : 0;
  }();
  // The case this test is for: the old root block is a root again.
  ASSERT_TRUE(g_root == old_root || root() == old_root) << "old root " << old_root << ", ^G " << g_root << ", ^H " << root();
  for (const int64_t at : {int64_t(1), kNodes / 2, kNodes}) {
    check_get({at, -1});
    order(at, true);
    order(at, false);
    check_query({at, -1}, true);
    // ^G through the same root block, when it took it.
    const TestKey t = key_for({at, -1});
    both_ways("GET ^G" + show_key(t), "s:" + probe_value(at, "G"), [&] {
      const Value* v = db_gbl_tree_find(0, g_root, t.bytes, t.count, t.tag());
      return v ? show(v) : std::string("<none>");
    });
  }
  walk(0, true, 400, [](int, int64_t) {});
  walk(kNodes + 1, false, 400, [](int, int64_t) {});
  const CheckReport report = db_check(0);
  EXPECT_TRUE(report.sound()) << report.text();
}

// A SET notes its path after it let the pages go, so another stripe's section may have
// taken one of them for another block meanwhile: a path whose page no longer holds the
// block the descent found there is not remembered, since its stamp would stand for the
// other block and miss every change of the tree's own.
TEST_F(GblTreeHintTest, APathNotedWithAPageHoldingAnotherBlockIsNotRemembered) {
  other_sets(1, kNodes);
  const TestKey t = key_for({1, -1});
  const CacheSection section(kGblTreePages);
  const TreeReadScope read;
  TreePath path;
  tree_descend(0, root(), t.bytes, t.count, path);
  ASSERT_GE(path.depth, 2);
  const uint8_t* pages[kGblTreeMaxDepth];
  uint64_t blocks[kGblTreeMaxDepth];
  for (int i = 0; i < path.depth; ++i) {
    pages[i] = path.levels[i].ref.page;
    blocks[i] = path.levels[i].ref.block;
  }
  for (int wrong = -1; wrong < path.depth; ++wrong) {
    SCOPED_TRACE(wrong);
    test::tree_hint_clear();
    uint64_t found[kGblTreeMaxDepth];
    for (int i = 0; i < path.depth; ++i) found[i] = i == wrong ? blocks[i] + 1 : blocks[i];
    tree_hint_note(0, root(), pages, found, path.depth);
    EXPECT_EQ(tree_hint_leaf(0, root()), wrong < 0 ? pages[path.depth - 1] : nullptr);
  }
  tree_path_release(path);
}

// Keys of every kind in collation order: negative and decimal numbers, integers, strings
// of every length the subscript comparison tells apart that are prefixes of each other,
// and a second level under some of them. Each read is
// made several times, so that the data blocks' copies serve it and the remembered path
// starts it, and must give the model's answer both ways.
class GblTreeHintCollationTest : public GblTreeTest {
 protected:
  void SetUp() override {
    GblTreeTest::SetUp();
    test::tree_hint_clear();
    test::tree_index_clear();
  }
  void TearDown() override {
    test::tree_hint_clear();
    test::tree_index_clear();
    GblTreeTest::TearDown();
  }
};

TEST_F(GblTreeHintCollationTest, OrderGetAndQueryOverBlockBoundariesFollowCollation) {
  // Level 1 in collation order: numbers by value, then strings by their bytes.
  std::vector<std::string> firsts;
  for (int k = 0; k < 700; ++k) {
    const int quarters = (k - 350) * 5;  // -1750 .. 1745 quarters: negatives, decimals, integers
    char text[32];
    std::snprintf(text, sizeof text, "d:%.2f", quarters / 4.0);
    firsts.push_back(quarters % 4 ? text : "I:" + std::to_string(quarters / 4));
  }
  // Strings of up to 7, 8 to 16 and over 16 bytes of content, prefixes of one another.
  for (const std::string s : {"a", "aa", "aaa", "ab", "abcdef", "abcdefg", "abcdefghijklmn", "abcdefghijklmno",
                              "abcdefghijklmnopq", "b", "ba", "z", "za"})
    for (int k = 0; k < 40; ++k) firsts.push_back("s:" + s + (k ? std::to_string(100 + k) : ""));
  std::vector<std::vector<std::string>> keys;  // all nodes in collation order
  for (const std::string& f : firsts) {
    keys.push_back({f});
    if (keys.size() % 37 == 0)
      for (const char* second : {"d:-2.5", "I:0", "I:7", "s:x", "s:xy"}) keys.push_back({f, second});
  }
  const std::string value(48, 'v');
  const uint64_t r = global_root("C");
  // Stored out of order, so that blocks split in the middle as well.
  for (size_t i = 0; i < keys.size(); i += 2) set(r, key_of(keys[i]), "s:" + value + std::to_string(i), "C");
  for (size_t i = 1; i < keys.size(); i += 2) set(r, key_of(keys[i]), "s:" + value + std::to_string(i), "C");

  // Each read under mutex_cache, then without it from the copies and the path it left.
  int answered = 0;
  const auto read = [&](const std::string& what, const std::string& expected, auto op, auto unlocked) {
    both_ways(what, expected, op, 3);
    unlocked_way(what, expected, answered, unlocked);
  };
  const auto order_unlocked = [&](const TestKey& from, bool forward) {
    return [&from, forward, r](std::string& got) {
      uint8_t out[kMaxEncodedSubscript];
      int found = 0;
      if (!db_gbl_tree_order_unlocked(0, from.bytes, r, from.count, forward, out, &found)) return false;
      got = found ? show_key(out, 1) : std::string("<end>");
      return true;
    };
  };
  const auto get_unlocked = [r](const TestKey& k) {
    return [&k, r](std::string& got) {
      const Value* v = nullptr;
      if (!db_gbl_tree_find_unlocked(0, r, k.bytes, k.count, k.tag(), &v)) return false;
      got = v ? show(v) : std::string("<none>");
      return true;
    };
  };
  const auto order_of = [&](const TestKey& from, bool forward) {
    uint8_t out[kMaxEncodedSubscript];
    const int found = forward ? db_gbl_tree_order_next(0, from.bytes, r, from.count, out)
                              : db_gbl_tree_order_prev(0, from.bytes, r, from.count, out);
    return found ? show_key(out, 1) : std::string("<end>");
  };
  // Level 1 both ways from the empty subscript to the end, a step at a time.
  std::vector<std::string> level1;
  for (const auto& k : keys)
    if (k.size() == 1) level1.push_back(show_key(key_of(k)));
  for (const bool forward : {true, false}) {
    TestKey at = key_of({"s:"});
    for (size_t step = 0; step <= level1.size() && !HasFailure(); ++step) {
      const std::string expected =
          step == level1.size() ? "<end>" : level1[forward ? step : level1.size() - 1 - step];
      read("$ORDER from " + show_key(at) + (forward ? "" : " backward"), expected,
           [&] { return order_of(at, forward); }, order_unlocked(at, forward));
      if (step < level1.size()) at = key_of({firsts[forward ? step : level1.size() - 1 - step]});
    }
  }
  // GET of every node and of a key just after each one (none there); $QUERY from each.
  for (size_t i = 0; i < keys.size() && !HasFailure(); ++i) {
    const TestKey k = key_of(keys[i]);
    read("GET " + show_key(k), "s:" + value + std::to_string(i), [&] {
      const Value* v = db_gbl_tree_find(0, r, k.bytes, k.count, k.tag());
      return v ? show(v) : std::string("<none>");
    }, get_unlocked(k));
    // Between the node and the next: 2.5 -> 2.51, "a" -> "a0".
    std::vector<std::string> after = keys[i];
    if (after.back().starts_with("s:")) {
      after.back() += "0";
    } else {
      char text[32];
      std::snprintf(text, sizeof text, "d:%.2f", std::strtod(after.back().c_str() + 2, nullptr) + 0.01);
      after.back() = text;
    }
    const TestKey a = key_of(after);
    read("GET " + show_key(a), "<none>", [&] {
      const Value* v = db_gbl_tree_find(0, r, a.bytes, a.count, a.tag());
      return v ? show(v) : std::string("<none>");
    }, get_unlocked(a));
    read("$QUERY from " + show_key(k), i + 1 < keys.size() ? show_key(key_of(keys[i + 1])) : "", [&] {
      uint8_t out[kMaxKeyBytes];
      int32_t count = 0;
      return db_gbl_tree_query_next(0, k.bytes, r, k.count, out, &count) ? show_key(out, count) : std::string();
    }, [&](std::string& got) {
      uint8_t out[kMaxKeyBytes];
      int32_t count = 0;
      int found = 0;
      if (!db_gbl_tree_query_unlocked(0, k.bytes, r, k.count, true, out, &count, &found)) return false;
      got = found ? show_key(out, count) : std::string();
      return true;
    });
    // Level 2 under the nodes that have children: the first child and back from the end.
    if (i + 1 < keys.size() && keys[i + 1].size() == 2 && keys[i].size() == 1) {
      std::vector<std::string> start = keys[i];
      start.push_back("s:");
      const TestKey s2 = key_of(start);
      read("$ORDER level 2 from " + show_key(s2), show_key(key_of({keys[i + 1][1]})),
           [&] { return order_of(s2, true); }, order_unlocked(s2, true));
      read("$ORDER level 2 back from " + show_key(s2), show_key(key_of({"s:xy"})),
           [&] { return order_of(s2, false); }, order_unlocked(s2, false));
    }
  }
  // Most reads stay inside one data block: their copies answer them without the mutex.
  EXPECT_GT(answered, int(keys.size()) * 2) << "reads answered without mutex_cache";
  const CheckReport report = db_check(0);
  EXPECT_TRUE(report.sound()) << report.text();
}

}  // namespace
}  // namespace kovra::test
