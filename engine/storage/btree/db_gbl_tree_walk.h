// The neighbour searches behind $ORDER and $QUERY: over one global's tree, the first node
// whose key orders after a goal key, or the last node whose key orders before it. They
// descend from a block recursively and, when the subtree the separators choose holds no
// answer, go on to the neighbouring subtrees one by one (a subtree may hold no match after
// KILLs). Read only: every block is unpinned unchanged, also when an error passes. Under
// a storage section held by the caller.
#pragma once

#include <cstdint>

#include "engine/storage/btree/db_gbl_tree_index.h"

namespace kovra {

// The key the walk measures against. With `null_last` its last subscript orders after
// every subscript at its place (a backward walk from an empty last subscript).
struct TreeGoal {
  const uint8_t* key = nullptr;
  int32_t count = 0;
  bool null_last = false;
};

// The whole key (into out, kMaxKeyBytes) and subscript count of the first node after the
// goal (tree_walk_after) or the last node before it (tree_walk_before); false when there
// is none. DATABASE, raised for `module`, for a block that is neither blk_pointer nor
// blk_data or a path deeper than kGblTreeMaxDepth. With `mark`, the node's entry in its
// data block's copy when the copy gave it in a read that trusts stamps (else the mark
// is cleared): the data block is then the one the tree's remembered path ends in.
bool tree_walk_after(int32_t database, uint64_t block, const TreeGoal& goal, const char* module, uint8_t* out,
                     int32_t* out_count, TreeIndexMark* mark = nullptr);
bool tree_walk_before(int32_t database, uint64_t block, const TreeGoal& goal, const char* module, uint8_t* out,
                      int32_t* out_count, TreeIndexMark* mark = nullptr);
// Either walk (`forward`: after) without a lock, by a thread that holds no storage
// section (TreeUnlockedRead): true with the node when the data block of the path
// remembered for the tree settles it from this thread's copy of the block, every stamp
// on the path holding; false when the caller must enter a section and walk.
bool tree_walk_unlocked(int32_t database, uint64_t block, const TreeGoal& goal, bool forward, uint8_t* out,
                        int32_t* out_count, TreeIndexMark* mark = nullptr);

}  // namespace kovra
