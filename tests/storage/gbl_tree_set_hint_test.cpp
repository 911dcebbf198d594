// SETs through the data block of the path this thread remembered (db_gbl_tree_hint) and
// their fallback down from the root. Each pattern of changes is made twice, into two
// globals: once with every SET in an outermost section, where the remembered path and
// the pages' stamps serve, and once with every SET inside an outer section, where each
// goes down from the root and checks its copies byte for byte. Both trees must come out
// block for block the same, hold the model's nodes and check sound. Another process
// changes the tree between SETs in some patterns, the same way in both runs.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "engine/storage/btree/db_gbl_tree_hint.h"
#include "engine/storage/btree/db_gbl_tree_index.h"
#include "tests/support/db_check.h"
#include "tests/storage/gbl_tree_set_support.h"
#include "tests/support/probe_runner.h"
#include "tests/support/storage_probes.h"

namespace kovra::test {
namespace {

// One step of a pattern: a SET (value set), a deletion (no value), or the other
// process's set-many of ^name(first) .. ^name(first + count - 1).
struct Step {
  TestKey key;
  std::optional<std::string> value;
  int64_t other_first = 0;
  int64_t other_count = 0;
};

struct Pattern {
  const char* name;
  std::function<std::vector<Step>()> steps;
};

Step set_step(const TestKey& key, std::string value) { return Step{key, std::move(value), 0, 0}; }
Step delete_step(const TestKey& key) { return Step{key, std::nullopt, 0, 0}; }
Step other_step(int64_t first, int64_t count) { return Step{{}, std::nullopt, first, count}; }

// A key (i) or (i, "pad...") whose string pads it to about `pad` bytes, so that pointer
// blocks fill and split too.
TestKey padded(int64_t i, size_t pad = 0) {
  if (pad == 0) return key_of({"i:" + std::to_string(i)});
  return key_of({"i:" + std::to_string(i), "s:" + letters(pad, int(i % 26))});
}

std::string value_for(int64_t i, size_t size = 12) { return string_value(size, int(i % 97)); }

std::vector<Pattern> patterns() {
  return {
      // Appends after the last entry of the tree's last data block.
      {"ascending",
       [] {
         std::vector<Step> s;
         for (int64_t i = 1; i <= 4000; ++i) s.push_back(set_step(padded(i), value_for(i)));
         return s;
       }},
      // Appends under a shared first subscript: each new last entry is stored against
      // its base; now and then a key just before the last entry, or the last entry's
      // value replaced by a shorter or longer one, in between.
      {"ascending under a shared subscript with steps back",
       [] {
         std::vector<Step> s;
         const auto key = [](int64_t i) { return key_of({"i:7", "i:" + std::to_string(i)}); };
         for (int64_t i = 1; i <= 3000; ++i) {
           s.push_back(set_step(key(3 * i), value_for(i, 20)));
           if (i % 97 == 0) s.push_back(set_step(key(3 * i - 1), value_for(i, 5)));
           if (i % 89 == 0) s.push_back(set_step(key(3 * i), value_for(i, i % 2 ? 2 : 300)));
         }
         return s;
       }},
      // The blocks an ascending run leaves full, then values replaced by longer (also
      // long) and shorter ones in them, and the run going on.
      {"ascending, then replaces of another length in full blocks",
       [] {
         std::vector<Step> s;
         for (int64_t i = 1; i <= 3000; ++i) s.push_back(set_step(padded(i), value_for(i)));
         for (int64_t i = 5; i <= 3000; i += 10) s.push_back(set_step(padded(i), value_for(i, i % 3 ? 60 : 3000)));
         for (int64_t i = 8; i <= 3000; i += 10) s.push_back(set_step(padded(i), value_for(i, 1)));
         for (int64_t i = 3001; i <= 4000; ++i) s.push_back(set_step(padded(i), value_for(i)));
         return s;
       }},
      // Each new last node given a longer value at once: in a block too full for it the
      // replace splits, searched again without the remembered path.
      {"ascending, each node then replaced by a longer value",
       [] {
         std::vector<Step> s;
         for (int64_t i = 1; i <= 3000; ++i) {
           s.push_back(set_step(padded(i), value_for(i)));
           s.push_back(set_step(padded(i), value_for(i, 40)));
         }
         return s;
       }},
      // A node replaced, then a key a little after it: when the replaced entry ends a data
      // block that is not the tree's last, the key belongs to a block further right.
      {"replaces, each followed by a key a little after it",
       [] {
         std::vector<Step> s;
         for (int64_t i = 2; i <= 6000; i += 2) s.push_back(set_step(padded(i), value_for(i)));
         for (int64_t i = 2; i <= 6000; i += 2) {
           s.push_back(set_step(padded(i), value_for(i + 1)));
           s.push_back(set_step(padded(i + 41), value_for(i)));
         }
         return s;
       }},
      // The same with keys that fill pointer blocks: splits at every level.
      {"ascending long keys",
       [] {
         std::vector<Step> s;
         for (int64_t i = 1; i <= 2500; ++i) s.push_back(set_step(padded(i, 200), value_for(i)));
         return s;
       }},
      // Inserts before the first entry of the tree's first data block.
      {"descending long keys",
       [] {
         std::vector<Step> s;
         for (int64_t i = 2500; i >= 1; --i) s.push_back(set_step(padded(i, 200), value_for(i)));
         return s;
       }},
      // Two ascending runs: each SET lands after the last entry of a data block that is
      // not the tree's last (or before the first of one that is not its first).
      {"interleaved runs",
       [] {
         std::vector<Step> s;
         for (int64_t i = 1; i <= 2500; ++i) {
           s.push_back(set_step(key_of({"i:1", "i:" + std::to_string(i)}), value_for(i, 30)));
           s.push_back(set_step(key_of({"i:2", "i:" + std::to_string(5000 - i)}), value_for(i, 30)));
         }
         return s;
       }},
      // Scattered keys, then values replaced smaller, larger and long (chains made and
      // dropped), some nodes deleted, and gaps filled again.
      {"scattered with replaces and deletions",
       [] {
         std::vector<int64_t> order(3000);
         for (size_t i = 0; i < order.size(); ++i) order[i] = int64_t(i) * 2;
         std::mt19937 random(5);
         std::shuffle(order.begin(), order.end(), random);
         std::vector<Step> s;
         for (const int64_t i : order) s.push_back(set_step(padded(i, size_t(i % 40)), value_for(i)));
         for (size_t k = 0; k < order.size(); k += 3) {
           const int64_t i = order[k];
           const size_t size = k % 9 == 0 ? 3000 : k % 9 == 3 ? 400 : 1;
           s.push_back(set_step(padded(i, size_t(i % 40)), value_for(i, size)));
         }
         for (size_t k = 0; k < order.size(); k += 7) s.push_back(delete_step(padded(order[k], size_t(order[k] % 40))));
         for (int64_t i = 1; i < 6000; i += 5) s.push_back(set_step(padded(i, size_t(i % 40)), value_for(i)));
         return s;
       }},
      // Keys that share their first subscript with the entries around them, set in
      // scattered order: entries go in between entries stored against a base.
      {"scattered under shared subscripts",
       [] {
         std::vector<int64_t> order(4000);
         for (size_t i = 0; i < order.size(); ++i) order[i] = int64_t(i);
         std::mt19937 random(9);
         std::shuffle(order.begin(), order.end(), random);
         std::vector<Step> s;
         for (const int64_t i : order)
           s.push_back(set_step(key_of({"i:" + std::to_string(i % 13), "s:" + letters(size_t(i % 5) + 1, int(i)),
                                        "i:" + std::to_string(i)}),
                                value_for(i, size_t(i % 50))));
         return s;
       }},
      // Ascending SETs while the other process adds nodes ahead of them, behind them
      // and in the same data block.
      {"with another process",
       [] {
         std::vector<Step> s;
         for (int64_t i = 1; i <= 3000; ++i) {
           s.push_back(set_step(padded(2 * i), value_for(i)));
           if (i % 700 == 0) s.push_back(other_step(2 * i + 1, 300));
           if (i % 700 == 350) s.push_back(other_step(2 * i - 401, 150));
         }
         return s;
       }},
  };
}

// The other process's values name their global: "G" in its place.
std::string unnamed(const std::string& value, const std::string& name) {
  const std::string opening = name + "(";
  std::string out;
  size_t from = 0;
  for (size_t at = value.find(opening); at != std::string::npos; at = value.find(opening, from)) {
    out.append(value, from, at - from).append("G");
    from = at + name.size();
  }
  return out.append(value, from, std::string::npos);
}
std::map<std::string, std::string> unnamed(std::map<std::string, std::string> model, const std::string& name) {
  for (auto& [key, value] : model) value = unnamed(value, name);
  return model;
}

// A block's entries in order: each one's whole key and stored bytes (a long value's
// reference shown as such, as the chains of two trees lie in other blocks), the
// global's name taken out of the values.
std::vector<std::string> entries(const std::vector<uint8_t>& page, const std::string& name) {
  std::vector<std::string> out;
  const bool pointer = db_block_type(page.data()) == blk_pointer;
  TreeCursor c;
  for (bool more = tree_cursor_first(c, page.data()); more; more = tree_cursor_next(c)) {
    uint8_t key[kMaxKeyBytes];
    tree_entry_key(c.entry, key);
    std::string shown = show_key(key, c.entry.count());
    if (!pointer) {
      const size_t size = c.entry.size - kDataEntryHeader - c.entry.key_bytes;
      const std::string stored(c.entry.value, c.entry.value + size);
      shown += tree_is_long_ref(c.entry.value) ? " long" : " " + unnamed(stored, name);
    }
    out.push_back(shown);
  }
  return out;
}

class GblTreeSetHintTest : public GblTreeTest {
 protected:
  void SetUp() override {
    GblTreeTest::SetUp();
    test::tree_hint_clear();
    test::tree_index_clear();
  }

