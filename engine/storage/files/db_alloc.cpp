#include "engine/storage/files/db_alloc.h"

#include <algorithm>
#include <cstring>

#include "engine/core/kvr_scope_guard.h"
#include "engine/core/rt_error.h"
#include "engine/storage/files/db_alloc_note.h"
#include "engine/storage/files/db_config_local.h"
#include "engine/storage/files/db_ed.h"
#include "engine/storage/base/db_log.h"
#include "engine/storage/shared/db_mutex_slot.h"
#include "engine/storage/shared/db_stat.h"
#include "engine/storage/files/db_struct.h"
#include "engine/storage/shared/db_tree_stripes.h"

namespace kovra {

namespace {

constexpr const char* kModule = "db_alloc";
constexpr uint64_t kDirectoryBlock = 2;

const DatabaseEntry& entry_of(int32_t database) {
  const DatabaseEntry* entry = db_config_entry(database);
  if (!entry) rt_raise_mcode(26, ek_namespace, kModule, __LINE__);
  return *entry;
}

bool full_bit(const uint8_t* gb_map, uint64_t m) { return (*db_gb_map_byte(gb_map, m) & 1) != 0; }

// The first MB from `m` on whose full bit is clear (kMbsPerGb: none), the map's bytes
// read eight at a time: a database of hundreds of MB has as many full ones before it.
uint64_t first_open_mb(const uint8_t* gb_map, uint64_t m) {
  constexpr uint64_t kFullBits = 0x0101010101010101ull;
  for (; m + sizeof(uint64_t) <= kMbsPerGb; m += sizeof(uint64_t)) {
    uint64_t bytes;
    std::memcpy(&bytes, db_gb_map_byte(gb_map, m), sizeof bytes);
    if ((bytes & kFullBits) != kFullBits) break;
  }
  while (m < kMbsPerGb && full_bit(gb_map, m)) ++m;
  return m;
}

int free_entries(const uint8_t* mb_map) {
  int free = 0;
  for (size_t j = 0; j < kBlocksPerMb; ++j) free += db_map_entry(mb_map, j)[0] == blk_free ? 1 : 0;
  return free;
}

// The MB map's first free entry (-1: none) and whether another follows it: one walk
// that stops at the second free entry, which in a map filled from its start is the next.
struct FreeEntries {
  int first = -1;
  bool more = false;
};
FreeEntries first_free_entries(const uint8_t* mb_map) {
  FreeEntries found;
  for (size_t j = 0; j < kBlocksPerMb; ++j) {
    if (db_map_entry(mb_map, j)[0] != blk_free) continue;
    if (found.first >= 0) {
      found.more = true;
      break;
    }
    found.first = int(j);
  }
  return found;
}

// The MB map of this thread's last allocation (database -1: none yet).
thread_local BlockRef t_last_map{-1, 0, nullptr};

// Grows the database until the block lies in its files: DBLIMIT when no extent may grow.
void make_present(int32_t database, const DatabaseEntry& entry, uint64_t block) {
  while (!db_config_block_present(&entry, block)) {
    if (db_config_growth_extent(&entry) < 0) rt_raise_kind(ek_dblimit, kModule, __LINE__);
    db_ed_request_expand(database);
  }
}

// The map of the GB's first MB, whose entry 1 marks a change of the GB map for the
// backup: the MB map in hand when it is that one, else fetched into `head`. Fetched
// before anything is changed, so a failing fetch leaves the maps as they were.
uint8_t* gb_head_map(BlockRef& mb, BlockRef& head) {
  const uint64_t first = mb.block / kBlocksPerGb * kBlocksPerGb;
  if (mb.block == first) return mb.page;
  head = BlockRef{mb.database, first, nullptr};
  db_buf_ref_fetch(head);
  return head.page;
}

void set_full_bit(BlockRef& gb, uint64_t m, bool full, uint8_t* head_map) {
  uint8_t& bits = *db_gb_map_byte(gb.page, m);
  bits = full ? uint8_t(bits | 1) : uint8_t(bits & ~1);
  db_map_entry(head_map, 1)[1] = kBackupMark;
  db_buf_queue_ref(gb);
}

[[noreturn]] void refuse_free(const DatabaseEntry& entry, uint64_t block, const char* why) {
  log_write_line("Block %llu of database %s cannot be freed: %s", static_cast<unsigned long long>(block), entry.name,
                 why);
  rt_raise_kind(ek_database, kModule, __LINE__);
}

// A tree block's map entry follows its content: a root changes between the two kinds.
void set_tree_type(const BlockRef& ref, uint8_t type) {
  const AllocLockGuard maps;
  const DatabaseEntry& entry = entry_of(ref.database);
  if (!db_config_block_present(&entry, ref.block)) rt_raise_kind(ek_database, kModule, __LINE__);
  BlockRef mb{ref.database, db_mb_map_of(ref.block), nullptr};
  db_buf_ref_fetch(mb);
  BlockRefGuard guard(mb);
  uint8_t* own = db_map_entry(mb.page, size_t(ref.block % kBlocksPerMb));
  if (own[0] == blk_free || own[0] == blk_mb_map || own[0] == blk_gb_map) rt_raise_kind(ek_database, kModule, __LINE__);
  own[0] = type;
  db_map_entry(mb.page, 0)[1] = kBackupMark;
  guard.release(release_changed);
}

// The checks of a free that come before its map is read.
void check_freeable(const DatabaseEntry& entry, uint64_t b) {
  if (b == db_mb_map_of(b)) refuse_free(entry, b, "it is an MB map");
  if (b == db_gb_map_of(b)) refuse_free(entry, b, "it is a GB map");
  if (b == kDirectoryBlock) refuse_free(entry, b, "it is the directory block");
  if (!db_config_block_present(&entry, b)) refuse_free(entry, b, "it lies outside the data files");
}

// The block's entry in its MB map, which must be in use.
uint8_t* used_entry(const DatabaseEntry& entry, uint64_t b, uint8_t* mb_map) {
  uint8_t* own = db_map_entry(mb_map, size_t(b % kBlocksPerMb));
  if (own[0] == blk_free) refuse_free(entry, b, "it is free");
  return own;
}

// The database's count of long-value blocks plus one (0: not counted), or null for a
// database past those counted.
int64_t* long_values_of(int32_t database) {
  if (database < 0 || database >= kLongValueCountDatabases) return nullptr;
  return &mutex_storage_locks()->long_values.blocks_plus_one[database];
}

// A block of `type` was allocated (+1) or freed (-1): counted when it is a long value's
// and the database's count is kept. Under the allocation lock; invariant A4: raised
// before the map marks the block, lowered after.
void count_long_value(int32_t database, uint8_t type, int delta) {
  int64_t* count = long_values_of(database);
  if (type == blk_long_value && count && *count > 0) *count += delta;
}

// Counts the blocks the database's MB maps mark blk_long_value. Under the allocation lock.
int64_t count_long_value_blocks(int32_t database, const DatabaseEntry& entry) {
  const uint64_t blocks = db_config_total_size(&entry) / kBlockSize;
  int64_t found = 0;
  for (uint64_t map = 0; map < blocks; map += kBlocksPerMb) {
    BlockRef mb{database, map, nullptr};
    db_buf_ref_fetch(mb);
    BlockRefGuard guard(mb);
    for (size_t j = 1; j < kBlocksPerMb; ++j) found += db_map_entry(mb.page, j)[0] == blk_long_value ? 1 : 0;
  }
  return found;
}

// The maps a free of the block changes: its GB map, its MB map and the map of its GB's
// first MB (when that is not its MB map); returns how many.
int32_t maps_of(uint64_t block, uint64_t* maps) {
  const uint64_t first = db_gb_map_of(block) - 1;
  maps[0] = db_gb_map_of(block);
  maps[1] = db_mb_map_of(block);
  maps[2] = first;
  return maps[1] == first ? 2 : 3;
}

}  // namespace

void db_alloc_block(BlockRef& ref, uint8_t type) {
  const AllocLockGuard maps(true);
  const DatabaseEntry& entry = entry_of(ref.database);
  if (type < blk_directory || type > blk_long_value) rt_raise_kind(ek_database, kModule, __LINE__);
  ref.page = nullptr;
  for (uint64_t g = 0;; ++g) {
    BlockRef gb{ref.database, g * kBlocksPerGb + 1, nullptr};
    make_present(ref.database, entry, gb.block);
    db_buf_ref_fetch(gb);
    BlockRefGuard gb_guard(gb);
    bool gb_changed = false;
    for (uint64_t m = first_open_mb(gb.page, 0); m < kMbsPerGb; m = first_open_mb(gb.page, m + 1)) {
      BlockRef mb{ref.database, g * kBlocksPerGb + m * kBlocksPerMb, nullptr};
      make_present(ref.database, entry, mb.block);
      db_buf_ref_fetch(mb);
      BlockRefGuard mb_guard(mb);
      BlockRef head;
      BlockRefGuard head_guard(head);
      const FreeEntries free = first_free_entries(mb.page);
      if (!free.more) {  // this allocation fills the MB, or the maps disagree
        set_full_bit(gb, m, true, gb_head_map(mb, head));
        gb_changed = true;
      }
      if (free.first < 0) {
        log_write_line("Database %s: MB map %llu has no free block while its full bit is clear; bit set", entry.name,
                       static_cast<unsigned long long>(mb.block));
        head_guard.release(release_changed);
        mb_guard.release(release_changed);
        continue;
      }
      const int j = free.first;
      // invariant A1: noted before the map is marked.
      db_alloc_note_add(ref.database, mb.block + uint64_t(j));
      count_long_value(ref.database, type, 1);
      db_map_entry(mb.page, size_t(j))[0] = type;
      db_map_entry(mb.page, 0)[1] = kBackupMark;
      ref.block = mb.block + uint64_t(j);
      t_last_map = BlockRef{ref.database, mb.block, nullptr};
      head_guard.release(release_changed);
      mb_guard.release(release_changed);
      gb_guard.release(gb_changed ? release_changed : release_unchanged);
      stat_add(stat_blocks_allocated);
      return;
    }
    gb_guard.release(gb_changed ? release_changed : release_unchanged);
  }
}

uint64_t db_alloc_next_block_seen(int32_t database) {
  if (t_last_map.database != database) return 0;
  uint8_t map[kBlockSize];
  if (!db_buf_copy_unpinned(t_last_map, map)) return 0;
  const int j = first_free_entries(map).first;
  return j < 0 ? 0 : t_last_map.block + uint64_t(j);
}

void db_alloc_blocks(int32_t count, BlockRef* refs, uint8_t type) {
  for (int32_t k = 0; k < count; ++k) refs[k].block = 0;  // block 0 is a map: never allocated
  int32_t k = 0;
  {
    const OnError undo([&] {
      for (; k >= 0; --k) {
        if (refs[k].block == 0) continue;  // the failing one, and those not reached
        try {
          db_free_block(refs[k]);
        } catch (const Error&) {
          // The first error is the one to report; this one was logged where it was raised.
        }
        refs[k].block = 0;
      }
    });
    for (; k < count; ++k) db_alloc_block(refs[k], type);
  }
}

void db_free_block(const BlockRef& ref) {
  const AllocLockGuard maps;
  const DatabaseEntry& entry = entry_of(ref.database);
  const uint64_t b = ref.block;
  check_freeable(entry, b);
  BlockRef gb{ref.database, db_gb_map_of(b), nullptr};
  BlockRef mb{ref.database, db_mb_map_of(b), nullptr};
  BlockRef head;
  BlockRefGuard gb_guard(gb), mb_guard(mb), head_guard(head);
  db_buf_ref_fetch(gb);
  db_buf_ref_fetch(mb);
  uint8_t* own = used_entry(entry, b, mb.page);
  const bool was_full = free_entries(mb.page) == 0;
  uint8_t* head_map = was_full ? gb_head_map(mb, head) : nullptr;
  // invariant A1: taken off the note before the map is marked free.
  db_alloc_note_remove(ref.database, b);
  const uint8_t type = own[0];
  own[0] = blk_free;
  count_long_value(ref.database, type, -1);
  db_map_entry(mb.page, 0)[1] = kBackupMark;
  if (was_full) set_full_bit(gb, b % kBlocksPerGb / kBlocksPerMb, false, head_map);
  head_guard.release(release_changed);
  mb_guard.release(release_changed);
  gb_guard.release(was_full ? release_changed : release_unchanged);
  stat_add(stat_blocks_freed);
}

int32_t db_alloc_pin_maps(const BlockRef& ref, BlockRef* maps) {
  uint64_t blocks[3];
  const int32_t count = maps_of(ref.block, blocks);
  for (int32_t k = 0; k < count; ++k) maps[k] = BlockRef{ref.database, blocks[k], nullptr};
  BlockRefGuard guard(maps, count);
  db_buf_ref_fetch(maps, count);
  guard.dismiss();
  return count;
}

void db_alloc_set_pointer_type(const BlockRef& ref) { set_tree_type(ref, blk_pointer); }

void db_alloc_set_data_type(const BlockRef& ref) { set_tree_type(ref, blk_data); }

FreeBatch::~FreeBatch() {
  for (int32_t k = 0; k < map_count; ++k)
    if (maps[k].page) db_buf_unpin(1, &maps[k]);
}

bool db_free_batch_add(FreeBatch& batch, int32_t database, uint64_t block) {
  const AllocLockGuard maps;
  if (batch.count == kFreeBatchBlocks) return false;
  if (batch.database >= 0 && batch.database != database) rt_raise_kind(ek_database, kModule, __LINE__);
  const DatabaseEntry& entry = entry_of(database);
  check_freeable(entry, block);
  uint64_t wanted[3];
  const int32_t count = maps_of(block, wanted);
  BlockRef* pinned[3] = {};
  for (int32_t k = 0; k < count; ++k) {
    for (int32_t m = 0; m < batch.map_count && !pinned[k]; ++m)
      if (batch.maps[m].block == wanted[k]) pinned[k] = &batch.maps[m];
    if (pinned[k]) continue;
    if (batch.map_count == kFreeBatchMaps) return false;
    BlockRef& map = batch.maps[batch.map_count];
    map = BlockRef{database, wanted[k], nullptr};
    db_buf_ref_fetch(map);
    ++batch.map_count;
    pinned[k] = &map;
  }
  used_entry(entry, block, pinned[1]->page);
  batch.database = database;
  batch.blocks[batch.count++] = block;
  return true;
}

void db_free_batch_check(FreeBatch& batch) {
  std::sort(batch.blocks, batch.blocks + batch.count);
  if (std::adjacent_find(batch.blocks, batch.blocks + batch.count) != batch.blocks + batch.count) {
    log_write_line("Database %s: a block is referenced twice in one tree", entry_of(batch.database).name);
    rt_raise_kind(ek_database, kModule, __LINE__);
  }
}

// The batch's pinned map of `block`.
BlockRef& batch_map(FreeBatch& batch, uint64_t block) {
  for (int32_t m = 0;; ++m)
    if (batch.maps[m].block == block) return batch.maps[m];
}

// As db_free_block does each block's, with the maps the batch holds pinned: an MB map
// that was full has its bit in the GB map cleared once, and every map changed is
// released once.
void db_free_batch_apply(FreeBatch& batch) noexcept {
  if (batch.count > 0) {
    const AllocLockGuard lock;
    bool changed[kFreeBatchMaps] = {};
    bool was_full[kFreeBatchMaps] = {};
    for (int32_t m = 0; m < batch.map_count; ++m) was_full[m] = free_entries(batch.maps[m].page) == 0;
    for (int32_t k = 0; k < batch.count; ++k) {
      const uint64_t b = batch.blocks[k];
      BlockRef& mb = batch_map(batch, db_mb_map_of(b));
      const int32_t m = int32_t(&mb - batch.maps);
      db_alloc_note_remove(batch.database, b);
      uint8_t& own = db_map_entry(mb.page, size_t(b % kBlocksPerMb))[0];
      const uint8_t type = own;
      own = blk_free;
      count_long_value(batch.database, type, -1);
      db_map_entry(mb.page, 0)[1] = kBackupMark;
      changed[m] = true;
      if (!was_full[m]) continue;
      was_full[m] = false;
      BlockRef& gb = batch_map(batch, db_gb_map_of(b));
      BlockRef& head = batch_map(batch, db_gb_map_of(b) - 1);
      set_full_bit(gb, b % kBlocksPerGb / kBlocksPerMb, false, head.page);
      changed[&gb - batch.maps] = changed[&head - batch.maps] = true;
    }
    for (int32_t m = 0; m < batch.map_count; ++m)
      if (changed[m]) db_buf_release(&batch.maps[m], 1, release_changed);
    stat_add(stat_blocks_freed, batch.count);
  }
  batch.count = 0;
  for (int32_t k = 0; k < batch.map_count; ++k)
    if (batch.maps[k].page) db_buf_unpin(1, &batch.maps[k]);
  batch.map_count = 0;
}

bool db_alloc_has_long_values(int32_t database) {
  const AllocLockGuard maps;
  const DatabaseEntry& entry = entry_of(database);
  int64_t* count = long_values_of(database);
  if (!count) return true;
  if (*count == 0) *count = count_long_value_blocks(database, entry) + 1;
  return *count > 1;
}

void db_alloc_forget_long_values(int32_t database) {
  const AllocLockGuard maps;
  if (int64_t* count = long_values_of(database)) *count = 0;
}

uint8_t db_free_batch_type(const FreeBatch& batch, uint64_t block) {
  for (int32_t m = 0; m < batch.map_count; ++m)
    if (batch.maps[m].block == db_mb_map_of(block)) return db_map_entry(batch.maps[m].page, block % kBlocksPerMb)[0];
  rt_raise_kind(ek_database, kModule, __LINE__);
}

}  // namespace kovra
