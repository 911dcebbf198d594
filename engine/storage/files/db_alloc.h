// Block allocation: first fit in block-number order over the allocation maps of a
// database, growing it through the expand daemon when its files are full. Runs inside a
// storage section (db_buf_enter, db_buf_enter_tree) held by the caller; every look at
// the maps and every change of them holds the allocation lock (db_tree_stripes), as
// operations on different trees allocate at once.
#pragma once

#include <cstdint>

#include "engine/storage/files/db_buf_mgr.h"

namespace kovra {

// Allocates a block of `type` (blk_directory to blk_long_value) in the reference's
// database: ref.block gets its number, ref.page stays null. Raises M26 (NAMESPACE) for
// a database outside the table, DBLIMIT when the files are full and every extent is at
// its limit (without asking for growth), DBEXTEND when the growth fails, INTERRUPT on
// Ctrl-C while it waits, DATABASE for another type. The block is noted in the section's
// record of new blocks (db_alloc_note) before its map marks it.
void db_alloc_block(BlockRef& ref, uint8_t type);
// Allocates `count` blocks in order; when one fails the blocks already allocated are
// freed again and the error goes on.
void db_alloc_blocks(int32_t count, BlockRef* refs, uint8_t type);
// The block the next allocation in the database will likely take, as the map of this
// thread's last allocation there shows it now, read from a copy of its pool page without
// the allocation lock (db_buf_copy_unpinned); 0 when not known. A hint only: another
// allocation may take it first.
uint64_t db_alloc_next_block_seen(int32_t database);
// Marks the block free in its map. DATABASE for a map block, a GB map, the directory
// block 2, a block outside the data files, or a block that is free already. The block
// leaves the section's record of new blocks before its map marks it free.
void db_free_block(const BlockRef& ref);
// Fetches the maps a later db_free_block of the block changes (its GB map, its MB map
// and the map of its GB's first MB) into `maps` (room for 3) and returns how many; the
// caller keeps them pinned until it has freed the block, so that the free cannot fail
// on a read after the caller's first change.
int32_t db_alloc_pin_maps(const BlockRef& ref, BlockRef* maps);
// The block's map entry becomes blk_pointer (a root data block that became a pointer
// block). DATABASE for a free block or a map.
void db_alloc_set_pointer_type(const BlockRef& ref);
// The block's map entry becomes blk_data again (a root pointer block that took over its
// only child's data). DATABASE for a free block or a map, before anything is changed.
void db_alloc_set_data_type(const BlockRef& ref);
// Blocks freed together after a caller's first change: each checked and the maps its
// free changes pinned (each map once) when it is added, so that freeing them cannot fail.
inline constexpr int32_t kFreeBatchBlocks = 1024;
inline constexpr int32_t kFreeBatchMaps = 24;
struct FreeBatch {
  int32_t database = -1;
  int32_t count = 0;
  int32_t map_count = 0;
  uint64_t blocks[kFreeBatchBlocks];
  BlockRef maps[kFreeBatchMaps];

  FreeBatch() = default;
  FreeBatch(const FreeBatch&) = delete;
  FreeBatch& operator=(const FreeBatch&) = delete;
  ~FreeBatch();  // unpins the maps still pinned
};
// Adds a block of the database; false (nothing added) when the batch has no room for it
// or for its maps. DATABASE for a block db_free_block would refuse; before the caller's
// first change only.
bool db_free_batch_add(FreeBatch& batch, int32_t database, uint64_t block);
// DATABASE when a block was added twice (a damaged tree); before the first change.
void db_free_batch_check(FreeBatch& batch);
// Frees the blocks and unpins the maps. Never raises.
void db_free_batch_apply(FreeBatch& batch) noexcept;
// The map type of a block added to the batch (its MB map is pinned there).
uint8_t db_free_batch_type(const FreeBatch& batch, uint64_t block);
// True when the database's maps mark a block blk_long_value (or the database lies past
// those whose long-value blocks are counted). The count is made from the maps the first
// time it is asked for and kept by every allocation and free after, so that a caller
// whose section keeps other allocations out can tell that no entry of the database holds
// a long value without reading its data blocks.
bool db_alloc_has_long_values(int32_t database);
// The database's maps were written other than by allocation and free (a block image
// written whole): its count of long-value blocks is made again when next asked for.
void db_alloc_forget_long_values(int32_t database);

}  // namespace kovra
