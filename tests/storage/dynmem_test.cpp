/*
 * Tests the allocator that manages blocks inside one memory area which several mappings or
 * processes can share. The early tests pin down the layout with exact numbers: sizes rounded to 4
 * bytes with a minimum of 12, one 4-byte size word per block, and 8236 bytes of a fresh area that
 * are not payload. Others fix which free block a request gets and how neighbours merge, and the
 * last ones run random or cross-process traffic. After most steps dynmem_check verifies the area's
 * structure, while fill bytes show that no block was overwritten.
 */
#include "engine/storage/shared/db_dynmem.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/dynmem_check.h"
#include "tests/support/probe_runner.h"
#include "tests/support/test_installation.h"

namespace kovra {
namespace {

// An area in private memory; a vector of words keeps it aligned and ASan-guarded.
struct Area {
  std::vector<uint32_t> words;
  SharedDynMem mem;
  // Rounds up to whole words so the buffer covers size: 8251 bytes take 2063 words. mem refers to
  // this buffer, so a copied Area would still work on the words of the first.
  explicit Area(uint32_t size) : words((size + 3) / 4) {
    EXPECT_TRUE(dynmem_init_region(mem, words.data(), size));
  }
};

// Returns the checker's reason as the assertion's message, and fills the census on the way if one
// is given.
testing::AssertionResult sound(const SharedDynMem& mem, DynMemCensus* census = nullptr) {
  std::string why;
  if (dynmem_check(mem, why, census)) return testing::AssertionSuccess();
  return testing::AssertionFailure() << why;
}

// Taking a census also asserts that the area is sound, so tests that only count blocks check the
// structure too.
DynMemCensus census_of(const SharedDynMem& mem) {
  DynMemCensus census;
  EXPECT_TRUE(sound(mem, &census));
  return census;
}

// The test's own model of the rounding: 13 becomes 16, and 1 becomes 4 and is then raised to the
// minimum of 12. The sum would wrap for requests near 4 GB, which its caller does not make.
uint32_t payload_size(uint32_t n) { return std::max(kDynMemMinPayload, (n + 3) & ~3u); }

bool filled_with(const void* p, uint32_t size, unsigned char fill) {
  const auto* bytes = static_cast<const unsigned char*>(p);
  return std::all_of(bytes, bytes + size, [fill](unsigned char b) { return b == fill; });
}

TEST(DynmemFormat, AFreshAreaIsOneFreeBlockOverTheRest) {
  // 8251 is cut down to 8248, which leaves 8248 - 8236 = 12 bytes, the smallest payload there is.
  for (const uint32_t size : {8248u, 8251u, 8236u + 4092, 8236u + 4096, 1u << 20}) {
    SCOPED_TRACE(size);
    Area area(size);
    const DynMemCensus census = census_of(area.mem);
    EXPECT_EQ(area.mem.header->size, size & ~3u);
    EXPECT_EQ(area.mem.header->in_use, 0u);
    EXPECT_EQ(census.used_blocks, 0u);
    EXPECT_EQ(census.free_blocks, 1u);
    EXPECT_EQ(census.largest_free, (size & ~3u) - 8236);
  }
}

TEST(DynmemFormat, RefusesAreasTooSmallOrBeyondTheNullOffset) {
  std::vector<uint32_t> words(8248 / 4);
  // 8247 is cut down to 8244 and would leave 8 bytes, less than the smallest payload. The two huge
  // sizes do not fit a signed 32-bit offset, and as the buffer has only 8248 bytes they must be
  // refused before anything is written at the far end.
  for (const uint32_t size : {0u, 8244u, 8247u, 0x80000000u, 0xFFFFFFFFu}) {
    SharedDynMem mem;
    EXPECT_FALSE(dynmem_init_region(mem, words.data(), size)) << size;
  }
}

TEST(DynmemAlloc, RoundsRequestsUpToPayloadsOfFourBytesAndAtLeastTwelve) {
  struct Case {
    uint32_t request, payload;
  };
  for (const Case c : {Case{1, 12}, Case{12, 12}, Case{13, 16}, Case{16, 16}, Case{17, 20}, Case{4093, 4096},
                       Case{4096, 4096}, Case{5001, 5004}}) {
    SCOPED_TRACE(c.request);
    Area area(1 << 16);
    char* first = static_cast<char*>(dynmem_alloc(area.mem, c.request));
    ASSERT_NE(first, nullptr);
    // The first block starts at kDynMemFirstBlock with its 4-byte size word; the payload follows
    // it.
    EXPECT_EQ(dynmem_offset(area.mem, first), int32_t(kDynMemFirstBlock + 4));
    EXPECT_EQ(area.mem.header->in_use, c.payload + 4);
    EXPECT_EQ(dynmem_payload_size(first), c.payload);
    // The rest of the area was split off right behind the payload.
    char* second = static_cast<char*>(dynmem_alloc(area.mem, 1));
    // Right behind the first payload comes the size word of the next block, so a request of 13
    // puts the second payload 16 + 4 = 20 bytes further on.
    EXPECT_EQ(second, first + c.payload + 4);
    // A free block before it sets a flag in its size word, not in its size.
    dynmem_free(area.mem, first);
    EXPECT_EQ(dynmem_payload_size(second), 12u);
    EXPECT_TRUE(sound(area.mem));
  }
}

TEST(DynmemAlloc, TheSmallestAreaHoldsOneSmallestBlock) {
  Area area(kDynMemMinArea);
  void* only = dynmem_alloc(area.mem, 12);
  ASSERT_NE(only, nullptr);
  EXPECT_EQ(dynmem_alloc(area.mem, 12), nullptr);
  // A request of 1 needs 12 bytes as well, so it fails just like the one before.
  EXPECT_EQ(dynmem_alloc(area.mem, 1), nullptr);
  EXPECT_TRUE(sound(area.mem));
  dynmem_free(area.mem, only);
  EXPECT_EQ(dynmem_alloc(area.mem, 12), only);
}

TEST(DynmemAlloc, RefusesRequestsBeyondTheArea) {
  constexpr uint32_t kSize = 1 << 16;
  Area area(kSize);
  // From 0xFFFFFFFD on, rounding up to 4 would wrap to 0 and look like a tiny request. The last
  // value is 57301, one byte more than the whole free block of 57300.
  for (const uint32_t n : {0u, 0xFFFFFFF0u, 0xFFFFFFFDu, 0xFFFFFFFFu, kSize, kSize - 8236 + 1}) {
    EXPECT_EQ(dynmem_alloc(area.mem, n), nullptr) << n;
  }
  EXPECT_EQ(area.mem.header->in_use, 0u);
  EXPECT_TRUE(sound(area.mem));
  EXPECT_NE(dynmem_alloc(area.mem, kSize - 8236), nullptr) << "the whole free block";
}

TEST(DynmemAlloc, GivesTheWholeBlockWhenASplitWouldLeaveLessThanSixteenBytes) {
  struct Case {
    uint32_t block, request, taken;
  };
  // A remainder needs 4 bytes for its size word and 12 of payload. A block of 28 asked for 12 has
  // exactly 16 left and is split; a block of 24 has only 12 left and goes out whole.
  const Case cases[] = {
      {24, 24, 24}, {24, 20, 24},   {24, 16, 24},   {24, 12, 24},   {28, 12, 12},
      {4108, 4096, 4108}, {4112, 4096, 4096}, {4100, 4092, 4100}, {4108, 4092, 4092},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.block) + " " + std::to_string(c.request));
    // An area of this size starts as one free block with a payload of exactly c.block bytes.
    Area area(8236 + c.block);
    const void* taken = dynmem_alloc(area.mem, c.request);
    ASSERT_NE(taken, nullptr);
    EXPECT_EQ(dynmem_payload_size(taken), c.taken);
    EXPECT_EQ(area.mem.header->in_use, c.taken + 4);
    const DynMemCensus census = census_of(area.mem);
    EXPECT_EQ(census.free_blocks, c.taken == c.block ? 0u : 1u);
    EXPECT_EQ(census.largest_free, c.taken == c.block ? 0u : c.block - c.taken - 4);
  }
}

