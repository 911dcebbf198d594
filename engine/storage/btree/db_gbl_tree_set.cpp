// SET: descend and pin the path, plan every change (the entry, the splits it causes up
// the path, the long value), pin what else changes, allocate every new block, and only
// then change the blocks, bottom up; nothing after the first change can fail.
#include <cstring>
#include <optional>

#include "engine/core/kvr_scope_guard.h"
#include "engine/core/rt_error.h"
#include "engine/core/rt_var.h"
#include "engine/storage/files/db_alloc.h"
#include "engine/storage/files/db_alloc_note.h"
#include "engine/storage/btree/db_gbl_tree.h"
#include "engine/storage/btree/db_gbl_tree_hint.h"
#include "engine/storage/btree/db_gbl_tree_index.h"
#include "engine/storage/btree/db_gbl_tree_long.h"
#include "engine/storage/btree/db_gbl_tree_path.h"
#include "engine/storage/btree/db_gbl_tree_seek.h"
#include "engine/storage/btree/db_gbl_tree_split.h"
#include "engine/storage/shared/db_stat.h"
#include "engine/storage/files/db_struct.h"

namespace kovra {

namespace {

constexpr const char* kModule = "db_gbl_tree";
constexpr int kMaxFresh = kMaxLongPieces + kGblTreeMaxDepth + 1;

[[noreturn]] void damaged(int line) { rt_raise_kind(ek_database, kModule, line); }

void check_key(const uint8_t* key, int32_t count) {
  if (count < 0 || count > kMaxSubscripts || rt_gbl_key_length(count, key) > kMaxKeyBytes) damaged(__LINE__);
}

void check_value(const Value* value) {
  const int kind = rt_var_kind(value);
  if (!rt_var_is_string(value) && kind != vk_int32 && kind != vk_int64 && kind != vk_double) damaged(__LINE__);
}

// The value a SET stores: given, or made from the node's old value once the descent
// found it (`maker` not null).
struct NewValue {
  const Value* value = nullptr;
  const TreeValueMaker* maker = nullptr;
};

// Where the key lies in its data block.
struct Spot {
  size_t offset = 0;              // the equal entry, the entry to insert before, or the end
  bool found = false;
  size_t size = 0;                // found: the entry's size
  const uint8_t* value = nullptr; // found: its stored value
  const uint8_t* base = nullptr;  // not found: the base the new entry shares with
  size_t last = 0;                // after the last entry: that entry (0: the block has none)
  size_t used = 0;                // the block's used bytes
  bool indexed = false;           // found through the block's copy (db_gbl_tree_index)
};

// The entry s stands on, which the key orders before or equals. An entry of a data
// block equal to the key stores the key's subscripts after its shared ones, each of which
// the seek compared whole within the entry: its value lies right after them, and is
// checked against the entry's length as a cursor would, without decoding the entry again.
void take_entry(const TreeSeek& s, const TreeSeekKey& k, Spot& spot) {
  if (s.cmp == 0 && !s.pointer) {
    const size_t length = s.size - kDataEntryHeader;
    const size_t key_bytes = size_t(k.at[k.count] - k.at[s.shared]);
    // Every stored value takes at least its two-byte header.
    if (key_bytes + 2 > length) damaged(__LINE__);
    const uint8_t* value = s.page + s.offset + kDataEntryHeader + key_bytes;
    if (key_bytes + tree_stored_value_size(value) != length) damaged(__LINE__);
    spot.offset = s.offset;
    spot.found = true;
    spot.size = s.size;
    spot.value = value;
    spot.base = s.shared > 0 ? s.base : nullptr;
    return;
  }
  TreeCursor c;
  tree_seek_cursor(s, c);
  spot.offset = c.entry.offset;
  spot.found = s.cmp == 0;
  spot.size = c.entry.size;
  spot.value = c.entry.value;
  spot.base = c.entry.shared > 0 ? c.entry.base : nullptr;
}

// `copy`: the search may make the block's copy (db_gbl_tree_index); else only a copy
// that is current serves it.
Spot locate(const uint8_t* page, const uint8_t* key, int count, bool copy = true) {
  Spot spot;
  TreeSeekKey k;
  tree_seek_key_init(k, key, count, false);
  TreeSeek s;
  const bool before =
      copy || tree_index_holds(page) ? tree_seek_to(s, page, k, true) : tree_seek_scan(s, page, k, true);
  spot.used = tree_used(page);
  spot.indexed = s.indexed;
  if (!before) {
    spot.offset = kTreeHeaderSize + spot.used;
    spot.base = s.base;
    if (s.size != 0) spot.last = s.offset;
    return spot;
  }
  take_entry(s, k, spot);
  return spot;
}

// Where the remembered data block placed a key it was too full to take, as offsets in
// the block: the descent from the root that follows, in the same section (held alone, so
// that nothing changed the tree meanwhile), ends at that block again and takes the spot
// from here instead of searching the full block once more.
struct FullSpot {
  int32_t database = -1;
  uint64_t block = 0;
  Spot spot;              // its pointers into the page left null
  size_t value_at = 0;    // found: the stored value's offset
  size_t base_at = 0;     // the base's subscripts' offset (0: none)
};

FullSpot full_spot_of(int32_t database, const TreeLevel& leaf, const Spot& spot) {
  const uint8_t* page = leaf.ref.page;
  FullSpot kept{database, leaf.ref.block, spot, spot.value ? size_t(spot.value - page) : 0,
                spot.base ? size_t(spot.base - page) : 0};
  kept.spot.value = nullptr;
  kept.spot.base = nullptr;
  return kept;
}

// The kept spot in the block the descent pinned; false when the descent ended elsewhere.
bool full_spot_in(const FullSpot& kept, int32_t database, const TreeLevel& leaf, Spot& spot) {
  if (kept.database != database || kept.block != leaf.ref.block) return false;
  const uint8_t* page = leaf.ref.page;
  spot = kept.spot;
  if (kept.value_at != 0) spot.value = page + kept.value_at;
  if (kept.base_at != 0) spot.base = page + kept.base_at;
  // The block splits: its copy is left behind.
  spot.indexed = false;
  return true;
}

// The entry this thread's last SET put into a data block: a key set right after it
// amid older entries (keys arriving in order) splits the block right after the new
// entry. Only the split's choice depends on it.
struct LastSet {
  int32_t database = -1;
  uint64_t block = 0;
  size_t entry = 0;  // 0: that SET split the block
};
thread_local LastSet g_last_set;

// New blocks of one SET: allocated and fetched before the first change, freed again when
// the SET fails before it.
struct FreshBlocks {
  int32_t count = 0;
  TreeRoom<BlockRef, kMaxFresh> refs;  // the first `count`, made by allocate
  bool kept = false;                   // the SET is done: the blocks stay

