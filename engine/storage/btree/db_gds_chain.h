// The directory chain as the directory code reads and changes it: the fields of a
// blk_directory block and its GlobalDirEntry records, and a walk of the chain from
// block 2 that pins one block at a time and checks each block it reaches.
#pragma once

#include <cstdint>
#include <string_view>

#include "engine/storage/files/db_buf_mgr.h"
#include "engine/storage/btree/db_gbl_tree_block.h"
#include "engine/storage/btree/db_gds.h"

namespace kovra {

inline constexpr const char* kGdsModule = "db_gds";
inline constexpr size_t kGdsNameLimit = 31;       // bytes of a global's name
inline constexpr size_t kDirEntryNameBytes = 32;  // room for the name in an entry
inline constexpr uint64_t kDirNoBlock = ~uint64_t(0);

// The next block of the chain; 0 when there is none (stored as 0 or all ones).
inline uint64_t dir_next(const uint8_t* page) {
  const uint64_t next = tree_field<uint64_t>(page, kDirNextOffset);
  return next == kDirNoBlock ? 0 : next;
}
inline int dir_count(const uint8_t* page) { return tree_field<uint16_t>(page, kDirCountOffset); }
inline void dir_set_count(uint8_t* page, int count) {
  tree_set_field<uint16_t>(page, kDirCountOffset, uint16_t(count));
}
inline uint8_t* dir_entry(uint8_t* page, int i) { return page + kDirEntriesOffset + kDirEntrySize * size_t(i); }
inline const uint8_t* dir_entry(const uint8_t* page, int i) {
  return page + kDirEntriesOffset + kDirEntrySize * size_t(i);
}
inline std::string_view dir_entry_name(const uint8_t* entry) {
  return {reinterpret_cast<const char*>(entry + 2), tree_field<uint16_t>(entry, 0)};
}
inline uint64_t dir_entry_root(const uint8_t* entry) { return tree_field<uint64_t>(entry, kDirEntryRootOffset); }

// A global's name as the directory and the cache keep it: 1 to 31 bytes, else NAME.
void dir_check_name(std::string_view name);

// Fetches (pins) a block of the chain. DATABASE, and nothing pinned, for a block that
// is not blk_directory, holds more than 140 entries or an entry whose name overflows,
// or holds none while it is not a lone block 2 (an emptied block is always refilled or
// unlinked).
void dir_fetch(BlockRef& ref);

// A walk of the chain from block 2; the current block stays pinned until the walk moves
// on or ends.
struct DirChain {
  BlockRef ref;           // the current block
  uint64_t previous = 0;  // the block before it, 0 at block 2
  uint64_t visited = 0;
  uint64_t limit = 0;  // blocks of the database: a longer chain loops

  explicit DirChain(int32_t database);
  DirChain(const DirChain&) = delete;
  DirChain& operator=(const DirChain&) = delete;
  ~DirChain();  // unpins the current block when it is still pinned
};

// Moves to the next block (the current one released unchanged); false at the end of the
// chain, the last block still pinned. DATABASE when the chain is longer than the
// database has blocks.
bool dir_chain_next(DirChain& chain);

}  // namespace kovra