  // Runs the steps into the global `name`; with `nested`, every SET inside an outer
  // section, where nothing remembered serves.
  std::map<std::string, std::string> run(const std::vector<Step>& steps, const std::string& name, bool nested) {
    const uint64_t root = global_root(name);
    std::map<std::string, std::string> model;
    for (const Step& step : steps) {
      if (step.other_count > 0) {
        const ProbeResult r = run_probe({"set-many", name, std::to_string(step.other_first),
                                         std::to_string(step.other_count)});
        EXPECT_TRUE(r.exit.exited && r.exit.code == 0 && r.out == "done\n") << r.out << r.err;
        for (int64_t i = step.other_first; i < step.other_first + step.other_count; ++i) {
          const StringStackMark mark;
          model[show_key(padded(i))] = show(rt_var_push_cstr(probe_value(name, i).c_str()));
        }
        continue;
      }
      hand::make_room();
      const StringStackMark mark;
      std::optional<CacheSection> outer;
      if (nested) outer.emplace(kGblTreePages);
      const CacheSection section(kGblTreePages);
      const TestKey& k = step.key;
      if (step.value) {
        db_gbl_tree_set(name, k.bytes, 0, root, k.count, test::make(*step.value), k.tag(), false);
        model[show_key(k)] = show(test::make(*step.value));
      } else {
        bool removed = false;
        db_gbl_tree_delete(0, k.tag(), false, root, k.bytes, k.count, name, &removed);
        model.erase(show_key(k));
      }
    }
    return model;
  }