// Three free large blocks between used ones; the rest of the area is used.
struct LargeBlocks {
  // Each term is a payload plus its size word, with 16 for each 12-byte block in between; the
  // final 1000 is the payload left at the end.
  Area area{8236 + 5004 + 16 + 6004 + 16 + 4100 + 16 + 1000};
  char* block[3];
  static constexpr uint32_t kPayload[3] = {5000, 6000, 4096};

  LargeBlocks() {
    for (int i = 0; i < 3; ++i) {
      block[i] = static_cast<char*>(dynmem_alloc(area.mem, kPayload[i]));
      // A used block behind each large one keeps the three from merging once they are freed.
      EXPECT_NE(dynmem_alloc(area.mem, 12), nullptr);
    }
    // Only the tail is free at this point, so the largest free block is the tail; taking it leaves
    // no other block to satisfy a request.
    EXPECT_NE(dynmem_alloc(area.mem, census_of(area.mem).largest_free), nullptr);
    for (char* b : block) dynmem_free(area.mem, b);
  }
};

TEST(DynmemAlloc, ALargeRequestGoesOnceRoundTheLargeListFromAnyRover) {
  struct Case {
    uint32_t request;
    int expected;   // index of the block, -1: none fits
  };
  for (int rover = -1; rover < 3; ++rover) {
    // 5001 is rounded to 5004 and so misses the block of 5000, and 6001 becomes 6004 and misses
    // them all. The answers must not depend on where the search starts.
    for (const Case c : {Case{6000, 1}, Case{5001, 1}, Case{6001, -1}, Case{1 << 15, -1}}) {
      SCOPED_TRACE("rover " + std::to_string(rover) + " request " + std::to_string(c.request));
      // Built anew each time, because an allocation changes the large list.
      LargeBlocks large;
      SharedDynMem& mem = large.area.mem;
      // Any large-list node may be the rover.
      mem.header->rover = rover < 0 ? kDynMemLargeSentinel : uint32_t(dynmem_offset(mem, large.block[rover]) - 4);
      char* got = static_cast<char*>(dynmem_alloc(mem, c.request));
      EXPECT_EQ(got, c.expected < 0 ? nullptr : large.block[c.expected]);
      EXPECT_TRUE(sound(mem)) << "the rover's size word is back";
    }
  }
}

