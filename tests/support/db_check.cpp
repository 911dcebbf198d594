/*
 * Compares what a database's allocation maps say with the blocks its directory and trees reach,
 * and the buffer pool's lists and counters with its page descriptors. db_check first collects the
 * in-use blocks from the maps, then has check_trees gather the reached ones, and check_reached
 * compares the two lists in both directions. Faults are added to the report through check_add and
 * the checking goes on, so one run can show several.
 */
#include "tests/support/db_check.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <utility>

#include "engine/core/rt_error.h"
#include "engine/storage/files/db_buf_mgr.h"
#include "tests/support/db_check_tree.h"
#include "engine/storage/files/db_config_local.h"
#include "engine/storage/btree/db_gds.h"
#include "engine/storage/files/db_struct.h"

namespace kovra {

// The arguments must match the printf format, which is why 64-bit numbers go through ull. Text
// beyond 255 characters is cut off.
void check_add(CheckReport& report, CheckFault fault, uint64_t where, const char* format, ...) {
  char text[256];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  report.problems.push_back(CheckProblem{fault, where, text});
}

// What the layout puts at a position: the map of each MB, the GB map at block 1 of the
// first MB of each GB, the directory at block 2 of the database.
int check_layout_type(uint64_t block) {
  // A block is a map when the map that covers it is the block itself. The result -1 means that the
  // layout claims nothing at this position.
  if (block == db_mb_map_of(block)) return blk_mb_map;
  if (block == db_gb_map_of(block)) return blk_gb_map;
  if (block == kDirectoryFirstBlock) return blk_directory;
  return -1;
}

namespace {

constexpr const char* kModule = "db_check";
constexpr int32_t kCheckPages = 2;  // a GB map and an MB map at a time; the trees one block

unsigned long long ull(uint64_t n) { return static_cast<unsigned long long>(n); }

// Checks one MB map; the in-use blocks outside the layout go to `in_use` with their
// map types.
void check_mb(CheckReport& report, const uint8_t* map, uint64_t first, bool full_bit,
              std::vector<ReachedBlock>& in_use) {
  if (db_block_type(map) != blk_mb_map)
    check_add(report, check_map_damaged, first, "block %llu: MB map with block type %u", ull(first),
              db_block_type(map));
  // Layout blocks are counted too, so a full MB reaches 128 with its own map included.
  int used = 0;
  for (uint64_t j = 0; j < kBlocksPerMb; ++j) {
    const uint64_t block = first + j;
    const uint8_t type = db_map_entry(map, j)[0];
    const int fixed = check_layout_type(block);
    if (type != blk_free) ++used;
    // A layout position must carry exactly its own type. Elsewhere a map type, or one beyond
    // blk_long_value, is damage: such a block is reported here and kept out of in_use.
    if (fixed >= 0 && type != fixed)
      check_add(report, check_map_damaged, block, "block %llu: map entry type %u where the layout puts type %d",
                ull(block), type, fixed);
    else if (fixed < 0 && (type == blk_mb_map || type == blk_gb_map || type > blk_long_value))
      check_add(report, check_map_damaged, block, "block %llu: map entry type %u", ull(block), type);
    else if (fixed < 0 && type != blk_free)
      in_use.push_back(ReachedBlock{block, type});
  }
  report.in_use += uint64_t(used);
  // The bit must be set at exactly 128 used blocks; 127 with the bit set is reported, and so is
  // 128 with it clear.
  if (full_bit != (used == int(kBlocksPerMb)))
    check_add(report, check_full_bit, first, "MB map %llu: %d of 128 blocks in use, full bit %s", ull(first), used,
              full_bit ? "set" : "clear");
}

// Walks every map in the files; returns the in-use blocks outside the layout, ascending.
std::vector<ReachedBlock> walk_maps(CheckReport& report, int32_t database, const DatabaseEntry& entry) {
  // Filled by rising GB, MB and entry, which gives the ascending order that find_block's binary
  // search needs.
  std::vector<ReachedBlock> in_use;
  // The walk ends at the first GB whose map block lies outside the files.
  for (uint64_t g = 0; db_config_block_present(&entry, g * kBlocksPerGb + 1); ++g) {
    BlockRef gb{database, g * kBlocksPerGb + 1, nullptr};
    db_buf_ref_fetch(gb);
    BlockRefGuard gb_guard(gb);
    if (db_block_type(gb.page) != blk_gb_map)
      check_add(report, check_map_damaged, gb.block, "block %llu: GB map with block type %u", ull(gb.block),
                db_block_type(gb.page));
    for (uint64_t m = 0; m < kMbsPerGb; ++m) {
      const uint64_t first = g * kBlocksPerGb + m * kBlocksPerMb;
      const uint8_t bits = *db_gb_map_byte(gb.page, m);
      if (bits & ~1u)
        check_add(report, check_map_damaged, gb.block, "GB map %llu: byte of MB %llu is %u", ull(gb.block), ull(m),
                  bits);
      // An MB outside the files has no map to read, but its full bit must be clear. The loop goes
      // on instead of stopping, so a stray bit in a later MB is found as well.
      if (!db_config_block_present(&entry, first)) {
        if (bits & 1)
          check_add(report, check_full_bit, first, "MB %llu lies outside the files but is marked full", ull(first));
        continue;
      }
      report.blocks += kBlocksPerMb;
      BlockRef mb{database, first, nullptr};
      db_buf_ref_fetch(mb);
      BlockRefGuard mb_guard(mb);
      check_mb(report, mb.page, first, (bits & 1) != 0, in_use);
      mb_guard.release(release_unchanged);
    }
    gb_guard.release(release_unchanged);
  }
  return in_use;
}

// The block's first record in a list sorted by block, or null.
const ReachedBlock* find_block(const std::vector<ReachedBlock>& list, uint64_t block) {
  const auto at =
      std::lower_bound(list.begin(), list.end(), block, [](const ReachedBlock& r, uint64_t b) { return r.block < b; });
  return at != list.end() && at->block == block ? &*at : nullptr;
}

// in_use must arrive sorted; reached is a copy and is sorted here, which brings repeats together.
// A record gets at most one problem, from the first test that fits. A block reached three times
// gives two "reached twice" problems, and its first record is still judged by the other tests.
// Type 0 means that the type is not known, so it is not compared with the map.
void check_reached(CheckReport& report, const DatabaseEntry& entry, std::vector<ReachedBlock> reached,
                   const std::vector<ReachedBlock>& in_use) {
  std::sort(reached.begin(), reached.end(),
            [](const ReachedBlock& a, const ReachedBlock& b) { return a.block < b.block; });
  for (size_t k = 0; k < reached.size(); ++k) {
    const uint64_t block = reached[k].block;
    const ReachedBlock* mapped = find_block(in_use, block);
    if (k > 0 && reached[k - 1].block == block) {
      check_add(report, check_used_twice, block, "block %llu: reached twice", ull(block));
    } else if (check_layout_type(block) >= 0) {
      check_add(report, check_used_twice, block, "block %llu: reached, but it belongs to the layout (type %d)",
                ull(block), check_layout_type(block));
    } else if (!db_config_block_present(&entry, block)) {
      check_add(report, check_outside_files, block, "block %llu: reached, but outside the data files", ull(block));
    } else if (!mapped) {
      check_add(report, check_reached_free, block, "block %llu: reached, but free in its map", ull(block));
    } else if (reached[k].type != 0 && mapped->type != reached[k].type) {
      check_add(report, check_map_type, block, "block %llu: type %u, but its map entry says %u", ull(block),
                reached[k].type, mapped->type);
    }
  }
  // The opposite direction: reached is sorted by now, so it can be searched in the same way.
  for (const ReachedBlock& used : in_use)
    if (!find_block(reached, used.block))
      check_add(report, check_unreachable, used.block, "block %llu: in use, but nothing reaches it", ull(used.block));
}

}  // namespace

std::string CheckReport::text() const {
  std::string out;
  for (const CheckProblem& p : problems) out += p.text + "\n";
  return out;
}

CheckReport db_check(int32_t database, const std::vector<uint64_t>& reached) {
  const DatabaseEntry* entry = db_config_entry(database);
  if (!entry) rt_raise_mcode(26, ek_namespace, kModule, __LINE__);
  CheckReport report;
  // Stays open until the function returns, so the map walk and the tree walk run within one
  // section.
  const CacheSection section(kCheckPages);
  const std::vector<ReachedBlock> in_use = walk_maps(report, database, *entry);
  std::vector<ReachedBlock> all;
  check_trees(database, *entry, report, all);
  // The caller gives numbers only; type 0 keeps these blocks out of the type comparison.
  for (const uint64_t block : reached) all.push_back(ReachedBlock{block, 0});
  check_reached(report, *entry, std::move(all), in_use);
  return report;
}

CheckReport db_check_pool() {
  CheckReport report;
  // The cache section is entered before the pool lock is taken, and the two are left in reverse
  // order.
  const CacheSection section(0);
  BufferPool& p = db_buf_pool_open();
  const BufLockGuard lock(p);
  const int32_t n = p.count;
  const auto inside = [n](int32_t i) { return i >= 0 && i < n; };
  // One array serves all the walks, so a page that sits on two lists is caught at its second
  // visit.
  std::vector<int> seen(size_t(n), 0);  // 1 on the free list, 2 in a hash chain
  // Walks one list through `next`; a link outside the pool or a second visit ends it.
  const auto walk = [&](int32_t head, int mark, int32_t bucket) {
    // A negative link is the normal end of a list, so inside() fails here only for an index of n
    // or more. A cycle runs into a page already marked and stops, which bounds the walk even when
    // the links are broken.
    for (int32_t i = head, prev = -1; i >= 0; prev = i, i = p.descriptors[i].next) {
      if (!inside(i) || seen[size_t(i)]) {
        check_add(report, check_pool_links, uint64_t(prev), "page %d: links to %d, outside or seen before", int(prev),
                  int(i));
        return;
      }
      seen[size_t(i)] = mark;
      const BufferDescriptor& d = p.descriptors[i];
      // A free page must hold no block, no use mark and no change. A hashed page must sit in the
      // bucket given by the low bits of its block number, with its use mark within 0 to
      // kBufUseMax; it may still be waiting for its contents.
      const bool sound = mark == 1 ? d.database == -1 && d.block == kBufNoBlock && d.used == -1 &&
                                         d.state == buf_not_loaded && d.dirty == buf_clean
                                   : int32_t(d.block & kBufHashMask) == bucket && d.used >= 0 && d.used <= kBufUseMax &&
                                         (d.state == buf_valid || d.state == buf_not_loaded);
      // The back link must name the page just left, or -1 at the head.
      if (d.prev != prev || !sound)
        check_add(report, check_pool_links, uint64_t(i), "page %d: bad %s entry", int(i),
                  mark == 1 ? "free-list" : "hash-chain");
    }
  };
  walk(p.hash->free_head, 1, -1);
  for (int32_t h = 0; h < kBufHashBuckets; ++h) walk(p.hash->heads[h], 2, h);

  int32_t hashed = 0, changed = 0;
  for (int32_t i = 0; i < n; ++i) {
    const BufferDescriptor& d = p.descriptors[i];
    // When a walk ended early at a bad link, the pages behind that link show up here too, unless
    // another list holds them.
    if (!seen[size_t(i)]) check_add(report, check_pool_links, uint64_t(i), "page %d: on no list", int(i));
    hashed += seen[size_t(i)] == 2 ? 1 : 0;
    changed += d.dirty != buf_clean ? 1 : 0;
    if (d.pins != 0) check_add(report, check_pool_pins, uint64_t(i), "page %d: %d pins", int(i), int(d.pins));
  }

  if (buf_hashed_count(p) != hashed)
    check_add(report, check_pool_links, 0, "%d pages counted as hashed, %d are", int(buf_hashed_count(p)),
              int(hashed));
  if (!inside(buf_clock_hand(p)))
    check_add(report, check_pool_links, 0, "clock hand at %d, outside the pool", int(buf_clock_hand(p)));

  // Changed pages are those in any state but clean, so the queued ones counted next are among
  // them.
  if (buf_changed_pages(p) != changed)
    check_add(report, check_pool_dirty, 0, "%d pages counted as changed, %d are", int(buf_changed_pages(p)),
              int(changed));
  int32_t queued = 0;
  for (int32_t i = 0; i < n; ++i) queued += p.descriptors[i].dirty == buf_queued ? 1 : 0;
  if (queued != buf_dirty_count(p))
    check_add(report, check_pool_dirty, 0, "%d pages marked queued, %d in the dirty list", int(queued),
              int(buf_dirty_count(p)));
  const int32_t* list = buf_dirty_list(p);
  // Entries must rise strictly, which also rules out repeats: 3, 7, 7 is reported at entry 2. If
  // the count above agrees and no entry fails, the list names exactly the queued pages. The range
  // test comes first because the descriptor is looked up by this index.
  for (int32_t k = 0; k < buf_dirty_count(p); ++k) {
    const int32_t i = list[k];
    if (!inside(i) || (k > 0 && list[k - 1] >= i) || p.descriptors[i].dirty != buf_queued)
      check_add(report, check_pool_dirty, uint64_t(k), "dirty list entry %d: page %d", int(k), int(i));
  }
  return report;
}

}  // namespace kovra
