// Deleting one node of a global's B-tree, and taking a run of entries out of one level
// of a pinned path, which the deletion and the KILL of a subtree share. The whole
// consequence is worked out, and every block it touches pinned, before the first byte
// changes: the run leaves its block; an emptied block is freed and its parent drops it;
// a pointer block left with one child is replaced by that child (the root, which never
// moves, takes over the child's content instead); a global whose last node goes loses
// its directory entry and its root.
#include "engine/storage/btree/db_gbl_tree_del.h"

#include <cstring>

#include "engine/core/rt_error.h"
#include "engine/core/rt_key.h"
#include "engine/storage/files/db_alloc.h"
#include "engine/storage/btree/db_gbl_tree.h"
#include "engine/storage/btree/db_gbl_tree_block.h"
#include "engine/storage/btree/db_gds.h"
#include "engine/storage/files/db_struct.h"

namespace kovra {

namespace {

constexpr const char* kModule = "db_gbl_tree_del";

[[noreturn]] void damaged(int line) { rt_raise_kind(ek_database, kModule, line); }

void apply_cut(const TreeCut& cut) {
  uint8_t* page = cut.page;
  const TreeEntry& gone = cut.at.entry;
  if (cut.rightmost) {
    tree_set_used(page, gone.offset + kRightmostChildSize - kTreeHeaderSize);
    return;
  }
  const size_t total = kTreeHeaderSize + tree_used(page);
  if (!cut.rewrite) {
    std::memmove(page + gone.offset, page + cut.end, total - cut.end);
    tree_set_used(page, total - (cut.end - gone.offset) - kTreeHeaderSize);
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

// Points a pointer block's entry (or its rightmost child) at another child.
void set_child(uint8_t* page, size_t entry, uint64_t child) {
  const size_t at = entry == kPathRightmost ? kTreeHeaderSize + tree_used(page) - kRightmostChildSize : entry;
  tree_set_field<uint64_t>(page, at, child);
}

// The entries of a block around a run [first, last], found in one walk. A data block's
// walk ends at the entry after the run: what follows it does not matter to the removal.
struct RunAround {
  int entries = 0;  // of the whole block when `counted`
  bool counted = false;
  bool has_before = false, has_after = false;
  TreeCursor before, first, last, after;  // before: the entry at first - 1; after: at last + 1
  bool base_in_run = false;               // an entry of the run stores its whole key
};

RunAround locate_run(const uint8_t* page, int first, int last) {
  RunAround r;
  TreeCursor c;
  int i = 0;
  bool more = tree_cursor_first(c, page);
  for (; more; more = tree_cursor_next(c), ++i) {
    if (i == first - 1) {
      r.before = c;
      r.has_before = true;
    }
    if (i == first) r.first = c;
    if (i >= first && i <= last && c.entry.shared == 0) r.base_in_run = true;
    if (i == last) r.last = c;
    if (i == last + 1) {
      r.after = c;
      r.has_after = true;
      if (!c.pointer) break;
    }
  }
  r.entries = i;
  r.counted = !more;
  return r;
}

// The index of the entry at `offset` among its block's entries.
int entry_index(const uint8_t* page, size_t offset) {
  TreeCursor c;
  int i = 0;
  for (bool more = tree_cursor_first(c, page); more && c.entry.offset != offset; more = tree_cursor_next(c)) ++i;
  return i;
}

void add_freed(TreeRemoval& plan, uint64_t block) {
  if (plan.freed_count == kGblTreeMaxDepth + 1) damaged(__LINE__);
  plan.freed[plan.freed_count++] = block;
}

}  // namespace

TreeRemoval::~TreeRemoval() {
  if (heir.page) db_buf_unpin(1, &heir);
}

ChildIndex tree_child_index(const TreeLevel& level) {
  ChildIndex at;
  bool found = level.entry == kPathRightmost;
  TreeCursor c;
  for (bool more = tree_cursor_first(c, level.ref.page); more; more = tree_cursor_next(c)) {
    if (c.entry.offset == level.entry) {
      at.index = at.entries;
      found = true;
    }
    ++at.entries;
  }
  if (!found) damaged(__LINE__);
  if (level.entry == kPathRightmost) at.index = at.entries;
  return at;
}

void tree_removal_plan(int32_t database, TreePath& path, int level, int first, int last, TreeRemoval& plan) {
  for (;;) {
    TreeLevel& at = path.levels[level];
    uint8_t* page = at.ref.page;
    const bool pointer = db_block_type(page) == blk_pointer;
    const RunAround r = locate_run(page, first, last);
    if (first < 0 || first > last) damaged(__LINE__);
    // Entries (children) left besides the run; of a data block whose walk ended early
    // only that some are left.
    int left = 1;
    if (r.counted) {
      const int children = pointer ? r.entries + 1 : r.entries;
      if (last >= children) damaged(__LINE__);
      left = children - (last - first + 1);
    }
    if (left >= (pointer ? 2 : 1)) {
      TreeCut& cut = plan.cut;
      cut.page = page;
      plan.cut_level = level;
      if (pointer && last == r.entries) {
        cut.at = r.before;
        cut.rightmost = true;
        return;
      }
      cut.at = r.first;
      cut.end = r.last.entry.offset + r.last.entry.size;
      cut.rewrite = r.base_in_run && r.has_after && r.after.entry.shared > 0;
      if (cut.rewrite) {
        cut.next = r.after;
        cut.whole_bytes = tree_entry_key(r.after.entry, cut.whole);
      }
      return;
    }
    if (left == 1) {
      // A pointer block with one child left: the entry before the run, or the rightmost.
      const uint64_t other = first == 0 ? tree_rightmost_child(page) : r.before.entry.child;
      if (other == 0) damaged(__LINE__);
      if (level == 0) {
        plan.heir = BlockRef{database, other, nullptr};
        db_buf_ref_fetch(plan.heir);
        const uint16_t type = db_block_type(plan.heir.page);
        if (type != blk_pointer && type != blk_data) damaged(__LINE__);
        plan.heir_is_data = type == blk_data;
        add_freed(plan, other);
      } else {
        plan.bypass_level = level;
        plan.other = other;
        add_freed(plan, at.ref.block);
      }
      return;
    }
    // Emptied: it goes, and its parent drops it.
    add_freed(plan, at.ref.block);
    if (level == 0) {
      plan.remove_global = true;
      return;
    }
    --level;
    first = last = tree_child_index(path.levels[level]).index;
  }
}

// invariant T4: applied only once everything is pinned and planned.
void tree_removal_apply(TreePath& path, TreeRemoval& plan) noexcept {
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
    db_buf_release(&plan.heir, 1, release_unchanged);
  }
}

const Value* db_gbl_tree_delete(int32_t database, uint16_t tag, bool want_old, uint64_t root, const uint8_t* key,
                                int32_t count, std::string_view name, bool* removed) {
  if (removed) *removed = false;
  TreePath path;
  tree_descend(database, root, key, count, path);
  TreeCursor found;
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
  const int index = entry_index(path.leaf().ref.page, found.entry.offset);
  TreeRemoval plan;
  tree_removal_plan(database, path, path.depth - 1, index, index, plan);
  for (int32_t k = 0; k < plan.freed_count; ++k) tree_frees_add(frees, database, plan.freed[k]);

  // The first change: at most one of these runs, and a failure of either changes nothing.
  if (plan.remove_global) db_gds_remove_global(name, database);
  if (plan.heir_is_data) db_alloc_set_data_type(path.levels[0].ref);

  // From here on nothing raises, waits or reads.
  tree_removal_apply(path, plan);
  tree_frees_apply(frees);
  tree_path_release(path);
  if (removed) *removed = plan.remove_global;
  return old;
}

}  // namespace kovra