TEST(DynmemAlloc, ASmallRequestTriesItsListThenTheLargeListThenLargerLists) {
  Area area(1 << 15);
  SharedDynMem& mem = area.mem;
  void* blocks[3];
  for (int i = 0; i < 3; ++i) {
    blocks[i] = dynmem_alloc(mem, i == 2 ? 5000 : 100 * (i + 1));   // 100, 200, 5000
    ASSERT_NE(dynmem_alloc(mem, 12), nullptr);
  }
  ASSERT_NE(dynmem_alloc(mem, census_of(mem).largest_free), nullptr);
  for (void* b : blocks) dynmem_free(mem, b);
  // 150 becomes 152, for which there is no exact list. The block of 5000 is split from its front,
  // which leaves 5000 - 152 - 4 = 4844 bytes free.
  EXPECT_EQ(dynmem_alloc(mem, 150), blocks[2]) << "a large block before the list of 200";
  EXPECT_EQ(dynmem_alloc(mem, 100), blocks[0]) << "the exact list";
  // Takes those 4844 bytes, so that the block of 200 is the only free one left for the next
  // request.
  ASSERT_NE(dynmem_alloc(mem, census_of(mem).largest_free), nullptr) << "the rest of the large block";
  EXPECT_EQ(dynmem_alloc(mem, 150), blocks[1]) << "the first larger list with a block";
  EXPECT_TRUE(sound(mem));
}

