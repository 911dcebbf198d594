// One block's change in a SET, planned before anything is changed and applied after:
// a data entry inserted or replaced, or a separator inserted into a pointer block, with
// the split that makes room when the block cannot hold it. A plan only reads pages; the
// applying calls only write pinned pages and never raise.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "engine/core/rt_key.h"
#include "engine/storage/btree/db_gbl_tree_block.h"

namespace kovra {

// The entry a change puts into a block.
struct NewEntry {
  const uint8_t* key = nullptr;  // its whole key
  int count = 0;
  size_t key_bytes = 0;
  int shared = 0;                // subscripts taken from the base where it goes
  size_t shared_bytes = 0;
  uint16_t tag = 0;              // data entry: tag and stored value
  const uint8_t* value = nullptr;
  size_t value_size = 0;
  uint64_t child = 0;            // pointer entry
};

struct BlockEdit {
  uint8_t* page = nullptr;
  bool pointer = false;
  size_t offset = 0;         // the entry replaced or inserted before; the end of the entries to append
  bool replace = false;      // data block: the entry at offset is replaced
  size_t old_size = 0;       // of the replaced entry
  uint64_t right_child = 0;  // pointer block: the new child of the entry at offset (appending: the rightmost)
  NewEntry entry;
  // Data block, appending: the block's last entry and its base's subscripts as the
  // search left them (last_entry 0: not known), so that a split finds its cut there.
  size_t last_entry = 0;
  const uint8_t* last_base = nullptr;
  // Data block: the entry this thread's last SET put there (0: none). A new entry right
  // after it (keys arriving in order amid older entries) past the middle of the block
  // splits it right after the new entry.
  size_t after_entry = 0;
};

// Where a split cuts the block's entries after the change (both halves keep one or more).
struct SplitPlan {
  int at = 0;  // data: first entry of the right block; pointer: the entry whose key moves up
  size_t cut = 0;  // data append known by its last entry: that entry's offset (then `at` is unused)
  // Data, any other cut: where the old entries the right block takes begin in the block
  // (its entries' end when it takes none), the offset of the first one's base key's
  // subscripts (0: it stores its whole key), and whether the new entry stays left.
  size_t right_from = 0;
  size_t right_base = 0;
  bool new_left = false;
  uint8_t separator[kMaxKeyBytes];
  int separator_count = 0;
  size_t separator_bytes = 0;
};

// Bytes the new entry takes where it goes.
size_t tree_new_entry_size(const BlockEdit& edit);
// The block's used bytes after the change, when no split is needed.
size_t tree_edit_used(const BlockEdit& edit);
inline bool tree_edit_fits(const BlockEdit& edit) { return tree_edit_used(edit) <= kTreeSpace; }

// The base a key inserted at `offset` of the block shares subscripts with: the base of
// the entry there when it shares any (of the last entry when appending), else null (the
// key is stored whole).
const uint8_t* tree_base_at(const uint8_t* page, size_t offset);
// Sets edit.offset and edit.entry's key fields for `key` going in at `offset` with that
// base (null: whole). DATABASE when the entry at offset would no longer decode (it shares
// more with its base than the key does: the key is out of place).
void tree_edit_place(BlockEdit& edit, const uint8_t* key, int count, size_t offset, const uint8_t* base);

// Chooses the split of a block that cannot hold the change: the middle rule (the block's
// middle entry, moved right or kept by the new key's side) or, for a key appended after
// the last entry, the cut before the last old entry, else the nearest cut at which both
// halves fit; the separator is the whole key of the right block's first entry (data)
// or of the entry that moves up (pointer). DATABASE when no cut fits (a damaged block).
// An append to a data block whose last entry the edit names is cut there without a walk
// of the block's entries, and applied by copying the entries before it as they are.
void tree_plan_split(const BlockEdit& edit, SplitPlan& plan);

// Applies a change that fits.
void tree_edit_apply(const BlockEdit& edit) noexcept;
// Applies a change with its split: the left half goes to `left` (the block itself or, for
// a root, a new block), the right half to `right`; both pages carry their headers.
void tree_split_apply(const BlockEdit& edit, const SplitPlan& plan, uint8_t* left, uint8_t* right) noexcept;
// Rewrites a root as a pointer block: one entry {left, separator} and the rightmost child.
void tree_root_rewrite(uint8_t* root, std::string_view name, const SplitPlan& plan, uint64_t left,
                       uint64_t right) noexcept;

}  // namespace kovra