  // The value set-many of the probe stores at ^name(i).
  static std::string probe_value(const std::string& name, int64_t i) {
    const std::string base = name + "(" + std::to_string(i) + ")";
    std::string value;
    while (value.size() < 40) value += base;
    return value;
  }

  // Every node of the tree in key order, shown with its value, read by $QUERY and GET.
  static std::map<std::string, std::string> nodes(const std::string& name) {
    std::map<std::string, std::string> out;
    const uint64_t root = global_root(name);
    TestKey at;
    for (;;) {
      const StringStackMark mark;
      const CacheSection section(kGblTreePages);
      uint8_t next[kMaxKeyBytes];
      int32_t count = 0;
      if (!db_gbl_tree_query_next(0, at.bytes, root, at.count, next, &count)) break;
      at = key_from(next, count);
      const Value* v = db_gbl_tree_find(0, root, at.bytes, at.count, at.tag());
      out[show_key(at)] = v ? show(v) : "<none>";
    }
    return out;
  }
};

TEST_F(GblTreeSetHintTest, SetsThroughTheRememberedPathMakeTheTreeTheDescentMakes) {
  FakeExpandDaemon daemon;
  int index = 0;
  for (const Pattern& pattern : patterns()) {
    SCOPED_TRACE(pattern.name);
    const std::vector<Step> steps = pattern.steps();
    const std::string fast = "F" + std::to_string(index), slow = "S" + std::to_string(index);
    ++index;
    const std::map<std::string, std::string> fast_model = run(steps, fast, false);
    const std::map<std::string, std::string> slow_model = run(steps, slow, true);
    EXPECT_EQ(nodes(fast), fast_model);
    EXPECT_EQ(nodes(slow), slow_model);
    EXPECT_EQ(unnamed(fast_model, fast), unnamed(slow_model, slow));

    const std::vector<TreeBlock> a = tree_blocks(global_root(fast));
    const std::vector<TreeBlock> b = tree_blocks(global_root(slow));
    ASSERT_EQ(a.size(), b.size());
    for (size_t i = 0; i < a.size(); ++i) {
      const uint8_t* pa = a[i].page.data();
      const uint8_t* pb = b[i].page.data();
      ASSERT_EQ(a[i].level, b[i].level) << i;
      ASSERT_EQ(db_block_type(pa), db_block_type(pb)) << i;
      ASSERT_EQ(tree_used(pa), tree_used(pb)) << i;
      EXPECT_EQ(entries(a[i].page, fast), entries(b[i].page, slow)) << i;
    }
  }
  const CheckReport report = db_check(0);
  EXPECT_TRUE(report.sound()) << report.text();
}

}  // namespace
}  // namespace kovra::test