TEST(DynmemFree, AdjacentFreeBlocksMergeInEveryOrder) {
  struct Case {
    // The merged size includes the size words that vanish between the blocks: 100 + 4 + 200 = 304,
    // and 608 for all three.
    std::vector<int> order;   // 0, 1, 2: blocks of 100, 200, 300 bytes, in this order
    uint32_t merged;
    int start;
  };
  const Case cases[] = {
      {{0, 1}, 304, 0},       {{1, 0}, 304, 0},       {{1, 2}, 504, 1},
      {{0, 2, 1}, 608, 0},    {{2, 0, 1}, 608, 0},    {{2, 1, 0}, 608, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.order));
    Area area(1 << 16);
    void* blocks[3];
    for (int i = 0; i < 3; ++i) blocks[i] = dynmem_alloc(area.mem, 100 * (i + 1));
    // Keeps the third block from merging with the free tail.
    void* guard = dynmem_alloc(area.mem, 12);
    ASSERT_NE(guard, nullptr);
    const uint32_t in_use = area.mem.header->in_use;
    uint32_t freed = 0;
    for (const int i : c.order) {
      dynmem_free(area.mem, blocks[i]);
      // Each block gives back its payload and its size word, whether or not it merges.
      freed += 100 * (i + 1) + 4;
      EXPECT_TRUE(sound(area.mem));
    }
    EXPECT_EQ(area.mem.header->in_use, in_use - freed);
    EXPECT_EQ(census_of(area.mem).free_blocks, 2u) << "the merged block and the tail";
    // Also takes the merged block out again, so that the tail is the only free block when the
    // guard is freed.
    EXPECT_EQ(dynmem_alloc(area.mem, c.merged), blocks[c.start]) << "its exact list holds the merged block";
    dynmem_free(area.mem, guard);
    EXPECT_EQ(census_of(area.mem).free_blocks, 1u) << "the guard joins the tail";
  }
}

TEST(DynmemFree, FreeingNullDoesNothing) {
  Area area(1 << 14);
  ASSERT_NE(dynmem_alloc(area.mem, 40), nullptr);
  dynmem_free(area.mem, nullptr);
  EXPECT_EQ(area.mem.header->in_use, 44u);
  EXPECT_TRUE(sound(area.mem));
}

struct Live {
  char* p;
  uint32_t payload;
  unsigned char fill;
};

// About 60 percent of the requests are 1 to 64 bytes, 25 percent 65 to 4092, and the rest 4093 to
// 12092.
uint32_t random_request(std::mt19937& rng) {
  const uint32_t kind = rng() % 100;
  if (kind < 60) return 1 + rng() % 64;
  if (kind < 85) return 65 + rng() % 4028;
  return 4093 + rng() % 8000;
}