  FreshBlocks() = default;
  FreshBlocks(const FreshBlocks&) = delete;
  FreshBlocks& operator=(const FreshBlocks&) = delete;
  ~FreshBlocks() {
    if (kept) return;
    for (int32_t k = 0; k < count; ++k) {
      if (refs[k].page) db_buf_unpin(1, &refs[k]);
      if (refs[k].block == 0) continue;
      try {
        db_free_block(refs[k]);
      } catch (const std::exception&) {
        // The error that ended the SET is the one reported.
      }
    }
  }
};

// One level's change, from the data block (levels[0]) up.
struct LevelChange {
  BlockEdit edit;
  bool split = false;
  SplitPlan plan;
  int right = -1;  // split: the new right block in FreshBlocks
};

struct SetOp {
  int32_t database = 0;
  std::string_view name;
  TreePath path;
  LongWrite long_write;
  TreeFrees frees;
  uint8_t long_ref[kLongValueRefSize] = {};
  TreeRoom<LevelChange, kGblTreeMaxDepth> levels;  // 0 .. top, made by plan_levels
  int top = 0;                 // the highest level changed
  bool root_split = false;
  int root_left = -1;          // root split: the block the root's left half moves to
  BlockRef root_map;           // root data block split: its MB map, pinned
  FreshBlocks fresh;
  bool by_hint = false;        // the path is the remembered data block alone
  // The remembered data block could not take the entry: the key's spot there, kept by the
  // attempt by the hint for the descent after it (made only then: most SETs need none).
  std::optional<FullSpot>* full = nullptr;
  TreeHintPath* hint = nullptr;  // by_hint: the remembered path
};

TreeLevel& level_of(SetOp& op, int j) { return op.path.levels[op.path.depth - 1 - j]; }
bool is_root(const SetOp& op, int j) { return j == op.path.depth - 1; }

// Plans the data block's change and the splits it carries up the path.
void plan_levels(SetOp& op, const uint8_t* key, int32_t count, uint16_t tag, const Value* value, const Spot& spot) {
  BlockEdit& leaf = op.levels.make(0).edit;
  leaf.page = op.path.leaf().ref.page;
  leaf.replace = spot.found;
  leaf.old_size = spot.size;
  tree_edit_place(leaf, key, count, spot.offset, spot.base);
  leaf.entry.tag = tag;
  leaf.last_entry = spot.last;
  leaf.last_base = spot.base;
  if (op.long_write.value) {
    leaf.entry.value = op.long_ref;
    leaf.entry.value_size = kLongValueRefSize;
  } else {
    leaf.entry.value = rt_var_raw(value);
    leaf.entry.value_size = tree_value_store_size(rt_var_raw(value));
  }
  for (int j = 0;; ++j) {
    LevelChange& change = op.levels[j];
    op.top = j;
    if (tree_edit_fits(change.edit)) return;
    change.split = true;
    // The remembered data block alone cannot take a split: the SET goes down again.
    if (op.by_hint) return;
    if (j == 0 && g_last_set.database == op.database && g_last_set.block == op.path.leaf().ref.block)
      leaf.after_entry = g_last_set.entry;
    tree_plan_split(change.edit, change.plan);
    if (is_root(op, j)) {
      // The new level must stay within reach of a descent.
      if (op.path.depth == kGblTreeMaxDepth) damaged(__LINE__);
      op.root_split = true;
      return;
    }
    const TreeLevel& parent = level_of(op, j + 1);
    BlockEdit& up = op.levels.make(j + 1).edit;
    up.page = parent.ref.page;
    up.pointer = true;
    const size_t offset =
        parent.entry == kPathRightmost ? kTreeHeaderSize + tree_used(up.page) - kRightmostChildSize : parent.entry;
    tree_edit_place(up, change.plan.separator, change.plan.separator_count, offset, parent.base);
    up.entry.child = level_of(op, j).ref.block;
  }
}

// Pins the root's MB map when a root data block becomes a pointer block.
void pin_root_map(SetOp& op) {
  if (!op.root_split || op.path.depth != 1) return;
  const BlockRef& root = op.path.levels[0].ref;
  op.root_map = BlockRef{op.database, db_mb_map_of(root.block), nullptr};
  db_buf_ref_fetch(op.root_map);
  if (db_map_entry(op.root_map.page, size_t(root.block % kBlocksPerMb))[0] != blk_data) damaged(__LINE__);
}

// Allocates and fetches every new block: the long value's first, then the data and
// pointer blocks of the splits.
void allocate(SetOp& op) {
  FreshBlocks& fresh = op.fresh;
  int32_t n = op.long_write.fresh;
  const int32_t data_first = n;
  if (op.levels[0].split) op.levels[0].right = n++;
  if (op.root_split && op.path.depth == 1) op.root_left = n++;
  const int32_t pointer_first = n;
  for (int j = 1; j <= op.top; ++j)
    if (op.levels[j].split) op.levels[j].right = n++;
  if (op.root_split && op.path.depth > 1) op.root_left = n++;
  // Most SETs add an entry to their data block and allocate nothing.
  if (n == 0) return;
  for (int32_t k = 0; k < n; ++k) fresh.refs.make(k) = BlockRef{op.database, 0, nullptr};
  fresh.count = n;
  db_alloc_blocks(data_first, fresh.refs, blk_long_value);
  db_alloc_blocks(pointer_first - data_first, fresh.refs + data_first, blk_data);
  db_alloc_blocks(n - pointer_first, fresh.refs + pointer_first, blk_pointer);
  for (int32_t k = 0; k < n; ++k) db_buf_ref_fetch_new(fresh.refs[k]);
}

void apply_level(SetOp& op, int j) noexcept {
  LevelChange& change = op.levels[j];
  TreeLevel& level = level_of(op, j);
  level.changed = true;
  if (j > 0) change.edit.right_child = op.fresh.refs[op.levels[j - 1].right].block;
  if (!change.split) {
    tree_edit_apply(change.edit);
    return;
  }
  stat_add(stat_block_splits);
  const uint16_t type = change.edit.pointer ? blk_pointer : blk_data;
  BlockRef& right = op.fresh.refs[change.right];
  tree_init(right.page, type, op.name);
  if (!is_root(op, j)) {
    tree_split_apply(change.edit, change.plan, level.ref.page, right.page);
    return;
  }
  // The root keeps its number: its halves move to two new blocks under it.
  BlockRef& left = op.fresh.refs[op.root_left];
  tree_init(left.page, type, op.name);
  tree_split_apply(change.edit, change.plan, left.page, right.page);
  tree_root_rewrite(level.ref.page, op.name, change.plan, left.block, right.block);
  if (type == blk_data) db_alloc_set_pointer_type(level.ref);
}

// invariant T4: nothing here raises; all was pinned and allocated before.
void apply(SetOp& op) noexcept {
  // A SET that allocated nothing has no record to mark.
  // invariants A2, T4: marked changing before the first change; all pinned and allocated before it.
  if (op.fresh.count > 0) db_alloc_note_changing();
  if (op.long_write.value) {
    const uint64_t first = tree_long_write(op.long_write, op.fresh.refs);
    tree_set_field<uint16_t>(op.long_ref, 0, kLongValueMark);
    tree_set_field<uint64_t>(op.long_ref, 2, first);
  }
  for (int j = 0; j <= op.top; ++j) apply_level(op, j);
  if (op.frees.count > 0) tree_frees_apply(op.frees);
  for (int32_t k = 0; k < op.fresh.count; ++k)
    if (op.fresh.refs[k].page) db_buf_release(&op.fresh.refs[k], 1, release_changed);
  op.fresh.kept = true;
  // invariant A2: emptied once complete.
  if (op.fresh.count > 0) db_alloc_note_clear();
  tree_path_release(op.path);
  if (op.root_map.page) db_buf_unpin(1, &op.root_map);
}

// The stored size of a new value that replaces the node's old one in place: an inline
// value of the old one's stored size, so that no entry moves and the block's layout (its
// entries' offsets, the copy's records of them) stands; 0 when it cannot.
size_t in_place_size(const Spot& spot, bool long_value, const Value* value) {
  if (!spot.found || long_value || tree_is_long_ref(spot.value)) return 0;
  const size_t size = tree_value_store_size(rt_var_raw(value));
  return size == tree_value_store_size(spot.value) ? size : 0;
}

// Writes the new value over the old one's bytes and gives the path back, the data block
// changed (counted before the section's lock or the block's latch goes).
// invariants T4, T5: the path pinned and nothing allocated before this first change, the
// one data block changed.
void rewrite_value(SetOp& op, const Spot& spot, const Value* value, size_t size) noexcept {
  TreeLevel& leaf = op.path.leaf();
  std::memcpy(leaf.ref.page + (spot.value - leaf.ref.page), rt_var_raw(value), size);
  leaf.changed = true;
  op.levels.make(0);
  tree_path_release(op.path);
}

// A key at or right after the entry this thread's last SET put into the remembered data
// block (the same node again, or keys arriving in order, at the block's end or between
// two of its entries): the spot there, found from that entry without a search of the
// block. False when that entry is not known or the key does not go there.
bool next_to_recent(const TreeHintLeaf& leaf, const uint8_t* key, int32_t count, Spot& spot) {
  if (leaf.recent == 0) return false;
  // The block is as this thread's last change left it (its stamp held): the entries
  // are measured against the key without a full decode.
  TreeSeekKey k;
  tree_seek_key_init(k, key, count, false);
  // An entry that stores its whole key is measured against itself alone.
  const bool shares = leaf.recent_base != 0 && leaf.page[leaf.recent + 4] > 0;
  TreeSeek s;
  tree_seek_place(s, leaf.page, k, leaf.recent, shares ? leaf.page + leaf.recent_base : nullptr);
  if (s.cmp < 0) return false;
  const size_t recent = s.offset;
  spot.used = tree_used(leaf.page);
  // The block's copy, when it is current, takes the change as after a search through it.
  spot.indexed = tree_index_holds(leaf.page);
  if (s.cmp == 0) {
    take_entry(s, k, spot);
    return true;
  }
  if (!tree_seek_next(s, k)) {
    spot.offset = s.end;
    spot.base = s.base;
    spot.last = recent;
    return true;
  }
  if (s.cmp >= 0) return false;
  spot.offset = s.offset;
  spot.base = s.shared > 0 ? s.base : nullptr;
  return true;
}

// Whether a key after the last entry of the remembered path's data block still goes
// there: the lowest pointer block of the path that did not take its last child chooses
// the entry it took for the key too (db_gbl_tree_hint.h). That block is pinned while it is
// read, as the data block is; its stamp held with the path's. What the look finds is kept
// with the path, so that the next keys before that entry's key are told without a pin
// (the pin's shared word is every writer's below that block) and with one comparison:
// the caller goes on only with a key that orders after an entry of the data block, or
// one before the tree's first, which lies at or after every entry leading to the block.
bool below_bound(const SetOp& op, TreeHintPath& hint, const TreeHintLeaf& leaf, const uint8_t* key, int32_t count) {
  if (!leaf.bound_page) return false;
  if (tree_hint_bound_holds(hint, key, count)) return true;
  BlockRef ref{op.database, leaf.bound_block, const_cast<uint8_t*>(leaf.bound_page)};
  if (!db_buf_pin_held(ref)) return false;
  TreeSeekKey k;
  tree_seek_key_init(k, key, count, false);
  size_t entry = 0;
  {
    const OnError unpin([&] { db_buf_unpin(1, &ref); });
    tree_choose_child(leaf.bound_page, k, &entry);
    if (entry == leaf.bound_entry) {
      // The entry taken is the first whose key is greater than the key's.
      TreeSeek s;
      tree_seek_to(s, leaf.bound_page, k, false);
      TreeCursor c;
      tree_seek_cursor(s, c);
      uint8_t upper[kMaxKeyBytes];
      tree_entry_key(c.entry, upper);
      tree_hint_bound_found(hint, upper, c.entry.count());
    }
  }
  // Released unchanged: the path's stamp of the block stays.
  db_buf_release(&ref, 1, release_unchanged);
  return entry == leaf.bound_entry;
}

// Whether the key may go into the remembered path's data block, told without a search of
// the block (whose copy a thread that writes here and there seldom holds): not when it
// orders before the block's first entry and such keys go elsewhere, nor when the path's
// bound sends it to another child. A bound not known leaves it to the search.
bool may_go_within(const SetOp& op, TreeHintPath& hint, const TreeHintLeaf& leaf, const uint8_t* key,
                   int32_t count) {
  TreeSeekKey k;
  tree_seek_key_init(k, key, count, false);
  TreeSeek s;
  if (!leaf.first && tree_seek_first(s, leaf.page, k) && s.cmp < 0) return false;
  if (leaf.last || !leaf.bound_page || tree_index_holds(leaf.page)) return true;
  return below_bound(op, hint, leaf, key, count);
}

// Pins the data block of the path this thread remembered for the tree as the whole path
// when the key belongs there (db_gbl_tree_hint); false when it does not, or no path is
// remembered.
bool descend_by_hint(SetOp& op, uint64_t root, const uint8_t* key, int32_t count, Spot& spot) {
  // A shared hold latches the block before its stamp is looked at: other sharers change
  // data blocks of the tree under their latches.
  // invariant T6.
  // The path is looked up once: the latch, the stamps and the note after the change
  // take it from here.
  TreeHintPath* hint = tree_hint_held(op.database, root);
  if (!hint) return false;
  if (db_buf_in_shared_section()) db_tree_latch_take(op.database, tree_hint_leaf_block(*hint));
  TreeHintLeaf leaf;
  if (!tree_hint_path_leaf(*hint, leaf)) return false;
  // Pinned before it is read: under a tree's stripe, sections of other stripes fetch
  // meanwhile and could take the page for another block. A page still holding the block
  // holds the bytes the stamps stood for (only clean pages are taken, and no other
  // section changes this tree).
  BlockRef ref{op.database, leaf.block, const_cast<uint8_t*>(leaf.page)};
  if (!db_buf_pin_held(ref)) return false;
  BlockRefGuard pinned(ref);
  if (!next_to_recent(leaf, key, count, spot)) {
    if (!may_go_within(op, *hint, leaf, key, count)) return false;
    spot = locate(leaf.page, key, count);
  }
  const bool before = spot.offset > kTreeHeaderSize || leaf.first;
  const bool after = spot.offset < kTreeHeaderSize + spot.used || leaf.last;
  if (!spot.found && !(before && (after || below_bound(op, *hint, leaf, key, count)))) return false;
  pinned.dismiss();
  TreeLevel& level = op.path.levels.make(0);
  level.ref = ref;
  op.path.depth = 1;
  op.by_hint = true;
  op.hint = hint;
  return true;
}

// Remembers the path a SET went down, or the change of its data block, for the next
// SET or read nearby, with the entry the SET put there.
// `leaf`: the data block's stamp when the SET took it after its release (null: none).
void note_path(const SetOp& op, uint64_t root, const uint8_t* const* pages, const Spot& spot, const BufStamp* leaf) {
  if (op.levels[0].split) return;  // the path's pages changed: the next descent notes it
  const size_t recent = spot.offset;
  const size_t recent_base = spot.base ? size_t(spot.base - pages[op.path.depth - 1]) : 0;
  if (op.by_hint) {
    tree_hint_note_leaf_change(*op.hint, op.database, root, recent, recent_base, leaf);
    return;
  }
  bool first = true;
  bool last = true;
  int bound_level = -1;
  uint64_t blocks[kGblTreeMaxDepth];
  for (int i = 0; i < op.path.depth; ++i) blocks[i] = op.path.levels[i].ref.block;
  for (int i = 0; i + 1 < op.path.depth; ++i) {
    const TreeLevel& level = op.path.levels[i];
    if (level.entry != kPathRightmost) bound_level = i;
    last = last && level.entry == kPathRightmost;
    first = first && (level.entry == kTreeHeaderSize ||
                      (level.entry == kPathRightmost && tree_used(pages[i]) == kRightmostChildSize));
  }
  tree_hint_note(op.database, root, pages, blocks, op.path.depth, first, last, recent, recent_base, bound_level,
                 bound_level >= 0 ? op.path.levels[bound_level].entry : 0);
}

// One attempt of a SET: through the remembered path's data block alone when
// `by_hint`, else down from the root. False when the data block of the remembered path
// cannot take the change alone (the key is not settled there, or the block splits);
// then nothing was changed.
bool set_once(SetOp& op, bool by_hint, uint64_t root, const uint8_t* key, int32_t count, NewValue& next,
              uint16_t tag, bool want_old, const Value** old, bool* split_refused) {
  const BlockRefGuard root_map_guard(op.root_map);
  Spot spot;
  // The pointer blocks of the path whose copies stand for them (a split below puts its
  // separator into the lowest that does not split, whose copy then takes it).
  bool pointer_indexed[kGblTreeMaxDepth] = {};
  {
    // The search before the first change reads alone.
    const TreeReadScope read;
    if (by_hint) {
      if (!descend_by_hint(op, root, key, count, spot)) return false;
    } else {
      tree_descend(op.database, root, key, count, op.path);
      // A block about to split gains nothing from a copy made for its search: the split
      // leaves the copy behind.
      const bool was_full = op.full->has_value();
      if (!was_full || !full_spot_in(**op.full, op.database, op.path.leaf(), spot))
        spot = locate(op.path.leaf().ref.page, key, count, !was_full);
      for (int i = 0; i + 1 < op.path.depth; ++i) pointer_indexed[i] = tree_index_holds(op.path.levels[i].ref.page);
    }
  }
  // A shared hold changes its data block alone: no chain, no split.
  // invariant T5: refused before the first change.
  const bool shared = db_buf_in_shared_section();
  if (shared && spot.found && tree_is_long_ref(spot.value)) throw StripeSharedRefused{};
  if (next.maker) {
    const Value* current = spot.found ? db_gbl_tree_read_value(op.database, spot.value) : nullptr;
    next.value = next.maker->make(current, next.maker->context);
    if (!next.value) {
      tree_path_release(op.path);
      return true;
    }
    check_value(next.value);
  }
  const Value* value = next.value;
  const bool long_value = rt_var_is_string(value) && rt_var_string_length(value) > kMaxInlineString;
  if (shared && long_value) throw StripeSharedRefused{};
  const uint8_t* pages[kGblTreeMaxDepth];
  for (int i = 0; i < op.path.depth; ++i) pages[i] = op.path.levels[i].ref.page;
  const size_t rewrite = in_place_size(spot, long_value, value);
  // The data block's stamp after an in-place rewrite, taken once for its copy and the
  // remembered path.
  BufStamp rewritten;
  if (rewrite > 0) {
    *old = want_old ? db_gbl_tree_read_value(op.database, spot.value) : nullptr;
    rewrite_value(op, spot, value, rewrite);
    const uint8_t* page = pages[op.path.depth - 1];
    if (spot.indexed || op.by_hint) rewritten = db_buf_stamp(page);
    // The leaf's copy takes the new bytes.
    if (spot.indexed) tree_index_rewritten(page, size_t(spot.value - page), rewrite, rewritten);
  } else {
    tree_long_plan(op.database, spot.found ? spot.value : nullptr, value, op.long_write, op.frees);
    plan_levels(op, key, count, tag, value, spot);
    // The remembered data block is the key's (its stamps held) and cannot take the entry:
    // under a shared hold a descent from the root would find it full as well, so the SET
    // is refused at once and made alone.
    if (op.by_hint && op.levels[0].split && !shared) {
      op.full->emplace(full_spot_of(op.database, op.path.leaf(), spot));
      tree_path_release(op.path);
      return false;
    }
    if (shared && op.levels[0].split) {
      if (!split_refused) throw StripeSharedRefused{};
      tree_path_release(op.path);
      *split_refused = true;
      return true;
    }
    *old = want_old && spot.found ? db_gbl_tree_read_value(op.database, spot.value) : nullptr;
    pin_root_map(op);
    allocate(op);
    // The pointer block that takes the separator of the splits below it, when it does
    // not split itself.
    const int taker = op.path.depth - 1 - op.top;
    const BlockEdit& top = op.levels[op.top].edit;
    const size_t taker_used = op.top > 0 && !op.levels[op.top].split ? tree_used(top.page) : 0;
    apply(op);
    // The leaf's copy takes the change: the next SET nearby finds it valid.
    if (spot.indexed && !op.levels[0].split)
      tree_index_edited(pages[op.path.depth - 1], spot.offset, spot.used, spot.found);
    // So does that pointer block's: the next descent through it need not copy it again.
    if (taker_used > 0 && pointer_indexed[taker]) tree_index_edited(pages[taker], top.offset, taker_used, false);
  }
  g_last_set = LastSet{op.database, op.path.leaf().ref.block, op.levels[0].split ? 0 : spot.offset};
  const TreeReadScope read;
  note_path(op, root, pages, spot, rewritten.attachment != 0 ? &rewritten : nullptr);
  return true;
}

}  // namespace

namespace {

void set_node(std::string_view name, const uint8_t* key, int32_t database, uint64_t root, int32_t count,
              NewValue& next, uint16_t tag, bool want_old, const Value** old, bool* split_refused = nullptr) {
  check_key(key, count);
  std::optional<FullSpot> full;
  for (const bool by_hint : {true, false}) {
    SetOp op;
    op.database = database;
    op.name = name;
    op.full = &full;
    if (set_once(op, by_hint, root, key, count, next, tag, want_old, old, split_refused)) return;
  }
}

}  // namespace

const Value* db_gbl_tree_set(std::string_view name, const uint8_t* key, int32_t database, uint64_t root,
                             int32_t count, const Value* value, uint16_t tag, bool want_old, bool* split_refused) {
  check_value(value);
  NewValue next{value, nullptr};
  const Value* old = nullptr;
  set_node(name, key, database, root, count, next, tag, want_old, &old, split_refused);
  return old;
}

const Value* db_gbl_tree_update(std::string_view name, const uint8_t* key, int32_t database, uint64_t root,
                                int32_t count, const TreeValueMaker& maker, uint16_t tag) {
  NewValue next{nullptr, &maker};
  const Value* old = nullptr;
  set_node(name, key, database, root, count, next, tag, false, &old);
  return next.value;
}

}  // namespace kovra
