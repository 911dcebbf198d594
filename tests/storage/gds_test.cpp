/*
 * Checks the global directory, a chain of blocks that maps global names to root blocks, together
 * with the walks over visible names and the shared-memory cache of roots. Small helpers run one
 * engine call each in a cache section of its own, while directory() decodes the same chain
 * straight from the pages, so what the engine answers is compared with what the blocks hold. Block
 * counts taken before and after an operation show leaks, and a flush before a measurement makes a
 * later count of changed pages meaningful. The buffer pool, the root cache and the interrupt flag
 * are shared by all these calls, so even a cache lookup made by a test can alter what a later step
 * finds.
 */
#include "engine/storage/btree/db_gds.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "engine/storage/files/db_alloc.h"
#include "engine/core/db_exception.h"
#include "engine/storage/shared/db_shm.h"
#include "platform/file_io.h"
#include "platform/shared_memory.h"
#include "tests/storage/gbl_tree_fixture.h"
#include "tests/support/file_faults.h"
#include "tests/support/probe_runner.h"
#include "tests/support/storage_probes.h"
#include "tests/support/text.h"

namespace kovra::test {
namespace {

// These numbers are positions in the database list that fresh() passes to make(): USER first, then
// %SYS, then TEMP. Reordering that list would silently point the tests at other databases.
constexpr int32_t kUser = 0, kSys = 1, kTemp = 2;

// ---- the directory as the data file shows it ---------------------------------------------

struct DirView {
  uint64_t block = 0, prev = 0, next = 0;
  std::vector<std::string> names;
  std::vector<uint64_t> roots;
  bool tail_zero = true;  // every byte after the last entry is zero
};

uint64_t u64(const std::vector<uint8_t>& page, size_t at) { return tree_field<uint64_t>(page.data(), at); }
uint16_t u16(const std::vector<uint8_t>& page, size_t at) { return tree_field<uint16_t>(page.data(), at); }
// A next link of 0 and one with all bits set both end the chain, so tests ask this function and do
// not compare the link with 0.
bool chain_end(uint64_t next) { return next == 0 || next == ~uint64_t(0); }

// Follows the next links from block 2 and copies each page out of the pool. The limit of 1000
// blocks makes a looping chain end; 10000 globals stay far below it, since splits leave at least
// 70 names a block and so give at most about 142 blocks.
std::vector<DirView> directory(int32_t db = kUser) {
  std::vector<DirView> chain;
  for (uint64_t b = kDirectoryFirstBlock; !chain_end(b) && chain.size() < 1000;) {
    const std::vector<uint8_t> page = pool_copy(b, db);
    EXPECT_EQ(db_block_type(page.data()), blk_directory) << "block " << b;
    DirView v;
    v.block = b;
    v.prev = u64(page, kDirPrevOffset);
    v.next = u64(page, kDirNextOffset);
    // The count is cut to the number of entries a block can have, so a damaged count cannot lead
    // the loop below past the entries.
    const int count = std::min<int>(u16(page, kDirCountOffset), kDirMaxEntries);
    for (int i = 0; i < count; ++i) {
      const size_t e = kDirEntriesOffset + kDirEntrySize * size_t(i);
      // An entry starts with a 16-bit name length and the name's bytes follow at once, hence e +
      // 2; the root lies at a fixed offset whatever the name's length.
      v.names.emplace_back(reinterpret_cast<const char*>(page.data() + e + 2), u16(page, e));
      v.roots.push_back(u64(page, e + kDirEntryRootOffset));
    }
    // The tail begins at the first entry not in use and runs to the end of the page, so a stale
    // copy left by a removal or a split is seen here.
    const size_t tail = kDirEntriesOffset + kDirEntrySize * size_t(count);
    v.tail_zero = std::all_of(page.begin() + long(tail), page.end(), [](uint8_t x) { return x == 0; });
    chain.push_back(v);
    b = v.next;
  }
  return chain;
}

// Links both ways, names sorted across the chain, no empty block but a lone block 2,
// vacated entries zero.
testing::AssertionResult sound_chain(const std::vector<DirView>& chain) {
  // Carried from block to block, so the first name of a block is also compared with the last name
  // of the block before it. The comparison is strict, which makes a duplicate name fail as well.
  std::string last;
  for (size_t k = 0; k < chain.size(); ++k) {
    const DirView& v = chain[k];
    const uint64_t prev = k == 0 ? 0 : chain[k - 1].block;
    if (v.prev != prev) return testing::AssertionFailure() << "block " << v.block << ": previous " << v.prev;
    // The last block has no successor to compare with; directory() stopped there because its link
    // ended the chain or the block limit was reached.
    if (k + 1 < chain.size() && v.next != chain[k + 1].block)
      return testing::AssertionFailure() << "block " << v.block << ": next " << v.next;
    if (v.names.empty() && chain.size() > 1) return testing::AssertionFailure() << "block " << v.block << " empty";
    if (!v.tail_zero) return testing::AssertionFailure() << "block " << v.block << ": bytes after the entries";
    for (const std::string& name : v.names) {
      if (!last.empty() && !(last < name))
        return testing::AssertionFailure() << "block " << v.block << ": " << name << " after " << last;
      last = name;
    }
  }
  return testing::AssertionSuccess();
}

std::vector<std::string> names_of(const std::vector<DirView>& chain) {
  std::vector<std::string> names;
  for (const DirView& v : chain) names.insert(names.end(), v.names.begin(), v.names.end());
  return names;
}

std::map<std::string, uint64_t> entries_of(const std::vector<DirView>& chain) {
  // A name that occurs twice would collapse into one map entry here, so duplicates are left to
  // sound_chain().
  std::map<std::string, uint64_t> entries;
  for (const DirView& v : chain)
    for (size_t i = 0; i < v.names.size(); ++i) entries[v.names[i]] = v.roots[i];
  return entries;
}

std::vector<size_t> counts_of(const std::vector<DirView>& chain) {
  std::vector<size_t> counts;
  for (const DirView& v : chain) counts.push_back(v.names.size());
  return counts;
}

// Every byte of every chain block but the CRC word.
std::vector<std::vector<uint8_t>> image(int32_t db = kUser) {
  std::vector<std::vector<uint8_t>> blocks;
  for (const DirView& v : directory(db)) {
    std::vector<uint8_t> page = pool_copy(v.block, db);
    // With the checksum zeroed, two images are equal when the contents are, whether or not a page
    // was written out between them. The images follow the chain, so an added or lost directory
    // block also makes them differ.
    std::fill(page.begin(), page.begin() + 4, 0);
    blocks.push_back(page);
  }
  return blocks;
}

// Blocks in use besides the maps, which come with every MB the files grow by.
uint64_t in_use(int32_t db = kUser) {
  const uint64_t bytes = db_config_total_size(db_config_entry(db));
  // Both divisions round up: one map for each MB begun and one for each GB begun, so files of 4 MB
  // have 4 + 1 = 5 maps. Taking them off keeps counts comparable when the files grow in the middle
  // of a test.
  const uint64_t maps = (bytes + kMbBytes - 1) / kMbBytes + (bytes + kGbBytes - 1) / kGbBytes;
  return db_check(db).in_use - maps;
}

// ---- operations, each in a mutex_cache section of its own --------------------------------

// Keeps room for admission: the tests have no write daemon.
void keep_pool_clean() {
  BufferPool& p = db_buf_pool_open();
  // Flushes once more than half of the pool is changed, which is past 128 pages in a pool of 256.
  // The helpers call this before they open their section, not inside it.
  if (buf_changed_pages(p) > p.count / 2) flush_dirty_pages();
}

bool find(std::string_view name, uint64_t* root, bool create, int32_t db = kUser) {
  keep_pool_clean();
  const CacheSection section(kGblTreePages);
  return db_gds_find_root(name, db, root, create);
}

uint64_t create(std::string_view name, int32_t db = kUser) {
  // A global that exists already is found and not made again, so this returns its present root.
  // When find() reports failure the expectation fails and the result stays 0.
  uint64_t root = 0;
  EXPECT_TRUE(find(name, &root, true, db)) << name;
  return root;
}

// The root through the directory (the cache entry dropped first); 0 when absent.
uint64_t root_in_directory(std::string_view name, int32_t db = kUser) {
  uint64_t root = 0;
  {
    // Without the removal, find() could answer from the cache and the directory would go untested.
    // The inner scope ends this section before find() opens its own.
    const CacheSection section(kGblTreePages);
    db_gds_cache_remove(db, name);
  }
  return find(name, &root, false, db) ? root : 0;
}

void remove(std::string_view name, int32_t db = kUser) {
  keep_pool_clean();
  const CacheSection section(kGblTreePages);
  db_gds_remove_global(name, db);
}

void free_block(uint64_t block, int32_t db = kUser) {
  keep_pool_clean();
  // Removing a global takes only its directory entry and cache entry; the root block stays in use.
  // Tests that count blocks therefore free the root themselves, after the removal.
  const CacheSection section(kGblTreePages);
  db_free_block(block_ref(block, db));
}

int64_t cached(std::string_view name, int32_t db = kUser) {
  const CacheSection section(0);
  // Gives the root, or -1 when the pair is not cached. A hit also moves the pair to the front of
  // the cache, so asking changes which pair is dropped next.
  return db_gds_cache_lookup(db, name);
}

using NameWalk = const Value* (*)(int32_t, std::string_view);

std::string step(NameWalk walk, int32_t db, std::string_view name) {
  const StringStackMark mark;
  const CacheSection section(kGblTreePages);
  // The string is built before the section and the string stack mark are released, so the name
  // returned does not depend on engine memory that goes with them.
  return std::string(rt_var_string_view(walk(db, name)));
}

// Every name a walk gives, from the empty name until it gives the empty name again.
std::vector<std::string> walk_all(NameWalk walk, int32_t db) {
  std::vector<std::string> names;
  // The empty name serves both as the start of a walk and as its end. The limit on the count stops
  // a walk that goes round in circles, which then fails the comparison with the expected names.
  for (std::string at = step(walk, db, ""); !at.empty() && names.size() < 100000; at = step(walk, db, at))
    names.push_back(at);
  return names;
}

std::vector<std::string> reversed(std::vector<std::string> names) {
  std::reverse(names.begin(), names.end());
  return names;
}

// The prefix with 000, 001 and on: `count` names in order.
std::vector<std::string> numbered(const std::string& prefix, int count) {
  std::vector<std::string> names;
  for (int i = 0; i < count; ++i) {
    std::string digits = std::to_string(i);
    // Padding to three digits makes byte order the same as number order: 7 becomes 007 and sorts
    // before 070. The min keeps the subtraction from wrapping when a number has more than three
    // digits.
    names.push_back(prefix + std::string(3 - std::min<size_t>(3, digits.size()), '0') + digits);
  }
  return names;
}

class GdsTest : public GblTreeTest {
 protected:
  // A new instance as the fixture makes it; USER with size limits when given.
  void fresh(std::vector<uint32_t> user_limits_mb = {0}) {
    StorageOptions options;
    options.databases = {{"USER", user_limits_mb}, {"%SYS"}, {"TEMP"}};
    options.pages = 256;
    make(options);
  }

