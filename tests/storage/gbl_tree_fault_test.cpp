// A SET that splits blocks (and writes a long value) hit by DBLIMIT, a failed read or
// Ctrl-C at each of its allocations and fetches: it must leave the tree, the maps and
// the pool as they were, and succeed when tried again without the fault.
#include <gtest/gtest.h>

#include <thread>

#include "engine/storage/btree/db_gbl_tree.h"
#include "platform/file_io.h"
#include "tests/support/file_faults.h"
#include "tests/storage/gbl_tree_set_support.h"
#include "tests/support/storage_probes.h"

namespace kovra::test {
namespace {

struct Scenario {
  const char* what;
  size_t key_bytes;  // 0: one number subscript
  size_t value;      // bytes of the string values
  int min_blocks;    // the SET hit is the nth that allocates at least this many blocks
  int nth;
  int needs;         // blocks that SET allocates
};

// Root splits need the right block and the block the root's content moves to.
const Scenario kScenarios[] = {
    {"a root data block", 0, 500, 1, 1, 2},
    {"a data block under a pointer root", 0, 500, 1, 2, 1},
    {"a root data block with a long value", 1000, 9000, 3, 1, 4},
    {"a data block with a long value", 1000, 9000, 3, 2, 3},
    {"a data block and its pointer root", 1000, 10, 3, 1, 3},
};

TestKey scenario_key(const Scenario& s, int i) {
  return s.key_bytes ? sized_key(i, s.key_bytes) : key_of({"i:" + std::to_string(i)});
}

class GblTreeFaultTest : public GblTreeTest {
 protected:
  static const Value* make(const std::string& written) { return test::make(written); }

  // A new instance: USER limited to its first MB or free to grow.
  void restart(bool limited) {
    StorageOptions options;
    options.databases = {{"USER", {limited ? 1u : 0u}}};
    options.pages = 256;
    GblTreeTest::make(options);
    model_ = std::make_unique<TreeModel>(global_root("X"));
    fillers_.clear();
  }

  // Replays the scenario's SETs up to the one to hit; returns its number.
  int replay(const Scenario& s, int hit) {
    for (int i = 0; i < hit; ++i) model_->put(scenario_key(s, i), string_value(s.value, i));
    return hit;
  }

  // Finds the SET to hit in a run without faults.
  int find_hit(const Scenario& s) {
    restart(false);
    int met = 0;
    for (int i = 0; i < 2000; ++i) {
      const int32_t before = stat_count(stat_blocks_allocated);
      model_->put(scenario_key(s, i), string_value(s.value, i));
      const int allocated = stat_count(stat_blocks_allocated) - before;
      if (allocated >= s.min_blocks && ++met == s.nth) {
        EXPECT_EQ(allocated, s.needs);
        return i;
      }
    }
    ADD_FAILURE() << "no SET of the scenario allocates " << s.min_blocks << " blocks";
    return -1;
  }

  // The SET hit, as an M error kind (0: it succeeded).
  int hit(const Scenario& s, int i) const {
    const TestKey k = scenario_key(s, i);
    const StringStackMark mark;
    return error_kind([&] {
      const CacheSection section(kGblTreePages);
      db_gbl_tree_set("X", k.bytes, 0, model_->root(), k.count, make(string_value(s.value, i)), k.tag(), false);
    });
  }

  // What the maps say of the first MB: every block's type and the MB's full bit.
  static std::vector<uint8_t> map_state() {
    std::vector<uint8_t> state;
    const std::vector<uint8_t> map = pool_copy(0);
    for (size_t j = 0; j < kBlocksPerMb; ++j) state.push_back(db_map_entry(map.data(), j)[0]);
    state.push_back(*db_gb_map_byte(pool_copy(1).data(), 0));
    return state;
  }

  static int free_blocks() {
    const std::vector<uint8_t> state = map_state();
    return int(std::count(state.begin(), state.end() - 1, uint8_t(blk_free)));
  }

  // Allocates blocks nothing uses until `free` are left in the first MB.
  void fill_to(int free) {
    while (free_blocks() > free) {
      const CacheSection section(4);
      BlockRef ref{0, 0, nullptr};
      db_alloc_block(ref, blk_data);
      fillers_.push_back(ref.block);
    }
  }

  void free_fillers() {
    for (const uint64_t block : fillers_) {
      const CacheSection section(4);
      db_free_block(BlockRef{0, block, nullptr});
    }
    fillers_.clear();
  }

