// This thread's copies of the blocks it searched (db_gbl_tree_index): the slots, shared
// by db_gbl_tree_index.cpp and the tests that drop them between cases.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>

#include "engine/storage/btree/db_gbl_tree_block.h"
#include "engine/storage/files/db_buf_mgr.h"
#include "engine/storage/files/db_struct.h"

namespace kovra {

// Sets of two slots, for each block type apart: copies of data blocks never push out
// those of the pointer blocks above them. A tree of a few million nodes has a few hundred
// pointer blocks, each read by every access below it: they all keep their copies. The
// pointer sets are four times as many as such a tree's pointer blocks, so that few sets
// get three of them, which would take each other's slots at every visit (and make the
// copy anew each time); slots no copy ever took stay untouched zero pages.
inline constexpr size_t kTreeIndexPointerSets = 1024;
inline constexpr size_t kTreeIndexDataSets = 32;
inline constexpr size_t kTreeIndexWays = 2;
// The smallest entry takes 8 bytes (a data entry of no subscripts and an empty string).
inline constexpr size_t kTreeIndexMaxEntries = kTreeSpace / 8 + 1;

struct TreeIndexEntry {
  uint16_t offset;
  uint16_t base;
};

// An empty slot is all zero bytes (its stamp is read only while `page` names a page), so
// that the slots come from zeroed memory and only those that take a copy are ever
// touched: a process that reads a few globals maps a few pages of them, not all.
struct TreeIndexSlot {
  const uint8_t* page = nullptr;     // the page the copy stands for; null: no copy
  const uint8_t* pending = nullptr;  // a data page searched once without a copy
  size_t used = 0;                   // the page's used bytes when copied
  BufStamp stamp;                    // the page's when its bytes last matched the copy
  size_t count = 0;
  // The entry the last search of the copy stopped on, or the one after the entry the
  // last change put there; `hit` when that search found its key there.
  size_t last = 0;
  bool hit = false;
  // That search ended away from the entry the one before it had stopped on (keys read in
  // no order): the next one halves the whole copy at once.
  bool far = false;
  // Of each entry: its offset and that of the subscripts of its base key, side by side,
  // so that a step of a bisection reads one cache line of them.
  TreeIndexEntry entries[kTreeIndexMaxEntries];
  alignas(8) uint8_t copy[kBlockSize];
};

struct TreeIndexSlotsFree {
  void operator()(TreeIndexSlot* slots) const { std::free(slots); }
};

// Per thread: threads of a test act as processes of their own. Made at the first search,
// zeroed.
extern thread_local std::unique_ptr<TreeIndexSlot[], TreeIndexSlotsFree> tree_index_slots;
extern thread_local std::unique_ptr<uint8_t[]> tree_index_older;  // per set: the way to take next
// The slot tree_index_locate placed a key in last.
extern thread_local TreeIndexSlot* tree_index_located;

}  // namespace kovra