  std::map<std::string, uint64_t> create_all(const std::vector<std::string>& names, int32_t db = kUser) {
    std::map<std::string, uint64_t> roots;
    // Globals are made in the order of the vector, which decides where blocks split; the map
    // returned is sorted by name.
    for (const std::string& name : names) roots[name] = create(name, db);
    return roots;
  }
};

// ---- creating ----------------------------------------------------------------------------

TEST_F(GdsTest, FirstGlobalOfANewDatabaseGetsEntryZeroAndAnEmptyRootDataBlock) {
  const std::vector<DirView> empty = directory();
  ASSERT_EQ(empty.size(), 1u);
  EXPECT_TRUE(empty[0].names.empty());
  EXPECT_EQ(empty[0].prev, 0u);
  EXPECT_TRUE(chain_end(empty[0].next));
  const uint64_t before = in_use();

  // Starts from a pool without changed pages, so the count of 0 after the failed lookup can only
  // mean that the lookup changed nothing.
  flush_dirty_pages();
  uint64_t root = 0;
  EXPECT_FALSE(find("A", &root, false)) << "without create a missing global is not made";
  EXPECT_EQ(buf_changed_pages(pool()), 0) << "and no page changed";
  EXPECT_EQ(in_use(), before);

  root = create("A");
  const std::vector<DirView> one = directory();
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(one[0].names, std::vector<std::string>{"A"});
  EXPECT_EQ(one[0].roots, std::vector<uint64_t>{root});
  EXPECT_TRUE(one[0].tail_zero);
  const std::vector<uint8_t> page = pool_copy(root);
  EXPECT_EQ(db_block_type(page.data()), blk_data);
  EXPECT_EQ(tree_used(page.data()), 0);
  EXPECT_EQ(tree_name(page.data()), "A");
  // Only the root block is new: the entry goes into block 2, which an empty database already has.
  EXPECT_EQ(in_use(), before + 1);
  EXPECT_TRUE(sound(db_check(kUser)));

  EXPECT_EQ(cached("A"), int64_t(root)) << "the new triple is cached";
  EXPECT_EQ(root_in_directory("A"), root) << "and found in the directory";
  EXPECT_EQ(create("A"), root) << "create of an existing global finds it";
  EXPECT_EQ(in_use(), before + 1);
}

TEST_F(GdsTest, NamesAreOrderedByteByByteWithAPrefixFirst) {
  const std::vector<std::string> names = {"b", "B", "AB", "A", "%Z", "ABC", "Z9", "Z", "%", "A1", "mtemp"};
  const std::map<std::string, uint64_t> roots = create_all(names);
  const std::vector<DirView> chain = directory();
  EXPECT_TRUE(sound_chain(chain));
  // Byte order puts % before digits, digits before capitals and capitals before small letters, so
  // Z9 comes before b. A name comes before its own extensions, as in A, A1, AB, ABC.
  EXPECT_EQ(names_of(chain),
            (std::vector<std::string>{"%", "%Z", "A", "A1", "AB", "ABC", "B", "Z", "Z9", "b", "mtemp"}));
  for (const auto& [name, root] : roots) EXPECT_EQ(root_in_directory(name), root) << name;
  std::set<uint64_t> distinct;
  for (const auto& [name, root] : roots) distinct.insert(root);
  EXPECT_EQ(distinct.size(), names.size()) << "every global has its own root";
}

TEST_F(GdsTest, The141stGlobalSplitsAFullBlockSeventyToSeventy) {
  struct Case {
    const char* name;
    size_t block;  // 0: block 2, 1: the new block
    size_t index;
  };
  // The full block holds N000 to N139 and is cut between N069 and N070. N0685 sorts after N068,
  // takes index 69 and pushes N069 to 70. N0695 sorts between the halves and belongs to the new
  // block, at index 0. Z follows the 70 names of the upper half and so gets index 70.
  const Case cases[] = {
      {"A", 0, 0},       // below every name
      {"N0685", 0, 69},  // the last place of the lower half
      {"N0695", 1, 0},   // the first place of the upper half
      {"Z", 1, 70},      // above every name
  };
  std::vector<std::string> names = numbered("N", 140);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fresh();
    FakeExpandDaemon daemon;
    // The names arrive in a shuffled but repeatable order, and since the vector is shuffled again
    // for each case the order differs between cases. Whatever the order, 140 names must still fit
    // in one block.
    std::shuffle(names.begin(), names.end(), std::mt19937(7));
    std::map<std::string, uint64_t> roots = create_all(names);
    ASSERT_EQ(counts_of(directory()), std::vector<size_t>{140});
    const uint64_t before = in_use();

    roots[c.name] = create(c.name);
    const std::vector<DirView> chain = directory();
    ASSERT_EQ(chain.size(), 2u);
    EXPECT_TRUE(sound_chain(chain));
    EXPECT_EQ(counts_of(chain), c.block == 0 ? (std::vector<size_t>{71, 70}) : (std::vector<size_t>{70, 71}));
    ASSERT_LT(c.index, chain[c.block].names.size());
    EXPECT_EQ(chain[c.block].names[c.index], c.name);
    EXPECT_EQ(chain[c.block].roots[c.index], roots[c.name]);
    EXPECT_EQ(in_use(), before + 2) << "the root and the new directory block";
    EXPECT_TRUE(sound(db_check(kUser)));
    for (const auto& [name, root] : roots) ASSERT_EQ(root_in_directory(name), root) << name;

    // The namespace's walk passes from the first block into the new one both ways.
    std::vector<std::string> sorted;
    // The map iterates in byte order, which is the order of the walk. None of these names starts
    // with % or mtemp, so USER's namespace shows exactly the globals made here.
    for (const auto& [name, root] : roots) sorted.push_back(name);
    EXPECT_EQ(walk_all(db_gds_next_global, kUser), sorted);
    EXPECT_EQ(walk_all(db_gds_prev_global, kUser), reversed(sorted));
  }
}

TEST_F(GdsTest, SplitBeforeAnotherBlockRelinksIt) {
  FakeExpandDaemon daemon;
  // Block 2 holds N000-N069 and the next block N070-N140; the M names fill block 2 again.
  create_all(numbered("N", 141));
  std::map<std::string, uint64_t> roots = create_all(numbered("M", 70));
  ASSERT_EQ(counts_of(directory()), (std::vector<size_t>{140, 71}));
  const uint64_t last = directory()[1].block;

  // Block 2 now holds M000 to M069 and N000 to N069. The cut falls between the two groups, and
  // M070 sorts right at it, so it becomes the first entry of the new block: 70, 71 and the
  // untouched 71.
  roots["M070"] = create("M070");
  const std::vector<DirView> chain = directory();
  ASSERT_EQ(chain.size(), 3u);
  EXPECT_TRUE(sound_chain(chain)) << "the old successor's previous link names the new block";
  EXPECT_EQ(chain[2].block, last);
  EXPECT_EQ(counts_of(chain), (std::vector<size_t>{70, 71, 71}));
  EXPECT_TRUE(sound(db_check(kUser)));
  for (const auto& [name, root] : roots) EXPECT_EQ(root_in_directory(name), root) << name;
}

// ---- removing ----------------------------------------------------------------------------

TEST_F(GdsTest, RemovingMovesLaterEntriesDownAndZeroesTheVacatedOne) {
  const std::map<std::string, uint64_t> roots = create_all({"A", "B", "C", "D"});
  remove("B");
  const std::vector<DirView> chain = directory();
  ASSERT_EQ(chain.size(), 1u);
  EXPECT_EQ(chain[0].names, (std::vector<std::string>{"A", "C", "D"}));
  EXPECT_EQ(chain[0].roots, (std::vector<uint64_t>{roots.at("A"), roots.at("C"), roots.at("D")}));
  EXPECT_TRUE(chain[0].tail_zero) << "no copy of D left behind";
  EXPECT_EQ(cached("B"), -1) << "its cache entry goes too";
  EXPECT_EQ(root_in_directory("B"), 0u);
  EXPECT_EQ(cached("C"), int64_t(roots.at("C"))) << "other entries stay cached";

  remove("A");
  remove("C");
  remove("D");
  const std::vector<DirView> empty = directory();
  ASSERT_EQ(empty.size(), 1u) << "block 2 stays, empty";
  EXPECT_TRUE(empty[0].names.empty());
  EXPECT_TRUE(empty[0].tail_zero);
}

TEST_F(GdsTest, RemovingAGlobalThatIsNotThereChangesNothing) {
  struct Case {
    std::vector<std::string> present;
    const char* absent;
  };
  // The places a search can end without a match: in an empty block, before the first name, between
  // two names, after the last one, at a prefix of a present name and at an extension of one. The
  // last two fail if names are compared only over the shorter length.
  const Case cases[] = {
      {{}, "A"}, {{"B", "D"}, "A"}, {{"B", "D"}, "C"}, {{"B", "D"}, "E"}, {{"BA"}, "B"}, {{"B"}, "BA"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.absent);
    fresh();
    const std::map<std::string, uint64_t> roots = create_all(c.present);
    flush_dirty_pages();
    const auto before = image();
    const uint64_t used = in_use();

    remove(c.absent);
    EXPECT_EQ(buf_changed_pages(pool()), 0) << "no page dirty";
    EXPECT_EQ(image(), before);
    EXPECT_EQ(in_use(), used);
    // The roots were cached when the globals were made; a removal that finds nothing must not drop
    // the entries of other names.
    for (const auto& [name, root] : roots) EXPECT_EQ(cached(name), int64_t(root)) << name;
  }
}

TEST_F(GdsTest, EmptiedBlocksAreRefilledFromTheirSuccessorOrUnlinkedAndFreed) {
  FakeExpandDaemon daemon;
  std::map<std::string, uint64_t> roots = create_all(numbered("N", 141));
  // The first 70 M names fill block 2 up to 140 and the 71st splits it. Block 2 then holds M000 to
  // M069, the middle block M070 and N000 to N069, and the last block N070 to N140.
  for (const auto& [name, root] : create_all(numbered("M", 71))) roots[name] = root;
  std::vector<DirView> chain = directory();
  ASSERT_EQ(counts_of(chain), (std::vector<size_t>{70, 71, 71}));
  const uint64_t last = chain[2].block;

  // The vector passed in may be part of `chain` itself, so this lambda must not reload `chain`
  // while it loops; only check() does that, after the removals.
  const auto remove_all = [&](const std::vector<std::string>& names) {
    for (const std::string& name : names) {
      remove(name);
      free_block(roots.at(name));
      roots.erase(name);
    }
  };
  const auto check = [&](std::vector<size_t> counts) {
    chain = directory();
    EXPECT_EQ(counts_of(chain), counts);
    EXPECT_TRUE(sound_chain(chain));
    EXPECT_TRUE(sound(db_check(kUser)));
    for (const auto& [name, root] : roots) ASSERT_EQ(root_in_directory(name), root) << name;
  };

  // Block 2 loses its last entry: the middle block's entries move in, the middle block is
  // freed and the last block's previous link becomes 2.
  uint64_t used = in_use();
  remove_all(chain[0].names);
  // 70 root blocks freed by the test, and one directory block freed by the last removal, when the
  // middle block's entries moved into block 2.
  EXPECT_EQ(in_use(), used - 70 - 1);
  check({71, 71});
  EXPECT_EQ(chain[1].block, last);
  EXPECT_EQ(chain[1].prev, kDirectoryFirstBlock);

  // The last block loses its only entry: it is unlinked and freed.
  std::vector<std::string> upper = chain[1].names;
  remove_all(std::vector<std::string>(upper.begin() + 1, upper.end()));
  check({71, 1});
  used = in_use();
  remove_all({upper.front()});
  EXPECT_EQ(in_use(), used - 2) << "its root (by the test) and the directory block";
  check({71});
  EXPECT_TRUE(chain_end(chain[0].next));

  // Block 2 is never freed.
  remove_all(chain[0].names);
  // There is no successor left to refill block 2 from, so it stays as the whole chain with a count
  // of 0.
  check({0});
}

TEST_F(GdsTest, TenThousandGlobalsCreatedAndRemovedInRandomOrderKeepTheChainSortedAndLeakNothing) {
  FakeExpandDaemon daemon;
  std::mt19937 random(11);
  const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::set<std::string> unique;
  while (unique.size() < 10000) {
    // The first 52 characters of the alphabet are the letters, so a name never starts with a
    // digit. Up to seven more characters follow, and the set drops repeated names until there are
    // 10000 different ones.
    std::string name(1, alphabet[random() % 52]);
    const size_t length = random() % 8;
    for (size_t i = 0; i < length; ++i) name += alphabet[random() % alphabet.size()];
    unique.insert(name);
  }
  std::vector<std::string> names(unique.begin(), unique.end());
  std::shuffle(names.begin(), names.end(), random);
  const uint64_t baseline = in_use();

  std::map<std::string, uint64_t> roots;
  for (size_t k = 0; k < names.size(); ++k) {
    roots[names[k]] = create(names[k]);
    if (k % 2500 == 2499) {
      ASSERT_TRUE(sound_chain(directory())) << "after " << k + 1;
    }
  }
  std::vector<DirView> chain = directory();
  ASSERT_TRUE(sound_chain(chain));
  EXPECT_EQ(names_of(chain), std::vector<std::string>(unique.begin(), unique.end()));
  // One root for each global and the directory blocks beyond block 2, which the baseline already
  // counts; hence the - 1.
  EXPECT_EQ(in_use(), baseline + names.size() + chain.size() - 1);
  EXPECT_TRUE(sound(db_check(kUser)));
  for (const auto& [name, root] : roots) ASSERT_EQ(root_in_directory(name), root) << name;

  std::shuffle(names.begin(), names.end(), random);
  for (size_t k = 0; k < names.size(); ++k) {
    remove(names[k]);
    free_block(roots.at(names[k]));
    roots.erase(names[k]);
    // Holds after 1250, 3750, 6250 and 8750 removals, so the chain is examined while it is partly
    // emptied and not only at its end.
    if (k % 2500 == 1249) {
      chain = directory();
      ASSERT_TRUE(sound_chain(chain)) << "after " << k + 1;
      // Compares whole maps: a name that should be gone, a name lost and a root moved to the wrong
      // name each make them differ.
      ASSERT_EQ(entries_of(chain), roots);
      EXPECT_EQ(in_use(), baseline + roots.size() + chain.size() - 1);
      EXPECT_TRUE(sound(db_check(kUser)));
      EXPECT_EQ(root_in_directory(names[k]), 0u);
    }
  }
  chain = directory();
  ASSERT_EQ(chain.size(), 1u);
  EXPECT_TRUE(chain[0].names.empty());
  EXPECT_EQ(in_use(), baseline) << "every directory block that left the chain was freed";
  EXPECT_TRUE(sound(db_check(kUser)));
}

// ---- a creation that cannot finish ---------------------------------------------------------

// Allocates blocks until the files are full: the allocation that would have to grow them
// raises `kind` (INTERRUPT: Ctrl-C pending while the expand daemon holds the request).
std::vector<uint64_t> fill_files(int kind) {
  std::vector<uint64_t> blocks;
  for (;;) {
    keep_pool_clean();
    const CacheSection section(kGblTreePages);
    BlockRef ref = block_ref(0);
    // The flag is set just for the allocation and cleared right after, so flushing the pool and
    // the caller's later steps run without a pending interrupt.
    interrupt_flag() = kind == ek_interrupt;
    const int raised = error_kind([&] { db_alloc_block(ref, blk_long_value); });
    interrupt_flag() = false;
    if (raised != 0) {
      EXPECT_EQ(raised, kind);
      return blocks;
    }
    blocks.push_back(ref.block);
  }
}

TEST_F(GdsTest, ACreationThatFailsLeavesTheDirectoryAsItWas) {
  struct Setup {
    const char* what;
    std::vector<std::string> first, second;  // created in this order
    const char* name;
    int blocks;           // the creation allocates
    int directory_reads;  // directory blocks the creation reads: to the place, and a successor
  };
  // A creation needs one block for the root and a second one when the directory block splits. A
  // split in front of another block also reads that successor, because its previous link has to
  // change; that gives the third setup its second directory read.
  const Setup setups[] = {
      {"room in the block", {"A", "C"}, {}, "B", 1, 1},
      {"block 2 splits", numbered("N", 140), {}, "N0695", 2, 1},
      {"block 2 splits before a successor", numbered("N", 141), numbered("M", 70), "M070", 2, 2},
  };
  enum Failure { dblimit, interrupt, read_error };
  for (const Setup& s : setups) {
    for (const Failure failure : {dblimit, interrupt, read_error}) {
      // Leaves fewer free blocks than the creation needs. With two needed and one free, the first
      // allocation succeeds and the second fails, so the block already taken has to be given back.
      // A read error does not depend on free space and runs once.
      for (int room = 0; room < (failure == read_error ? 1 : s.blocks); ++room) {
        SCOPED_TRACE(std::string(s.what) + ", failure " + std::to_string(failure) + ", free blocks " +
                     std::to_string(room));
        fresh(failure == dblimit ? std::vector<uint32_t>{4} : std::vector<uint32_t>{0});
        FakeExpandDaemon daemon;
        create_all(s.first);
        create_all(s.second);
        std::vector<uint64_t> filled;
        const auto give_back = [&](int blocks) {
          for (int k = 0; k < blocks; ++k) {
            free_block(filled.back());
            filled.pop_back();
          }
        };
        if (failure != read_error) {
          // While the daemon holds the request, an allocation that needs more space has to wait,
          // and the pending interrupt ends that wait. The flag is therefore set again before the
          // creation under test.
          if (failure == interrupt) daemon.answer(ExpandAnswer::hold);
          filled = fill_files(failure == dblimit ? ek_dblimit : ek_interrupt);
          give_back(room);
        }
        flush_dirty_pages();
        const auto before = image();
        const uint64_t used = in_use();
        // Run after each failure: same directory bytes, same number of blocks in use, the name
        // still absent and the pool in order.
        const auto unchanged = [&] {
          EXPECT_EQ(image(), before);
          EXPECT_EQ(in_use(), used) << "no block leaked";
          EXPECT_EQ(root_in_directory(s.name), 0u);
          EXPECT_TRUE(sound(db_check_pool()));
          if (filled.empty()) {  // the filling blocks belong to no tree
            EXPECT_TRUE(sound(db_check(kUser)));
          }
        };

        if (failure == read_error) {
          // Every read the creation makes fails once, in turn, until it gets through.
          bool created = false;
          int64_t reads = 0;
          for (; !created && reads < 100; ++reads) {
            SCOPED_TRACE("reads before the fault " + std::to_string(reads));
            // Only clean pages can be discarded, so changed ones are written first. With the pool
            // emptied the creation has to read its blocks from the files again, and the checks of
            // the previous round cannot have loaded them for it.
            flush_dirty_pages();
            {
              const CacheSection section(0);
              test::discard_clean_pages();
            }
            uint64_t root = 0;
            const int raised = test::with_read_fault(
                {reads, 5}, [&] { return error_kind([&] { find(s.name, &root, true); }); });
            created = raised == 0;
            if (!created) {
              EXPECT_EQ(raised, ek_database);
              unchanged();
            }
          }
          EXPECT_TRUE(created);
          // The loop also counts the round that succeeded, so reads - 1 is the number of failed
          // rounds. If rounds 0, 1 and 2 fail and round 3 gets through, `reads` ends at 4 and
          // three reads have failed, the least allowed for the first setup.
          EXPECT_GE(reads - 1, s.directory_reads + 2) << "each read failed once: directory blocks, GB and MB map";
        } else {
          if (failure == interrupt) interrupt_flag() = true;
          uint64_t root = 0;
          EXPECT_EQ(error_kind([&] { find(s.name, &root, true); }), failure == dblimit ? ek_dblimit : ek_interrupt);
          interrupt_flag() = false;
          unchanged();
          daemon.answer(ExpandAnswer::grow);
          // The size limit still holds, so growing is no way out: the test frees what the creation
          // lacks. With two blocks needed and one free, one more is given back. After an interrupt
          // the daemon grows the files instead.
          if (failure == dblimit) give_back(s.blocks - room);
          create(s.name);
        }
        const std::vector<DirView> after = directory();
        EXPECT_TRUE(sound_chain(after));
        EXPECT_EQ(names_of(after).size(), s.first.size() + s.second.size() + 1) << "created once the cause is gone";
      }
    }
  }
}

// ---- damage ------------------------------------------------------------------------------

TEST_F(GdsTest, DamagedChainsRaiseDatabaseAndLeaveNothingPinned) {
  struct Damage {
    const char* what;
    std::function<void(uint8_t*)> edit;
  };
  // Each edit breaks one rule of block 2: its type, a count one above the limit of 140, a name
  // length of 40 where 31 is the longest, and a next link that leads back to block 2 itself.
  const Damage damages[] = {
      {"block 2 is no directory block", [](uint8_t* p) { db_block_set_type(p, blk_data); }},
      {"more than 140 entries", [](uint8_t* p) { tree_set_field<uint16_t>(p, kDirCountOffset, 141); }},
      {"a name longer than its room", [](uint8_t* p) { tree_set_field<uint16_t>(p, kDirEntriesOffset, 40); }},
      {"the chain loops", [](uint8_t* p) { tree_set_field<uint64_t>(p, kDirNextOffset, kDirectoryFirstBlock); }},
  };
  // The names are chosen so that a call cannot finish early: Z sorts after A and B, the next name
  // is asked from the last one, and the previous name from the empty name starts at the end of the
  // chain. So the search has to follow the damaged next link.
  const struct {
    const char* what;
    std::function<void()> call;
  } calls[] = {
      {"find",
       [] {
         uint64_t r = 0;
         find("Z", &r, false);
       }},
      {"create", [] { create("Z"); }},
      {"remove", [] { remove("Z"); }},
      {"next name", [] { step(db_gds_next_global, kUser, "B"); }},
      {"previous name", [] { step(db_gds_prev_global, kUser, ""); }},
  };
  for (const Damage& d : damages) {
    fresh();
    create_all({"A", "B"});
    // The damage is made once and the five calls then run one after another on it, so a call that
    // failed must leave the block damaged and unpinned for the next.
    change(kDirectoryFirstBlock, d.edit);
    for (const auto& c : calls) {
      SCOPED_TRACE(std::string(d.what) + ": " + c.what);
      EXPECT_EQ(error_kind(c.call), ek_database);
      EXPECT_TRUE(sound(db_check_pool()));
    }
  }
}

TEST_F(GdsTest, NamesOutsideOneToThirtyOneBytesAreRefused) {
  for (const std::string& name : {std::string(), std::string(32, 'A')}) {
    SCOPED_TRACE(name.size());
    uint64_t root = 0;
    EXPECT_EQ(error_kind([&] { find(name, &root, true); }), ek_name);
    EXPECT_EQ(error_kind([&] { remove(name); }), ek_name);
  }
  // The longest name allowed has to fit both places that store it, the directory entry and the
  // root block.
  const std::string longest(31, 'A');
  const uint64_t root = create(longest);
  EXPECT_EQ(directory()[0].names, std::vector<std::string>{longest});
  EXPECT_EQ(tree_name(pool_copy(root).data()), longest);
}

// ---- names -------------------------------------------------------------------------------

TEST_F(GdsTest, ANamespaceShowsPercentNamesFromSysMtempNamesFromTempAndTheRestFromItsOwn) {
  struct Case {
    const char* what;
    std::vector<std::pair<int32_t, std::string>> globals;
    int32_t nspace;
    std::vector<std::string> visible;
  };
  // Each database also holds names that it does not supply to a namespace: %Q in USER, mtempA in
  // USER and mtempS in %SYS stay hidden. mtemp itself counts as an mtemp name, while mtemq differs
  // in its last letter and is an ordinary name of USER.
  const std::vector<std::pair<int32_t, std::string>> mixed = {
      {kSys, "%A"},      {kUser, "B"}, {kTemp, "mtempC"}, {kUser, "%Q"},    {kSys, "C"},
      {kUser, "mtempA"}, {kTemp, "D"}, {kTemp, "mtemp"},  {kUser, "mtemq"}, {kUser, "Z"},
      {kUser, "a"},      {kSys, "%"},  {kTemp, "%T"},     {kSys, "mtempS"},
  };
  const Case cases[] = {
      {"the three sources", {{kSys, "%A"}, {kUser, "B"}, {kTemp, "mtempC"}}, kUser, {"%A", "B", "mtempC"}},
      {"hidden names, from USER", mixed, kUser, {"%", "%A", "B", "Z", "a", "mtemp", "mtempC", "mtemq"}},
      {"hidden names, from %SYS", mixed, kSys, {"%", "%A", "C", "mtemp", "mtempC"}},
      {"hidden names, from TEMP", mixed, kTemp, {"%", "%A", "D", "mtemp", "mtempC"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fresh();
    for (const auto& [db, name] : c.globals) create(name, db);
    EXPECT_EQ(walk_all(db_gds_next_global, c.nspace), c.visible);
    EXPECT_EQ(walk_all(db_gds_prev_global, c.nspace), reversed(c.visible));
    // From names that are not visible: the neighbours among the visible ones.
    for (const std::string& from : {std::string("%0"), std::string("C0"), std::string("mtempB"), std::string("zz")}) {
      // These searches need `visible` in byte order. In the mixed case from USER, mtempB has
      // mtempC above it and mtemp below it, and zz has nothing above it, for which the walk gives
      // the empty name.
      const auto above = std::upper_bound(c.visible.begin(), c.visible.end(), from);
      const auto below = std::lower_bound(c.visible.begin(), c.visible.end(), from);
      EXPECT_EQ(step(db_gds_next_global, c.nspace, from), above == c.visible.end() ? "" : *above) << from;
      EXPECT_EQ(step(db_gds_prev_global, c.nspace, from), below == c.visible.begin() ? "" : *(below - 1)) << from;
    }
  }
}

TEST_F(GdsTest, VisibleNamesNeedSysAndTemp) {
  for (const char* missing : {"%SYS", "TEMP"}) {
    SCOPED_TRACE(missing);
    StorageOptions options;
    // Lists USER and whichever of the two is not missing, so USER keeps number 0. Creating B still
    // works; only the walks need all three sources.
    options.databases = {{"USER"}, {missing == std::string("TEMP") ? "%SYS" : "TEMP"}};
    options.pages = 256;
    make(options);
    create("B");
    EXPECT_EQ(error_kind([] { step(db_gds_next_global, kUser, ""); }), ek_database);
    EXPECT_EQ(error_kind([] { step(db_gds_prev_global, kUser, ""); }), ek_database);
  }
}

// ---- the root cache ----------------------------------------------------------------------

TEST_F(GdsTest, CacheKeepsTheMostRecentlyUsed512PairsAndDropsTheLeastRecentlyUsed) {
  const auto name = [](int i) { return test::cat({"G", std::to_string(i)}); };
  const CacheSection section(0);
  // Fills all the places, G0 to G511, with G0 the least recently used. The section stays open for
  // the whole test, so the cache functions are called directly and not through cached(), which
  // opens one itself.
  for (int i = 0; i < kGdsCacheEntries; ++i) db_gds_cache_insert(kUser, name(i), 1000 + uint64_t(i));
  EXPECT_EQ(db_gds_cache_lookup(kUser, name(0)), 1000) << "a hit moves G0 to the front";
  db_gds_cache_insert(kUser, name(512), 1512);
  EXPECT_EQ(db_gds_cache_lookup(kUser, name(1)), -1) << "G1 was the least recently used";
  EXPECT_EQ(db_gds_cache_lookup(kUser, name(0)), 1000);
  EXPECT_EQ(db_gds_cache_lookup(kUser, name(512)), 1512);

  // From here the order of use matters: this insert moves G3 to the front and the lookup below
  // moves G2, so G4 is left as the least recently used pair.
  db_gds_cache_insert(kUser, name(3), 7);  // known: updated and to the front, nothing dropped
  EXPECT_EQ(db_gds_cache_lookup(kUser, name(2)), 1002) << "still there";
  EXPECT_EQ(db_gds_cache_lookup(kUser, name(3)), 7);

  db_gds_cache_insert(kSys, name(0), 99);  // another database: another pair, drops G4
  EXPECT_EQ(db_gds_cache_lookup(kSys, name(0)), 99);
  EXPECT_EQ(db_gds_cache_lookup(kUser, name(0)), 1000);
  EXPECT_EQ(db_gds_cache_lookup(kUser, name(4)), -1);

  // G5 is the oldest pair by now and G6 the next. The removal leaves 511 pairs, so G600 fits and
  // G6 must survive it.
  db_gds_cache_remove(kUser, name(5));  // a free place: the next new pair drops nothing
  EXPECT_EQ(db_gds_cache_lookup(kUser, name(5)), -1);
  db_gds_cache_insert(kUser, name(600), 1600);
  EXPECT_EQ(db_gds_cache_lookup(kUser, name(6)), 1006);
  db_gds_cache_remove(kUser, "absent");  // nothing to remove
  EXPECT_EQ(db_gds_cache_lookup(kUser, name(7)), 1007);
}

TEST_F(GdsTest, CacheLayoutInSharedMemory) {
  {
    const CacheSection section(0);
    // The eight bytes of this root all differ, so a field read at a wrong offset or in a wrong
    // byte order cannot match by chance.
    db_gds_cache_insert(kTemp, "AB", 0x0102030405060708ull);
    db_gds_cache_insert(kSys, "%Z", 77);
  }
  char name[kObjectNameLimit];
  shm_object_name(name, kShmGlobalRootCache);
  ShmRegion region;
  ASSERT_TRUE(platform_shm_open(name, kGdsCacheSize, ShmOpen::attach_only, region));
  const uint8_t* area = static_cast<const uint8_t*>(region.view);
  // The area starts with a 32-bit count of pairs and the entries follow from offset 4.
  EXPECT_EQ(tree_field<int32_t>(area, 0), 2);
  const struct {
    size_t at;
    int32_t database;
    uint64_t root;
    std::string name;
  } entries[] = {{4, kSys, 77, "%Z"}, {50, kTemp, 0x0102030405060708ull, "AB"}};
  // An entry takes 46 bytes, the distance from 4 to 50: database 4, root 8, name length 2 and 32
  // for the name. The pair inserted last comes first, so the order in memory is the order of use.
  for (const auto& e : entries) {
    EXPECT_EQ(tree_field<int32_t>(area, e.at), e.database);
    EXPECT_EQ(tree_field<uint64_t>(area, e.at + 4), e.root);
    EXPECT_EQ(tree_field<uint16_t>(area, e.at + 12), e.name.size());
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(area + e.at + 14), e.name.size()), e.name);
  }
  platform_shm_close(region);
}

TEST_F(GdsTest, The513thGlobalUsedEvictsTheLeastRecentlyUsedRoot) {
  FakeExpandDaemon daemon;
  const std::vector<std::string> names = numbered("G", 513);
  const std::map<std::string, uint64_t> roots = create_all(names);
  EXPECT_EQ(cached("G000"), -1) << "created first, used least recently";
  // This hit moves G001 to the front. That is why bringing back G000 later drops G002 and not
  // G001.
  EXPECT_EQ(cached("G001"), int64_t(roots.at("G001")));
  EXPECT_EQ(cached("G512"), int64_t(roots.at("G512")));
  uint64_t root = 0;
  EXPECT_TRUE(find("G000", &root, false));
  EXPECT_EQ(root, roots.at("G000")) << "found in the directory";
  EXPECT_EQ(cached("G000"), int64_t(root)) << "and cached again";
  EXPECT_EQ(cached("G002"), -1) << "dropping the next least recently used";
}

// Each process remembers the roots it found and that a global is missing; another
// process that removes or makes a global must never leave it using what it remembers.
TEST_F(GdsTest, RootsRememberedByOneProcessFollowChangesMadeByAnother) {
  const uint64_t a = create("A");
  create("C");
  uint64_t root = 0;
  ASSERT_FALSE(find("D", &root, false)) << "remembered as missing";
  ASSERT_TRUE(find("A", &root, false));
  ASSERT_EQ(root, a);

  // The other process's results, "<name>=<root>" a line.
  const auto other = [](const std::vector<std::string>& steps) {
    std::vector<std::string> args{"roots"};
    args.insert(args.end(), steps.begin(), steps.end());
    const ProbeResult r = run_probe(args);
    EXPECT_TRUE(r.exit.exited && r.exit.code == 0) << r.err;
    std::map<std::string, std::string> results;
    std::istringstream in(r.out);
    for (std::string line; std::getline(in, line);) {
      const size_t eq = line.find('=');
      results[line.substr(0, eq)] = eq == std::string::npos ? "" : line.substr(eq + 1);
    }
    return results;
  };
  // A removed with its root block freed (a new B may take it) and made again; C
  // removed; D made.
  const std::map<std::string, std::string> made = other({"remove:A", "create:B", "create:A", "remove:C", "create:D"});
  ASSERT_EQ(made.size(), 3u);
  ASSERT_EQ(made.count("error"), 0u);

  const struct {
    const char* name;
    std::string shown;  // the root as the other process printed it, "absent" when gone
  } cases[] = {{"A", made.at("A")}, {"B", made.at("B")}, {"C", "absent"}, {"D", made.at("D")}};
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    // Reset so that a root left by the previous name cannot pass for this one's.
    root = 0;
    const bool found = find(k.name, &root, false);
    EXPECT_EQ(found ? std::to_string(root) : "absent", k.shown);
  }

