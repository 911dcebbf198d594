// Deleting one node of a global's B-tree. The whole consequence is worked out, and every
// block it touches pinned, before the first byte changes: the entry leaves its data
// block; an emptied block is freed and its parent drops it; a pointer block left with
// one child is replaced by that child (the root, which never moves, takes over the
// child's content instead); a global whose last node goes loses its directory entry
// and its root.
#include <cstring>

#include "engine/core/rt_error.h"
#include "engine/core/rt_key.h"
#include "engine/storage/files/db_alloc.h"
#include "engine/storage/btree/db_gbl_tree.h"
#include "engine/storage/btree/db_gbl_tree_block.h"
#include "engine/storage/btree/db_gbl_tree_path.h"
#include "engine/storage/btree/db_gds.h"
#include "engine/storage/files/db_struct.h"

namespace kovra {

namespace {

constexpr const char* kModule = "db_gbl_tree_del";

[[noreturn]] void damaged(int line) { rt_raise_kind(ek_database, kModule, line); }

// An entry to take out of a block, located (and every entry it reads decoded) before the
// first change, so that taking it out cannot fail.
struct Cut {
  uint8_t* page = nullptr;
  TreeCursor at;           // the entry
  bool rightmost = false;  // pointer block: `at` is the last entry, whose child becomes the rightmost
  // A base entry's compressed successor is rewritten with its whole key.
  bool rewrite = false;
  TreeCursor next;
  uint8_t whole[kMaxKeyBytes];
  size_t whole_bytes = 0;
};

// Completes a cut whose `at` is set: finds the entry after it and, when that entry
// takes its leading subscripts from the one going, its whole key.
void plan_rewrite(Cut& cut) {
  cut.next = cut.at;
  cut.rewrite = cut.at.entry.shared == 0 && tree_cursor_next(cut.next) && cut.next.entry.shared > 0;
  if (cut.rewrite) cut.whole_bytes = tree_entry_key(cut.next.entry, cut.whole);
}

void apply_cut(const Cut& cut) {
  uint8_t* page = cut.page;
  const TreeEntry& gone = cut.at.entry;
  if (cut.rightmost) {
    tree_set_used(page, gone.offset + kRightmostChildSize - kTreeHeaderSize);
    return;
  }
  const size_t total = kTreeHeaderSize + tree_used(page);
  if (!cut.rewrite) {
    const size_t after = gone.offset + gone.size;
    std::memmove(page + gone.offset, page + after, total - after);
    tree_set_used(page, total - gone.size - kTreeHeaderSize);
    return;
  }
  // The successor's header, its whole key, then what followed its stored subscripts
  // (its value, the later entries, a pointer block's rightmost child).
  const TreeEntry& n = cut.next.entry;
  const size_t header = cut.at.pointer ? kPointerEntryHeader : kDataEntryHeader;
  const size_t rest = size_t(n.subscripts - page) + n.key_bytes;
  uint8_t tail[kBlockSize];
  std::memcpy(tail, page + n.offset, header);
  std::memcpy(tail + header, cut.whole, cut.whole_bytes);
  std::memcpy(tail + header + cut.whole_bytes, page + rest, total - rest);
  const size_t length = header + cut.whole_bytes + (total - rest);
  if (cut.at.pointer) {
    tree_set_field<uint16_t>(tail, 8, uint16_t(cut.whole_bytes));
    tail[10] = 0;
    tail[11] = uint8_t(n.count());
  } else {
    tree_set_field<uint16_t>(tail, 0, uint16_t(tree_field<uint16_t>(tail, 0) + cut.whole_bytes - n.key_bytes));
    tail[4] = 0;
    tail[5] = uint8_t(n.count());
  }
  std::memcpy(page + gone.offset, tail, length);
  tree_set_used(page, gone.offset + length - kTreeHeaderSize);
}

// The child a pointer block's level of the path took, located for its removal.
struct ChildPlace {
  int children = 0;
  uint64_t other = 0;  // with two children: the one that stays
};

ChildPlace locate_child(const TreeLevel& level, Cut& cut) {
  ChildPlace place;
  uint8_t* page = level.ref.page;
  cut.page = page;
  TreeCursor c;
  TreeCursor last;
  bool found = false;
  for (bool more = tree_cursor_first(c, page); more; more = tree_cursor_next(c)) {
    ++place.children;
    if (c.entry.offset == level.entry) {
      cut.at = c;
      found = true;
    }
    last = c;
  }
  ++place.children;  // the rightmost
  if (level.entry == kPathRightmost) {
    cut.at = last;
    cut.rightmost = true;
    place.other = last.entry.child;
  } else {
    if (!found) damaged(__LINE__);
    plan_rewrite(cut);
    place.other = tree_rightmost_child(page);
  }
  return place;
}

// Points a pointer block's entry (or its rightmost child) at another child.
void set_child(uint8_t* page, size_t entry, uint64_t child) {
  const size_t at = entry == kPathRightmost ? kTreeHeaderSize + tree_used(page) - kRightmostChildSize : entry;
  tree_set_field<uint64_t>(page, at, child);
}

// What deleting the entry does to the tree, worked out before the first change.
struct DeletePlan {
  Cut cut;
  int cut_level = -1;     // the block an entry leaves (the data block or a pointer block)
  int bypass_level = -1;  // a pointer block whose parent takes `other` in its place
  uint64_t other = 0;
  BlockRef heir;          // the root's last child, whose content the root takes over
  bool remove_global = false;
};

// Walks up from an emptied data block: each parent drops the emptied child; the first
// one left with two or more children ends the walk.
void plan_empty_leaf(int32_t database, TreePath& path, DeletePlan& plan, TreeFrees& frees) {
  tree_frees_add(frees, database, path.leaf().ref.block);
  for (int level = path.depth - 2; level >= 0; --level) {
    const TreeLevel& parent = path.levels[level];
    Cut cut;
    const ChildPlace place = locate_child(parent, cut);
    if (place.children > 2) {
      plan.cut = cut;
      plan.cut_level = level;
      return;
    }
    if (place.children == 2) {
      if (level == 0) {
        plan.heir = BlockRef{database, place.other, nullptr};
        db_buf_ref_fetch(plan.heir);
        const uint16_t type = db_block_type(plan.heir.page);
        if (type != blk_pointer && type != blk_data) damaged(__LINE__);
      } else {
        plan.bypass_level = level;
        plan.other = place.other;
      }
      tree_frees_add(frees, database, level == 0 ? place.other : parent.ref.block);
      return;
    }
    // Its only child emptied: it empties too.
    tree_frees_add(frees, database, parent.ref.block);
  }
  plan.remove_global = true;
}

}  // namespace

const Value* db_gbl_tree_delete(int32_t database, uint16_t tag, bool want_old, uint64_t root, const uint8_t* key,
                                int32_t count, std::string_view name, bool* removed) {
  if (removed) *removed = false;
  TreePath path;
  tree_descend(database, root, key, count, path);
  DeletePlan plan;
  TreeCursor& found = plan.cut.at;
  if (!tree_find_data(path.leaf().ref.page, key, count, tag, found)) {
    tree_path_release(path);
    return nullptr;
  }
  const Value* old = want_old ? db_gbl_tree_read_value(database, found.entry.value) : nullptr;

  LongChain chain;
  TreeFrees frees;
  if (tree_is_long_ref(found.entry.value)) {
    tree_long_chain_pin(database, tree_long_first(found.entry.value), chain);
    for (int32_t k = 0; k < chain.count; ++k) tree_frees_add(frees, database, chain.blocks[k].block);
  }
  plan.cut.page = path.leaf().ref.page;
  plan_rewrite(plan.cut);
  TreeCursor after = found;
  const bool empties = found.entry.offset == kTreeHeaderSize && !tree_cursor_next(after);
  BlockRefGuard heir_guard(plan.heir);
  if (empties)
    plan_empty_leaf(database, path, plan, frees);
  else
    plan.cut_level = path.depth - 1;

  // The first change: at most one of these runs, and a failure of either changes nothing.
  if (plan.remove_global) db_gds_remove_global(name, database);
  if (plan.heir.page && db_block_type(plan.heir.page) == blk_data) db_alloc_set_data_type(path.levels[0].ref);

  // From here on nothing raises, waits or reads.
  if (plan.cut_level >= 0) {
    apply_cut(plan.cut);
    path.levels[plan.cut_level].changed = true;
  }
  if (plan.bypass_level >= 0) {
    TreeLevel& parent = path.levels[plan.bypass_level - 1];
    set_child(parent.ref.page, parent.entry, plan.other);
    parent.changed = true;
  }
  if (plan.heir.page) {
    std::memcpy(path.levels[0].ref.page, plan.heir.page, kBlockSize);
    path.levels[0].changed = true;
  }
  tree_frees_apply(frees);
  heir_guard.release(release_unchanged);
  tree_path_release(path);
  if (removed) *removed = plan.remove_global;
  return old;
}

}  // namespace kovra
