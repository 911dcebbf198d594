// Taking a run of entries out of one level of a pinned path (db_gbl_tree_del.cpp): the
// deletion of one node and the KILL of a subtree share it. The whole consequence is
// worked out before the first change: the run leaves its block; a block left without
// entries is freed and its parent drops it in turn; a pointer block left with one
// child is replaced by that child (the root, which never moves, takes over the child's
// content instead); a root left without entries means the global goes.
#pragma once

#include <cstddef>
#include <cstdint>

#include "engine/core/rt_key.h"
#include "engine/storage/btree/db_gbl_tree_path.h"

namespace kovra {

// A run of entries to take out of a block, located (and every entry it reads decoded)
// before the first change, so that taking it out cannot fail.
struct TreeCut {
  uint8_t* page = nullptr;
  TreeCursor at;           // the run's first entry
  size_t end = 0;          // offset past the run's last entry
  bool rightmost = false;  // pointer block: the run ends with the rightmost child, and
                           // `at` is the entry before it, whose child becomes the rightmost
  // A base entry's compressed successor is rewritten with its whole key.
  bool rewrite = false;
  TreeCursor next;
  uint8_t whole[kMaxKeyBytes];
  size_t whole_bytes = 0;
};

// What taking the run out does to the tree.
struct TreeRemoval {
  TreeCut cut;
  int cut_level = -1;     // the block the run (or, above an emptied block, one entry) leaves
  int bypass_level = -1;  // a pointer block whose parent takes `other` in its place
  uint64_t other = 0;
  BlockRef heir;          // the root's last child, whose content the root takes over
  bool heir_is_data = false;
  bool remove_global = false;
  int32_t freed_count = 0;  // blocks of the path (and the heir) that go
  uint64_t freed[kGblTreeMaxDepth + 1];

  TreeRemoval() = default;
  TreeRemoval(const TreeRemoval&) = delete;
  TreeRemoval& operator=(const TreeRemoval&) = delete;
  ~TreeRemoval();  // unpins the heir while still pinned
};

// Plans taking entries [first, last] (0 is the block's first entry; in a pointer block
// the rightmost child counts as the entry after the last) out of the block at `level` of
// the path, with what follows for the blocks above. A pointer block's run that does
// not hold the path's own child keeps it. May raise (DATABASE, a failed read of the
// heir) before the first change only.
void tree_removal_plan(int32_t database, TreePath& path, int level, int first, int last, TreeRemoval& plan);
// Changes the blocks of the path as planned (the directory entry, the root's map type
// and the freed blocks are the caller's). Never raises.
void tree_removal_apply(TreePath& path, TreeRemoval& plan) noexcept;

// The index of the entry the path took at `level` of a pointer block (the rightmost
// child: the entry count), and the block's entry count.
struct ChildIndex {
  int index = 0;
  int entries = 0;
};
ChildIndex tree_child_index(const TreeLevel& level);

}  // namespace kovra