  // Every node as before, the SET's node absent, the maps as `maps`, no pin left.
  void expect_unchanged(const Scenario& s, int i, const std::vector<uint8_t>& maps) const {
    model_->expect_all();
    EXPECT_EQ(get(model_->root(), scenario_key(s, i)), "<none>");
    EXPECT_EQ(map_state(), maps);
    EXPECT_TRUE(sound(db_check(0, fillers_)));
    EXPECT_TRUE(sound(db_check_pool()));
    EXPECT_EQ(mutex_cache_owner(), 0);
  }

  // The SET done after all: the tree holds every node.
  void expect_done(const Scenario& s, int i) {
    ASSERT_EQ(hit(s, i), 0);
    model_->put(scenario_key(s, i), string_value(s.value, i));  // the same SET again: a replace
    model_->expect_all();
    EXPECT_TRUE(sound(db_check(0, fillers_)));
    EXPECT_TRUE(sound(db_check_pool()));
  }

  std::unique_ptr<TreeModel> model_;
  std::vector<uint64_t> fillers_;
};

TEST_F(GblTreeFaultTest, DblimitAtEveryAllocationLeavesTheTreeAsItWas) {
  for (const Scenario& s : kScenarios) {
    SCOPED_TRACE(s.what);
    const int i = find_hit(s);
    ASSERT_GE(i, 0);
    restart(true);
    replay(s, i);
    const int32_t allocated = stat_count(stat_blocks_allocated);
    for (int free = s.needs - 1; free >= 0; --free) {
      SCOPED_TRACE(testing::Message() << free << " blocks free");
      fill_to(free);
      const std::vector<uint8_t> maps = map_state();
      EXPECT_EQ(hit(s, i), ek_dblimit);
      expect_unchanged(s, i, maps);
    }
    EXPECT_EQ(stat_count(stat_blocks_allocated) - allocated, int32_t(fillers_.size()) + s.needs * (s.needs - 1) / 2)
        << "each try took the free blocks and gave them back";
    free_fillers();
    expect_done(s, i);
  }
}

TEST_F(GblTreeFaultTest, AFailedReadAtEveryFetchLeavesTheTreeAsItWas) {
  for (const Scenario& s : kScenarios) {
    SCOPED_TRACE(s.what);
    const int i = find_hit(s);
    ASSERT_GE(i, 0);
    restart(false);
    replay(s, i);
    int failed = 0;
    for (int reads = 0; reads < 200; ++reads) {
      SCOPED_TRACE(testing::Message() << "fail after " << reads << " reads");
      flush_dirty_pages();
      {
        const CacheSection section(1);
        test::discard_clean_pages();
      }
      const std::vector<uint8_t> maps = map_state();
      {
        const CacheSection section(1);
        test::discard_clean_pages();
      }
      const int kind = test::with_read_fault({reads, 5}, [&] { return hit(s, i); });
      if (kind == 0) break;
      ++failed;
      EXPECT_EQ(kind, ek_database);
      expect_unchanged(s, i, maps);
    }
    EXPECT_GE(failed, 2) << "the SET reads the path and the maps";
    // The SET succeeded once reads stopped failing: the node is there.
    model_->put(scenario_key(s, i), string_value(s.value, i));
    model_->expect_all();
    EXPECT_TRUE(sound(db_check(0)));
    EXPECT_TRUE(sound(db_check_pool()));
  }
}

TEST_F(GblTreeFaultTest, CtrlCWhileWaitingForGrowthAtEveryAllocationLeavesTheTreeAsItWas) {
  for (const Scenario& s : kScenarios) {
    SCOPED_TRACE(s.what);
    const int i = find_hit(s);
    ASSERT_GE(i, 0);
    for (int free = s.needs - 1; free >= 0; --free) {
      SCOPED_TRACE(testing::Message() << free << " blocks free");
      restart(false);
      replay(s, i);
      fill_to(free);
      const std::vector<uint8_t> maps = map_state();
      FakeExpandDaemon daemon(ExpandAnswer::hold);
      std::thread ctrl_c([] {
        if (eventually([] { return expand_request_pending(0); })) interrupt_flag() = true;
      });
      int kind = 0;
      bounded([&] { kind = hit(s, i); });
      ctrl_c.join();
      EXPECT_EQ(kind, ek_interrupt);
      expect_unchanged(s, i, maps);
      daemon.answer(ExpandAnswer::grow);
      expect_done(s, i);
    }
  }
}

}  // namespace
}  // namespace kovra::test