TEST(DynmemSoak, RandomAllocationsAndFreesKeepTheAreaSound) {
  constexpr uint32_t kSize = 96 * 1024;
  for (const unsigned seed : {1u, 7u, 2024u}) {
    SCOPED_TRACE(seed);
    std::mt19937 rng(seed);
    Area area(kSize);
    SharedDynMem& mem = area.mem;
    std::vector<Live> live;
    // Always the state after the previous step, so a refusal can be judged by the largest block
    // that was free when the request came.
    DynMemCensus census = census_of(mem);
    uint64_t model_in_use = 0;
    int refused = 0;
    for (int step = 0; step < 3000; ++step) {
      // Phases of growth and shrinkage, so the area fills up and empties again.
      const bool growing = (step / 400) % 2 == 0;
      if (live.empty() || rng() % 100 < (growing ? 70u : 30u)) {
        const uint32_t n = random_request(rng);
        const uint32_t d = payload_size(n);
        const uint32_t before = mem.header->in_use;
        char* p = static_cast<char*>(dynmem_alloc(mem, n));
        if (!p) {
          ASSERT_LT(census.largest_free, d) << "refused " << n << " though a block fits";
          ++refused;
        } else {
          // The payload really given, taken from the growth of in_use less the size word. It may
          // exceed the rounded request by up to 12 bytes, the largest remainder that is not split
          // off.
          const uint32_t payload = mem.header->in_use - before - 4;
          ASSERT_GE(payload, d);
          ASSERT_LT(payload, d + 16);
          const int32_t offset = dynmem_offset(mem, p);
          ASSERT_EQ(offset % 4, 0);
          ASSERT_GE(offset, int32_t(kDynMemFirstBlock + 4));
          // No payload may reach into the last 4 bytes of the area.
          ASSERT_LE(offset + payload, kSize - 4);
          const auto fill = static_cast<unsigned char>(step);
          // Fills the whole payload, beyond the n bytes asked for, so the later checks cover the
          // surplus too.
          std::memset(p, fill, payload);
          live.push_back({p, payload, fill});
          model_in_use += payload + 4;
        }
      } else {
        const size_t at = rng() % live.size();
        const Live gone = live[at];
        // Compared before the free, which may reuse the payload's bytes for its own links.
        ASSERT_TRUE(filled_with(gone.p, gone.payload, gone.fill)) << "step " << step;
        dynmem_free(mem, gone.p);
        // Fills the gap with the last element; the order of the list does not matter as the next
        // pick is random.
        live[at] = live.back();
        live.pop_back();
        model_in_use -= gone.payload + 4;
      }
      ASSERT_TRUE(sound(mem, &census)) << "step " << step;
      ASSERT_EQ(mem.header->in_use, model_in_use);
      ASSERT_EQ(census.used_blocks, live.size());
      if (step % 250 == 0) {
        for (const Live& l : live) ASSERT_TRUE(filled_with(l.p, l.payload, l.fill)) << "step " << step;
      }
    }
    // Without a single refusal the check on refused requests would never have run.
    EXPECT_GT(refused, 0) << "the area filled up at times";
    for (const Live& l : live) {
      ASSERT_TRUE(filled_with(l.p, l.payload, l.fill));
      dynmem_free(mem, l.p);
    }
    census = census_of(mem);
    EXPECT_EQ(mem.header->in_use, 0u);
    EXPECT_EQ(census.free_blocks, 1u);
    EXPECT_EQ(census.largest_free, kSize - 8236);
  }
}

// Keeps an offset because the two mappings see the same block at different addresses.
struct Mapped {
  int32_t offset;
  uint32_t size;
  unsigned char fill;
};

