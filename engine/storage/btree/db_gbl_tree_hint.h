// This thread's memory of the last paths it went down in the globals' trees: for a few
// trees, the pages from the root to a data block with the change stamp of each
// (db_buf_stamp), so that the next GET, $ORDER, $QUERY or SET near the same keys
// searches that data block alone. A path serves only inside a read (TreeReadScope) while
// every stamp on it still holds: then each of its pages is as it was, so the data block
// is still the tree's block for the keys it holds. A path that took the first (or the
// last) child at every level also holds every key before (or after) its data block's
// entries. Nothing is shared or stored.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kovra {

struct BufStamp;

// The data block at the end of a remembered path.
struct TreeHintLeaf {
  const uint8_t* page = nullptr;
  uint64_t block = 0;
  bool first = false;  // every level took its first child: keys before the block's entries go there
  bool last = false;   // every level took its last child: keys after them go there
  // The entry this thread's last SET put into the block (0: not known) and the offset
  // of the subscripts of the base it shares from (0: none).
  size_t recent = 0;
  size_t recent_base = 0;
  // The lowest pointer block of the path that did not take its last child (null: none,
  // or not known) and the entry it took: a key after the data block's last entry still
  // goes there when that block chooses the same entry for it (every level below took its
  // last child, and a subtree's keys lie below the entry that leads to it).
  const uint8_t* bound_page = nullptr;
  uint64_t bound_block = 0;
  size_t bound_entry = 0;
};

// Remembers the path (`pages[0]` the root's page, `pages[depth - 1]` the data block's)
// just gone down the tree of `root` in `database`, inside a read; nothing outside one.
// `blocks` are the blocks the descent found in those pages: a page let go since (a SET
// notes its path after its release) may hold another block now, and then nothing is
// remembered. `first` and `last` as in TreeHintLeaf.
// `recent` and `recent_base` as in TreeHintLeaf: a SET gives the entry it put into the
// data block. `bound_level` (-1: none) and `bound_entry`: the level and the entry of the
// lowest pointer block that did not take its last child, as in TreeHintLeaf.
void tree_hint_note(int32_t database, uint64_t root, const uint8_t* const* pages, const uint64_t* blocks, int depth,
                    bool first = false, bool last = false, size_t recent = 0, size_t recent_base = 0,
                    int bound_level = -1, size_t bound_entry = 0);
// The path remembered for the tree of `root` in `database` inside a read, its stamps not
// checked yet (null: none). A SET looks it up once and hands it to the three calls below.
struct TreeHintPath;
TreeHintPath* tree_hint_held(int32_t database, uint64_t root);
// Takes the stamps of the held path again after a change this thread just made and
// released in its data block alone, inside a read; the path is forgotten when any other
// page on it changed. `recent`, `recent_base` as in tree_hint_note; `leaf` the data
// block's stamp when the caller took it after the release (null: taken here). Nothing
// when the slot holds another tree's path by now.
void tree_hint_note_leaf_change(TreeHintPath& path, int32_t database, uint64_t root, size_t recent = 0,
                                size_t recent_base = 0, const BufStamp* leaf = nullptr);
// The data block of the held path when every stamp on it still holds inside a read;
// false otherwise (the path forgotten when a page on it changed).
bool tree_hint_path_leaf(TreeHintPath& path, TreeHintLeaf& leaf);
// The data block of the held path, unchecked.
uint64_t tree_hint_leaf_block(const TreeHintPath& path);
// Whether the key (`count` subscripts), which orders after an entry of the held path's
// data block or goes before the tree's first, goes to the entry the path's bound took, as
// told by an earlier look at the bound's block alone: it lies before that entry's key
// (such a key lies at or after every entry that leads to the data block, as the block's
// own keys do). False when that is not known (the caller looks at the block). Asked
// while every stamp of the path holds: the block is as the look found it.
bool tree_hint_bound_holds(const TreeHintPath& path, const uint8_t* key, int32_t count);
// Remembers, for the held path, that a look at its bound's block found the entry the path
// took there, whose own key is `upper` (`upper_count` subscripts).
void tree_hint_bound_found(TreeHintPath& path, const uint8_t* upper, int32_t upper_count);
// The data block's page of the path remembered for the tree when every stamp on it still
// holds inside a read (null: none).
const uint8_t* tree_hint_leaf(int32_t database, uint64_t root);

}  // namespace kovra
