#include "engine/storage/btree/db_gbl_tree_hint.h"

#include <cstdlib>
#include <cstring>
#include <new>

#include "engine/core/rt_key.h"
#include "engine/storage/btree/db_gbl_tree.h"
#include "engine/storage/btree/db_gbl_tree_hint_paths.h"
#include "engine/storage/btree/db_gbl_tree_index.h"
#include "engine/storage/files/db_buf_mgr.h"

namespace kovra {

thread_local std::unique_ptr<TreeHintPath[], TreeHintPathsFree> tree_hint_paths;

namespace {

size_t slot_of(int32_t database, uint64_t root) {
  return (root * 0x9E3779B97F4A7C15ull + uint64_t(database)) >> 61;
}

// The slot of the tree's path, the paths made at the first one noted.
TreeHintPath& slot_for(int32_t database, uint64_t root) {
  if (!tree_hint_paths) {
    tree_hint_paths.reset(static_cast<TreeHintPath*>(std::calloc(kTreeHintSlots, sizeof(TreeHintPath))));
    if (!tree_hint_paths) throw std::bad_alloc();
  }
  return tree_hint_paths[slot_of(database, root)];
}

// The tree's path when it is remembered, inside a read.
// invariants S4, H1: a path serves only inside a read that trusts stamps.
// Put in line: every read through a remembered path starts here.
[[gnu::always_inline]] inline TreeHintPath* held(int32_t database, uint64_t root) {
  if (!tree_read_trusts_stamps() || !tree_hint_paths) return nullptr;
  TreeHintPath& h = tree_hint_paths[slot_of(database, root)];
  if (h.depth == 0 || h.database != database || h.root != root) return nullptr;
  return &h;
}

// Takes the stamps of the path's pages as they are now; false (the path forgotten) when
// a page holds no stamp or no longer the block the descent found there.
// invariant H1: a page holding another block than the descent found is not remembered.
bool stamp_path(TreeHintPath& h, int32_t database, const uint64_t* blocks, int depth) {
  h.depth = 0;
  for (int i = 0; i < depth; ++i) {
    h.stamps[i] = db_buf_stamp(h.pages[i]);
    if (h.stamps[i].attachment == 0 || h.stamps[i].database != database || h.stamps[i].block != blocks[i])
      return false;
  }
  h.depth = depth;
  return true;
}

}  // namespace

void tree_hint_note(int32_t database, uint64_t root, const uint8_t* const* pages, const uint64_t* blocks, int depth,
                    bool first, bool last, size_t recent, size_t recent_base, int bound_level,
                    size_t bound_entry) {
  if (!tree_read_trusts_stamps() || depth <= 0 || depth > kGblTreeMaxDepth) return;
  TreeHintPath& h = slot_for(database, root);
  for (int i = 0; i < depth; ++i) h.pages[i] = pages[i];
  if (!stamp_path(h, database, blocks, depth)) return;
  h.database = database;
  h.root = root;
  h.first = first;
  h.last = last;
  h.recent = recent;
  h.recent_base = recent_base;
  h.bound_level = bound_level < depth - 1 ? bound_level : -1;
  h.bound_entry = bound_entry;
  h.bound_known = false;
}

TreeHintPath* tree_hint_held(int32_t database, uint64_t root) { return held(database, root); }

void tree_hint_note_leaf_change(TreeHintPath& path, int32_t database, uint64_t root, size_t recent,
                                size_t recent_base, const BufStamp* leaf_now) {
  // invariants S4, H1: only inside a read, and only the path of this tree.
  if (!tree_read_trusts_stamps() || path.depth == 0 || path.database != database || path.root != root) return;
  TreeHintPath* h = &path;
  const int depth = h->depth;
  // The data block's page must still hold its block; the pages above it must be as they were.
  BufStamp& leaf = h->stamps[depth - 1];
  const BufStamp now = leaf_now ? *leaf_now : db_buf_stamp(h->pages[depth - 1]);
  // invariant H1: a hint never outlives its page.
  if (now.attachment == 0 || now.database != leaf.database || now.block != leaf.block) {
    h->depth = 0;
    return;
  }
  if (depth > 1 && !db_buf_stamps_renew(h->stamps, depth - 1)) {
    h->depth = 0;
    return;
  }
  leaf = now;
  h->recent = recent;
  h->recent_base = recent_base;
}

namespace {

// Whether every stamp of the held path still holds. The stamps were taken together: the
// pointer blocks' hold while the counts the first stands on are unchanged (sharers'
// changes of data blocks leave those alone), the data block's while its page's own count
// is too. Else each is checked and renewed, the first one first, so that the next read
// finds the counts unchanged when nothing changed meanwhile; a path with a changed page
// is forgotten.
// invariant H1: every stamp of the path must hold.
bool stamps_hold(TreeHintPath& h) {
  if (!db_buf_stamps_renew(h.stamps, h.depth)) {
    h.depth = 0;
    return false;
  }
  return true;
}

}  // namespace

bool tree_hint_path_leaf(TreeHintPath& path, TreeHintLeaf& leaf) {
  TreeHintPath* h = &path;
  if (h->depth == 0 || !stamps_hold(*h)) return false;
  leaf.page = h->pages[h->depth - 1];
  leaf.block = h->stamps[h->depth - 1].block;
  leaf.first = h->first;
  leaf.last = h->last;
  leaf.recent = h->recent;
  leaf.recent_base = h->recent_base;
  leaf.bound_page = h->bound_level >= 0 ? h->pages[h->bound_level] : nullptr;
  leaf.bound_block = h->bound_level >= 0 ? h->stamps[h->bound_level].block : 0;
  leaf.bound_entry = h->bound_entry;
  return true;
}

uint64_t tree_hint_leaf_block(const TreeHintPath& path) { return path.stamps[path.depth - 1].block; }

// invariant H1: what the look found stands while the path's stamps hold (the caller
// checked them), and goes with the path (tree_hint_note forgets it).
bool tree_hint_bound_holds(const TreeHintPath& path, const uint8_t* key, int32_t count) {
  // A pointer block sends a key to the first entry whose key is greater.
  return path.bound_known && path.bound_level >= 0 &&
         rt_gbl_key_compare_split(key, count, path.upper, path.upper_count, 0, nullptr) < 0;
}

void tree_hint_bound_found(TreeHintPath& path, const uint8_t* upper, int32_t upper_count) {
  std::memcpy(path.upper, upper, rt_gbl_key_length(upper_count, upper));
  path.upper_count = upper_count;
  path.bound_known = true;
}

const uint8_t* tree_hint_leaf(int32_t database, uint64_t root) {
  TreeHintPath* h = held(database, root);
  return h && stamps_hold(*h) ? h->pages[h->depth - 1] : nullptr;
}

}  // namespace kovra