TEST(DynmemMapping, TwoMappingsAtDifferentAddressesShareTheBlocks) {
  constexpr uint32_t kSize = 1 << 17;
  const int fd = memfd_create("dynmem", MFD_CLOEXEC);
  ASSERT_GE(fd, 0);
  // A new memfd is empty, and touching a mapping past the end of its file raises SIGBUS.
  ASSERT_EQ(ftruncate(fd, kSize), 0);
  void* view[2];
  for (void*& v : view) {
    v = mmap(nullptr, kSize, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    ASSERT_NE(v, MAP_FAILED);
  }
  // The mappings stay valid without the descriptor.
  close(fd);
  ASSERT_NE(view[0], view[1]);
  SharedDynMem mem[2];
  ASSERT_TRUE(dynmem_init_region(mem[0], view[0], kSize));
  // Only attached: initialising a second time would reset the area.
  dynmem_attach_region(mem[1], view[1]);

  std::mt19937 rng(5);
  std::vector<Mapped> live;
  for (int step = 0; step < 600; ++step) {
    SharedDynMem& here = mem[rng() % 2];   // each step through either mapping
    if (live.empty() || rng() % 100 < 60) {
      const uint32_t n = random_request(rng);
      void* p = dynmem_alloc(here, n);
      if (!p) continue;
      const auto fill = static_cast<unsigned char>(step);
      // Fills the n bytes asked for, not the payload, so size is the request here.
      std::memset(p, fill, n);
      live.push_back({dynmem_offset(here, p), n, fill});
    } else {
      const size_t at = rng() % live.size();
      ASSERT_TRUE(filled_with(dynmem_address(here, live[at].offset), live[at].size, live[at].fill));
      dynmem_free(here, dynmem_address(here, live[at].offset));
      live[at] = live.back();
      live.pop_back();
    }
    ASSERT_TRUE(sound(here)) << "step " << step;
  }
  for (const SharedDynMem& m : mem) {
    for (const Mapped& l : live) ASSERT_TRUE(filled_with(dynmem_address(m, l.offset), l.size, l.fill));
  }
  for (const Mapped& l : live) dynmem_free(mem[1], dynmem_address(mem[1], l.offset));
  // Everything was freed through the second mapping, yet the first sees it, since the bookkeeping
  // lives in the area and not in SharedDynMem.
  EXPECT_EQ(census_of(mem[0]).free_blocks, 1u);
  EXPECT_EQ(mem[0].header->in_use, 0u);
  for (void* v : view) munmap(v, kSize);
}

TEST(DynmemMapping, AnotherProcessFreesAndAllocatesInTheArea) {
  constexpr uint32_t kSize = 1 << 17;
  const std::string path = test::test_installation().home + "dynmem.area";
  // A named file, so that the other process can open the area by its path. O_TRUNC drops the
  // contents a broken-off run may have left.
  const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(ftruncate(fd, kSize), 0);
  void* view = mmap(nullptr, kSize, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  close(fd);
  ASSERT_NE(view, MAP_FAILED);
  SharedDynMem mem;
  ASSERT_TRUE(dynmem_init_region(mem, view, kSize));

  struct Given {
    int32_t offset;
    uint32_t size;
    unsigned fill;
  };
  std::vector<Given> mine;
  // The probe gets the path and then offset:size:fill for each block, and prints its own blocks in
  // the same form before a line with ok.
  std::vector<std::string> args = {"dynmem-churn", path};
  for (const uint32_t n : {12u, 100u, 6000u, 1u, 4096u, 700u, 64u, 9000u}) {
    void* p = dynmem_alloc(mem, n);
    ASSERT_NE(p, nullptr);
    // Fills run from 0x10 to 0x17, a different one for each block, so a mix-up of blocks shows as
    // well.
    const unsigned fill = 0x10 + unsigned(mine.size());
    std::memset(p, int(fill), n);
    mine.push_back({dynmem_offset(mem, p), n, fill});
    args.push_back(std::to_string(mine.back().offset) + ":" + std::to_string(n) + ":" + std::to_string(fill));
  }

  const test::ProbeResult r = test::run_probe(args);
  ASSERT_TRUE(r.exit.success()) << r.out << r.err;
  std::istringstream lines(r.out);
  std::vector<Given> theirs;
  std::string line;
  while (std::getline(lines, line) && line != "ok") {
    Given g;
    ASSERT_EQ(std::sscanf(line.c_str(), "%d:%u:%u", &g.offset, &g.size, &g.fill), 3) << line;
    theirs.push_back(g);
  }
  // The loop also ends when the output runs out; only this tells a complete answer from one cut
  // short.
  EXPECT_EQ(line, "ok");
  ASSERT_EQ(theirs.size(), 6u);

  // Of the 8 blocks made here 4 remain, and with the probe's 6 that makes 10.
  EXPECT_EQ(census_of(mem).used_blocks, mine.size() / 2 + theirs.size()) << "every second block freed there";
  std::vector<Given> kept = theirs;
  // The even indexes are the blocks the probe left alone.
  for (size_t i = 0; i < mine.size(); i += 2) kept.push_back(mine[i]);
  for (const Given& g : kept) {
    ASSERT_TRUE(filled_with(dynmem_address(mem, g.offset), g.size, static_cast<unsigned char>(g.fill)));
    // Includes the blocks the other process allocated, so frees are tested in both directions.
    dynmem_free(mem, dynmem_address(mem, g.offset));
  }
  EXPECT_EQ(census_of(mem).free_blocks, 1u);
  EXPECT_EQ(mem.header->in_use, 0u);
  munmap(view, kSize);
  unlink(path.c_str());
}

}  // namespace
}  // namespace kovra
