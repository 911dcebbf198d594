/*
 * Checks each directory block once, as it is pinned, so that walkers can index its entries without
 * bounds checks of their own. The DirChain constructor pins block 2, each dir_chain_next trades
 * that pin for one on the following block, and the destructor drops the pin still held.
 */
#include "engine/storage/btree/db_gds_chain.h"

#include "engine/core/rt_error.h"
#include "engine/storage/files/db_config_local.h"
#include "engine/storage/files/db_struct.h"

namespace kovra {

namespace {

bool sound_block(const uint8_t* page, uint64_t block) {
  if (db_block_type(page) != blk_directory) return false;
  const int count = dir_count(page);
  if (count > kDirMaxEntries) return false;
  if (count == 0 && (block != kDirectoryFirstBlock || dir_next(page) != 0)) return false;
  // The count was bounded above, so this loop stays within the entries; a length is held to the 32
  // bytes of room, not to the 31-byte name limit.
  for (int i = 0; i < count; ++i)
    if (tree_field<uint16_t>(dir_entry(page, i), 0) > kDirEntryNameBytes) return false;
  return true;
}

}  // namespace

void dir_check_name(std::string_view name) {
  if (name.empty() || name.size() > kGdsNameLimit) rt_raise_kind(ek_name, kGdsModule, __LINE__);
}

void dir_fetch(BlockRef& ref) {
  db_buf_ref_fetch(ref);
  if (sound_block(ref.page, ref.block)) return;
  // Unpinned here because a raise out of the DirChain constructor runs no destructor that could do
  // it.
  db_buf_unpin(1, &ref);
  rt_raise_kind(ek_database, kGdsModule, __LINE__);
}

DirChain::DirChain(int32_t database) : ref{database, kDirectoryFirstBlock, nullptr} {
  dir_fetch(ref);
  visited = 1;
  limit = db_config_total_size(db_config_entry(database)) / kBlockSize;
}

DirChain::~DirChain() {
  if (ref.page) db_buf_unpin(1, &ref);
}

bool dir_chain_next(DirChain& chain) {
  const uint64_t next = dir_next(chain.ref.page);
  if (next == 0) return false;
  // Block 2 counted as 1, so with a limit of 100 the 100th block is accepted and the step to a
  // 101st raises, before the current pin is given up.
  if (++chain.visited > chain.limit) rt_raise_kind(ek_database, kGdsModule, __LINE__);
  db_buf_release(&chain.ref, 1, release_unchanged);
  chain.previous = chain.ref.block;
  chain.ref.block = next;
  dir_fetch(chain.ref);
  return true;
}

}  // namespace kovra
