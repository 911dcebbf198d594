// A process killed inside a SET after it allocated its new blocks: whoever cleans up
// after it (the -clear run, or the next section that finds its lock held by a process
// that ended) frees the blocks it had not linked yet, and never a block a finished
// change of its section linked.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "engine/storage/btree/db_gbl_tree.h"
#include "engine/storage/btree/db_gbl_tree_block.h"
#include "engine/storage/btree/db_gds.h"
#include "engine/storage/files/db_alloc.h"
#include "engine/storage/files/db_alloc_note.h"
#include "engine/storage/shared/db_mutex.h"
#include "tests/storage/storage_fixture.h"
#include "tests/support/probe_runner.h"
#include "tests/support/waits.h"

namespace kovra::test {
namespace {

constexpr const char* kGlobal = "LK";
// Blocks free in a new database with its first global: a 1 MB file less its maps, the
// directory block and the global's root.
constexpr int kFreeWithGlobal = int(kBlocksPerMb) - 4;
// A value of three pieces of a long value's chain.
constexpr size_t kLongBytes = 2 * kLongPieceSize + 100;

struct KilledSet {
  const char* what;
  const char* section;  // the probe's one section: "cache" (mutex_cache) or "stripe"
  int sets;             // long values it SETs in that section; the last waits for growth
  int free_left;        // blocks free when it starts
};

const KilledSet kKilledSets[] = {
    // The one SET took the last free block and waits for the file to grow for its next.
    {"one SET under mutex_cache", "cache", 1, 1},
    {"one SET under its tree's stripe", "stripe", 1, 1},
    // The first SET linked its three blocks; the second took the last free one.
    {"a SET after one that finished, under mutex_cache", "cache", 2, 4},
    {"a SET after one that finished, under its tree's stripe", "stripe", 2, 4},
};

struct CleanUp {
  const char* what;
  std::function<void(pid_t)> run;
};

const CleanUp kCleanUps[] = {
    {"the -clear run", [](pid_t dead) {
       db_buf_release_dead_owner(dead);
       mutex_release_process(dead);
       // A second run finds nothing more to do.
       db_buf_release_dead_owner(dead);
     }},
    {"the next section", [](pid_t) { const CacheSection section(kGblTreePages); }},
};

class KilledAllocationTest : public StorageTest {
 protected:
  void SetUp() override {
    StorageOptions options;
    options.pages = 256;
    make(options);
  }
};

TEST_F(KilledAllocationTest, BlocksNotLinkedYetAreFreedAndLinkedOnesStay) {
  for (const KilledSet& c : kKilledSets) {
    for (const CleanUp& clean_up : kCleanUps) {
      SCOPED_TRACE(std::string(c.what) + ", cleaned up by " + clean_up.what);
      SetUp();
      // Growth requests stay pending: the probe waits in its allocation until killed.
      FakeExpandDaemon daemon(ExpandAnswer::hold);
      uint64_t root = 0;
      std::vector<uint64_t> fillers;
      {
        const CacheSection section(kGblTreePages);
        ASSERT_TRUE(db_gds_find_root(kGlobal, 0, &root, true));
        for (int k = kFreeWithGlobal - c.free_left; k > 0; --k) {
          BlockRef ref = block_ref(0);
          db_alloc_block(ref, blk_data);
          fillers.push_back(ref.block);
        }
      }
      RunningProbe setter;
      start_probe(setter, {"set-long", kGlobal, std::to_string(c.sets), std::to_string(kLongBytes), c.section});
      ASSERT_TRUE(eventually([] { return expand_request_pending(0); }));
      setter.kill_and_wait();
      clean_up.run(setter.pid);

      EXPECT_TRUE(sound(db_check(0, fillers)));
      EXPECT_EQ(pins_total(), 0);
      EXPECT_TRUE(sound(db_check_pool()));
    }
  }
}

// What the clean-up after an owner that ended does with its section's note, wherever the
// owner was killed: blocks allocated before any change began are freed, blocks of an
// operation that had begun its changes are left in use (they may be linked), and a second
// clean-up finds nothing more to do.
TEST_F(KilledAllocationTest, ASettledNoteFreesItsBlocksUnlessItsChangesHadBegun) {
  struct Case {
    const char* what;
    bool changing;
  };
  const Case cases[] = {{"allocated, no change begun", false}, {"allocated, its changes begun", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SetUp();
    uint64_t root = 0;
    uint64_t block = 0;
    {
      const CacheSection section(kGblTreePages);
      ASSERT_TRUE(db_gds_find_root(kGlobal, 0, &root, true));
      BlockRef ref = block_ref(0);
      db_alloc_block(ref, blk_data);
      block = ref.block;
      if (c.changing) db_alloc_note_changing();
      db_alloc_notes_settle();
      db_alloc_notes_settle();
    }
    const std::vector<uint64_t> in_use = c.changing ? std::vector<uint64_t>{block} : std::vector<uint64_t>{};
    EXPECT_TRUE(sound(db_check(0, in_use)));
    EXPECT_EQ(pins_total(), 0);
  }
}

}  // namespace
}  // namespace kovra::test