  // And the other way round: what this process made and removed since.
  const uint64_t e = create("E");
  remove("B");
  free_block(std::stoull(made.at("B")));
  // B is gone and its root block freed by this process, while E is new; the other process must see
  // both changes.
  EXPECT_EQ(other({"find:E", "find:B"}), (std::map<std::string, std::string>{{"B", "absent"}, {"E", std::to_string(e)}}));
}

TEST_F(GdsTest, ACacheThatCannotBeOpenedIsFatal) {
  // The mapping has to be closed and the name unlinked before another object can take the name.
  // That object has 16 bytes, too few for the cache, so opening the cache has to fail.
  db_gds_cache_close();
  char name[kObjectNameLimit];
  shm_object_name(name, kShmGlobalRootCache);
  ASSERT_TRUE(platform_shm_unlink(name));
  ShmRegion wrong;
  ASSERT_TRUE(platform_shm_open(name, 16, ShmOpen::create_or_attach, wrong)) << "a same-named, smaller object";

  const auto fatal = [](const std::function<void()>& call) {
    try {
      call();
    } catch (const exception& e) {
      return std::string(e.what());
    }
    return std::string("no exception");
  };
  EXPECT_EQ(fatal(db_gds_cache_open), "Failed to create common shared memory");
  EXPECT_EQ(fatal([] { cached("A"); }), "Failed to create common shared memory") << "never run without the cache";
  uint64_t root = 0;
  // The cache is needed before the directory is touched, so even a creation fails with the same
  // message and block 2 stays empty.
  EXPECT_EQ(fatal([&] { find("A", &root, true); }), "Failed to create common shared memory");
  EXPECT_EQ(directory()[0].names.size(), 0u) << "nothing created without it";

  platform_shm_close(wrong);
  // The small object must lose its name too, or db_gds_cache_open() would meet it again instead of
  // making a new one.
  ASSERT_TRUE(platform_shm_unlink(name));
  db_gds_cache_open();
  EXPECT_NE(create("A"), 0u) << "a new cache once the object is gone";
  EXPECT_GE(cached("A"), 0);
}

}  // namespace
}  // namespace kovra::test
