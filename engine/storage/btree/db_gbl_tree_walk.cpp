#include "engine/storage/btree/db_gbl_tree_walk.h"

#include "engine/core/rt_error.h"
#include "engine/core/rt_key.h"
#include "engine/storage/files/db_buf_mgr.h"
#include "engine/storage/btree/db_gbl_tree.h"
#include "engine/storage/btree/db_gbl_tree_block.h"
#include "engine/storage/btree/db_gbl_tree_hint.h"
#include "engine/storage/btree/db_gbl_tree_index.h"
#include "engine/storage/btree/db_gbl_tree_seek.h"
#include "engine/storage/files/db_struct.h"

namespace kovra {

namespace {

struct Walk {
  // The goal and the pages are set as the walk goes.
  Walk(int32_t database, uint64_t root, const char* module, bool forward, uint8_t* out, int32_t* out_count,
       TreeIndexMark* mark)
      : database(database), root(root), module(module), forward(forward), out(out), out_count(out_count), mark(mark) {
    if (mark) mark->page = nullptr;
  }

  int32_t database;
  uint64_t root;
  TreeSeekKey goal;
  const char* module;
  bool forward;
  uint8_t* out;
  int32_t* out_count;
  TreeIndexMark* mark;
  const uint8_t* pages[kGblTreeMaxDepth];  // the blocks from the root down to the current one
  uint64_t blocks[kGblTreeMaxDepth];       // and their numbers
};

bool answer(const Walk& w, const TreeCursor& c) {
  tree_entry_key(c.entry, w.out);
  *w.out_count = c.entry.count();
  return true;
}

// The entry before s, which stands on an entry after the block's first.
void step_back(const Walk& w, TreeSeek& s) {
  const size_t target = s.offset;
  TreeSeek before;
  tree_seek_first(before, s.page, w.goal);
  for (TreeSeek next = before; tree_seek_next(next, w.goal) && next.offset < target;) before = next;
  s = before;
}

// Forward: the first entry after the goal. Backward: the entries before the goal come
// first; the last of them. With `settled`, an answer counts only when an entry lies on
// each side of the goal, so that no other block of the tree can hold a nearer one.
bool walk_data(const Walk& w, const uint8_t* page, bool settled) {
  TreeIndexPlace at;
  if (tree_index_locate(page, w.goal, !w.forward, at)) {
    // Backward: the entry before the first one the goal does not order after, which
    // is the last entry when there is none.
    if (settled && (at.position == 0 || at.position == at.count)) return false;
    if (w.forward ? at.position == at.count : at.position == 0) return false;
    const size_t entry = w.forward ? at.position : at.position - 1;
    *w.out_count = tree_index_key(page, entry, w.out);
    if (w.mark) tree_index_mark(page, entry, *w.mark);
    return true;
  }
  // Without mutex_cache only the page's copy may be read.
  if (tree_read_unlocked()) return false;
  TreeSeek s;
  const bool beyond = tree_seek_scan(s, page, w.goal, !w.forward);
  const bool inside = beyond && s.offset != kTreeHeaderSize;
  if (settled && !inside) return false;
  if (w.forward) {
    if (!beyond) return false;
  } else if (beyond) {
    if (!inside) return false;
    step_back(w, s);
  } else if (s.size == 0) {
    return false;
  }
  TreeCursor c;
  tree_seek_cursor(s, c);
  return answer(w, c);
}

// The child of entry `index` of a pointer block; the rightmost child past the last entry.
uint64_t child_at(const uint8_t* page, int index) {
  TreeCursor c;
  bool more = tree_cursor_first(c, page);
  for (int i = 0; more && i < index; ++i) more = tree_cursor_next(c);
  return more ? c.entry.child : tree_rightmost_child(page);
}

bool walk_block(Walk& w, uint64_t block, int depth);

// Entry i's child holds the keys from entry i-1's key up to entry i's. The first child
// that can hold an answer is the one below the first separator on the far side of the
// goal (forward: after it; backward: not before it); when it holds none, the answer is
// the first node of the children after it (forward) or the last node of the children
// before it (backward).
bool walk_pointer(Walk& w, const uint8_t* page, int depth) {
  TreeSeek s;
  if (w.forward) {
    bool more = tree_seek_to(s, page, w.goal, false);
    if (!more) return walk_block(w, tree_rightmost_child(page), depth + 1);
    TreeCursor c;
    tree_seek_cursor(s, c);
    for (;; more = tree_cursor_next(c)) {
      if (walk_block(w, more ? c.entry.child : tree_rightmost_child(page), depth + 1)) return true;
      if (!more) return false;
    }
  }
  int index = 0;
  for (bool more = tree_seek_first(s, page, w.goal); more && s.cmp > 0; more = tree_seek_next(s, w.goal)) ++index;
  for (; index >= 0; --index)
    if (walk_block(w, child_at(page, index), depth + 1)) return true;
  return false;
}

bool walk_block(Walk& w, uint64_t block, int depth) {
  if (depth >= kGblTreeMaxDepth) rt_raise_kind(ek_database, w.module, __LINE__);
  BlockRef ref{w.database, block, nullptr};
  BlockRefGuard guard(ref);
  db_buf_ref_fetch(ref);
  const uint16_t type = db_block_type(ref.page);
  if (type != blk_pointer && type != blk_data) rt_raise_kind(ek_database, w.module, __LINE__);
  w.pages[depth] = ref.page;
  w.blocks[depth] = block;
  bool found = false;
  if (type == blk_pointer) {
    found = walk_pointer(w, ref.page, depth);
  } else {
    found = walk_data(w, ref.page, false);
    if (found) tree_hint_note(w.database, w.root, w.pages, w.blocks, depth + 1);
  }
  guard.release(release_unchanged);
  return found;
}

// The data block of the path remembered for the tree settles the walk, or the walk
// goes down from the root. That block is read without a pin: not under a tree's stripe,
// where sections of other stripes fetch and may take its page for another block.
bool walk(Walk& w, uint64_t root, const TreeGoal& goal) {
  tree_seek_key_init(w.goal, goal.key, goal.count, goal.null_last);
  if (!db_buf_in_stripe_section())
    if (const uint8_t* leaf = tree_hint_leaf(w.database, root))
      if (walk_data(w, leaf, true)) return true;
  return walk_block(w, root, 0);
}

}  // namespace

bool tree_walk_after(int32_t database, uint64_t block, const TreeGoal& goal, const char* module, uint8_t* out,
                     int32_t* out_count, TreeIndexMark* mark) {
  Walk w(database, block, module, true, out, out_count, mark);
  return walk(w, block, goal);
}

bool tree_walk_before(int32_t database, uint64_t block, const TreeGoal& goal, const char* module, uint8_t* out,
                      int32_t* out_count, TreeIndexMark* mark) {
  Walk w(database, block, module, false, out, out_count, mark);
  return walk(w, block, goal);
}

bool tree_walk_unlocked(int32_t database, uint64_t block, const TreeGoal& goal, bool forward, uint8_t* out,
                        int32_t* out_count, TreeIndexMark* mark) {
  // invariant S5.
  const TreeUnlockedRead unlocked(block);
  Walk w(database, block, "", forward, out, out_count, mark);
  tree_seek_key_init(w.goal, goal.key, goal.count, goal.null_last);
  const uint8_t* leaf = tree_hint_leaf(database, block);
  return leaf && walk_data(w, leaf, true);
}

}  // namespace kovra
