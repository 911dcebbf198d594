// This thread's memory of the last paths it went down in the globals' trees: for a few
// trees, the pages from the root to a data block with the change stamp of each
// (db_buf_stamp), so that the next GET, $ORDER or $QUERY near the same keys searches
// that data block alone. A path serves only inside a read (TreeReadScope) while every
// stamp on it still holds: then each of its pages is as it was, so the data block is
// still the tree's block for the keys it holds. Nothing is shared or stored.
#pragma once

#include <cstdint>

namespace kovra {

// Remembers the path (`pages[0]` the root's page, `pages[depth - 1]` the data block's)
// just gone down the tree of `root` in `database`, inside a read; nothing outside one.
void tree_hint_note(int32_t database, uint64_t root, const uint8_t* const* pages, int depth);
// The data block's page of the path remembered for that tree when every stamp on it
// still holds inside a read; null otherwise.
const uint8_t* tree_hint_leaf(int32_t database, uint64_t root);
// Forgets every path (tests).
void tree_hint_clear();

}  // namespace kovra
