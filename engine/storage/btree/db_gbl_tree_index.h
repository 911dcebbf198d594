// This process's copies of recently searched tree blocks with the offsets of their
// entries, so that a block is searched by bisection instead of entry by entry. A copy
// stands for a page only while every byte of the page after its CRC word up to the end
// of its used bytes is still the same: each use compares them first (other processes
// change pages between two searches of this one). Nothing is shared or stored.
//
// Pointer blocks get a copy at their first search, data blocks at the second search in
// a row of the same page (a scattered read of many data blocks would only copy them).
// Each thread keeps its own copies.
#pragma once

#include <cstddef>
#include <cstdint>

#include "engine/storage/btree/db_gbl_tree_seek.h"

namespace kovra {

// Moves s to the first entry the key orders before (with `or_equal`, before or equal
// to) through the page's copy, made or checked here; true with `found` set when the
// copy served, false when the page gets no copy now (the caller searches entry by
// entry). Without an entry found, s stands on the last one (none: size 0).
bool tree_index_seek(TreeSeek& s, const uint8_t* page, const TreeSeekKey& k, bool or_equal, bool* found);

// After a data block's entry at `offset` was inserted or replaced (the bytes before it
// unchanged), in a block whose copy served the search that placed it with nothing else
// changing the page since: the copy takes the change, so the next search of the block
// finds it valid. `old_used` is the block's used bytes before.
void tree_index_edited(const uint8_t* page, size_t offset, size_t old_used) noexcept;

// Drops every copy (tests, and memory given back).
void tree_index_clear();

}  // namespace kovra
