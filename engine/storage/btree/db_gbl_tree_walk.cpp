#include "engine/storage/btree/db_gbl_tree_walk.h"

#include "engine/core/rt_error.h"
#include "engine/core/rt_key.h"
#include "engine/storage/files/db_buf_mgr.h"
#include "engine/storage/btree/db_gbl_tree.h"
#include "engine/storage/btree/db_gbl_tree_block.h"
#include "engine/storage/files/db_struct.h"

namespace kovra {

namespace {

struct Walk {
  int32_t database;
  const TreeGoal& goal;
  const char* module;
  bool forward;
  uint8_t* out;
  int32_t* out_count;
};

// < 0, 0, > 0 as the goal orders before, equal to or after the entry's key.
int goal_compare(const TreeGoal& g, const TreeEntry& e) {
  if (g.null_last) return rt_gbl_key_compare_split_null_last(g.key, g.count, e.base, e.shared, e.stored, e.subscripts);
  return tree_compare_entry(g.key, g.count, e);
}

// The entry lies on the side of the goal the walk looks for.
bool wanted(const Walk& w, const TreeEntry& e) {
  const int c = goal_compare(w.goal, e);
  return w.forward ? c < 0 : c > 0;
}

bool answer(const Walk& w, const TreeEntry& e) {
  tree_entry_key(e, w.out);
  *w.out_count = e.count();
  return true;
}

// Forward: the first wanted entry. Backward: wanted entries come first; the last of them.
bool walk_data(const Walk& w, const uint8_t* page) {
  TreeCursor c;
  bool kept = false;
  TreeEntry last;
  for (bool more = tree_cursor_first(c, page); more; more = tree_cursor_next(c)) {
    if (wanted(w, c.entry)) {
      if (w.forward) return answer(w, c.entry);
      kept = true;
      last = c.entry;
    } else if (!w.forward) {
      break;
    }
  }
  return kept && answer(w, last);
}

// The child of entry `index` of a pointer block; the rightmost child past the last entry.
uint64_t child_at(const uint8_t* page, int index) {
  TreeCursor c;
  bool more = tree_cursor_first(c, page);
  for (int i = 0; more && i < index; ++i) more = tree_cursor_next(c);
  return more ? c.entry.child : tree_rightmost_child(page);
}

bool walk_block(const Walk& w, uint64_t block, int depth);

// Entry i's child holds the keys from entry i-1's key up to entry i's. The first child
// that can hold an answer is the one below the first separator on the far side of the
// goal; when it holds none, the answer is the first node of the children after it
// (forward) or the last node of the children before it (backward).
bool walk_pointer(const Walk& w, const uint8_t* page, int depth) {
  TreeCursor c;
  bool more = tree_cursor_first(c, page);
  int index = 0;
  while (more && (w.forward ? !wanted(w, c.entry) : wanted(w, c.entry))) {
    more = tree_cursor_next(c);
    ++index;
  }
  if (w.forward) {
    for (;; more = tree_cursor_next(c)) {
      if (walk_block(w, more ? c.entry.child : tree_rightmost_child(page), depth + 1)) return true;
      if (!more) return false;
    }
  }
  for (; index >= 0; --index)
    if (walk_block(w, child_at(page, index), depth + 1)) return true;
  return false;
}

bool walk_block(const Walk& w, uint64_t block, int depth) {
  if (depth >= kGblTreeMaxDepth) rt_raise_kind(ek_database, w.module, __LINE__);
  BlockRef ref{w.database, block, nullptr};
  BlockRefGuard guard(ref);
  db_buf_ref_fetch(ref);
  const uint16_t type = db_block_type(ref.page);
  if (type != blk_pointer && type != blk_data) rt_raise_kind(ek_database, w.module, __LINE__);
  const bool found = type == blk_data ? walk_data(w, ref.page) : walk_pointer(w, ref.page, depth);
  guard.release(release_unchanged);
  return found;
}

}  // namespace

bool tree_walk_after(int32_t database, uint64_t block, const TreeGoal& goal, const char* module, uint8_t* out,
                     int32_t* out_count) {
  return walk_block(Walk{database, goal, module, true, out, out_count}, block, 0);
}

bool tree_walk_before(int32_t database, uint64_t block, const TreeGoal& goal, const char* module, uint8_t* out,
                      int32_t* out_count) {
  return walk_block(Walk{database, goal, module, false, out, out_count}, block, 0);
}

}  // namespace kovra
