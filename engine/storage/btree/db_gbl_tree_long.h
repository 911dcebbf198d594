// The long values of a SET: a string over 2048 bytes is stored in a chain of
// blk_long_value pieces. A SET reuses the chain its node had, frees the blocks it no
// longer needs and allocates the missing ones, all planned before the first change.
#pragma once

#include <cstdint>

#include "engine/storage/btree/db_gbl_tree_path.h"

namespace kovra {

struct Value;

struct LongWrite {
  const Value* value = nullptr;  // the new string when it goes into a chain
  int pieces = 0;                // blocks it takes
  LongChain old;                 // the node's chain before the SET, pinned
  int fresh = 0;                 // blocks to allocate
};

// Plans the long value of a SET whose entry held `old_stored` (null: a new node): pins the
// old chain (DATABASE when it is damaged), adds its blocks beyond the new count to
// `frees`, and counts the blocks to allocate.
void tree_long_plan(int32_t database, const uint8_t* old_stored, const Value* value, LongWrite& w,
                    TreeFrees& frees);
// Writes the pieces into the kept blocks of the old chain, then into `fresh` (w.fresh
// pages fetched new), links them (the last one's next 0) and releases them changed; the
// old chain's other blocks are let go unchanged (the caller frees them). Returns the first
// block.
uint64_t tree_long_write(LongWrite& w, BlockRef* fresh) noexcept;

}  // namespace kovra
