// This process's copies of recently searched tree blocks with the offsets of their
// entries, so that a block is searched by bisection instead of entry by entry. A copy
// stands for a page only while every byte of the page after its CRC word up to the end
// of its used bytes is still the same (other processes change pages between two
// searches of this one). Inside a read (TreeReadScope) the page's change stamp from the
// pool settles that when it still holds; otherwise each use compares the bytes first.
// Nothing is shared or stored.
//
// Pointer blocks get a copy at their first search, data blocks at the second search in
// a row of the same page (a scattered read of many data blocks would only copy them).
// Each thread keeps its own copies.
#pragma once

#include <cstddef>
#include <cstdint>

#include "engine/storage/btree/db_gbl_tree_seek.h"
#include "engine/storage/files/db_buf_mgr.h"

namespace kovra {

// Where a key falls among a block's entries: `position` is the first entry the key
// orders before (with `or_equal`, before or equal to), `count` when there is none, and
// `cmp` the key's order against that entry (1 when there is none).
struct TreeIndexPlace {
  size_t position = 0;
  size_t count = 0;
  int cmp = 1;
};
// Places the key through the page's copy, made or checked here; false when the page
// gets no copy now (the caller searches entry by entry; in a TreeUnlockedRead, when it
// has no copy that holds). The entries are measured in the copy, which holds the same
// bytes.
bool tree_index_locate(const uint8_t* page, const TreeSeekKey& k, bool or_equal, TreeIndexPlace& place);
// Asks memory for the lines a search of the pointer block in `page` through its copy
// reads first (the page's header and the heads of the slots its copy may be in), so that
// they come along with the pool's descriptor of the page instead of one after another.
void tree_index_prefetch_pointer(const uint8_t* page);
// Entry i (below the place's count) of the page tree_index_locate placed a key in last,
// read from the copy without a cursor (the copy's entries were checked when they were
// recorded): its whole key into `out` (kMaxKeyBytes), giving its subscript count; and
// of a data block, the stored value (checked to fill the entry) with the entry's tag.
int tree_index_key(const uint8_t* page, size_t i, uint8_t* out);
const uint8_t* tree_index_value(const uint8_t* page, size_t i, uint16_t* tag);
// An entry of a data block's copy that a later read may come back to without a search
// (tree_index_return): the page, its copy, the entry and the page's stamp when the
// copy stood for it.
struct TreeIndexMark {
  const uint8_t* page = nullptr;  // null: none
  size_t slot = 0;
  size_t entry = 0;
  BufStamp stamp;
};
// Marks entry i of the page tree_index_locate placed a key in last, when stamps stand
// for page bytes now; else clears the mark.
void tree_index_mark(const uint8_t* page, size_t i, TreeIndexMark& mark);
// Whether the marked copy still stands for its page as it was when marked (the page's
// stamp still holds, renewed here, and the copy was not taken for another page); then
// it counts as the copy placed in last, so that tree_index_key reads its entries, and
// `count` is its number of entries. `stamp_unchanged`: the caller has just seen the
// mark's stamp hold with no count moved, so it is not looked at again.
bool tree_index_return(TreeIndexMark& mark, size_t* count, bool stamp_unchanged = false);
// Moves s to the first entry the key orders before (with `or_equal`, before or equal
// to) through the page's copy, as tree_index_locate; true with `found` set when the
// copy served, false when the page gets no copy now (the caller searches entry by
// entry). Without an entry found, s stands on the last one (none: size 0).
bool tree_index_seek(TreeSeek& s, const uint8_t* page, const TreeSeekKey& k, bool or_equal, bool* found);
// A read of the trees that changes nothing: made right after the read entered its section,
// it lets the pool's change stamps stand for the bytes of pages (db_buf_stamp) when the
// read's section is this thread's outermost, so that no change of its own is under way.
class TreeReadScope {
 public:
  TreeReadScope();
  TreeReadScope(const TreeReadScope&) = delete;
  TreeReadScope& operator=(const TreeReadScope&) = delete;
  ~TreeReadScope();

 private:
  bool outer_;
};
// Whether stamps may stand for page bytes now.
bool tree_read_trusts_stamps();
// A read without a lock, by a thread that holds no storage section (so no change of
// its own is under way): stamps stand for page bytes, checked without the mutex, and
// nothing but this thread's copies is read. A page's copy serves when its stamp holds;
// none is made or compared with the page, and the callers answer from the data block of
// the remembered path (db_gbl_tree_hint) alone, or not at all and enter a section.
class TreeUnlockedRead {
 public:
  // `root`: the tree's, whose change shard the stamps stand on (BufShardScope).
  explicit TreeUnlockedRead(uint64_t root);
  TreeUnlockedRead(const TreeUnlockedRead&) = delete;
  TreeUnlockedRead& operator=(const TreeUnlockedRead&) = delete;
  ~TreeUnlockedRead();

 private:
  bool outer_trust_;
  bool outer_unlocked_;
  BufShardScope shard_;
};
// Whether this thread reads without a lock now.
bool tree_read_unlocked();
// Searches of pages that change or go right after (a KILL's sections): while one lives,
// no page gets a copy and none is served from one, every search goes entry by entry
// (tree_seek_scan), so that no copy is made, compared or kept up to date for a page
// used once.
class TreeNoCopies {
 public:
  TreeNoCopies();
  TreeNoCopies(const TreeNoCopies&) = delete;
  TreeNoCopies& operator=(const TreeNoCopies&) = delete;
  ~TreeNoCopies();

 private:
  bool outer_;
};

// After a tree block's entry at `offset` was inserted or `replaced` (the bytes before
// it and the entries after it unchanged, the latter moved; a pointer block's entry
// after the new one, or its rightmost child, may have a new child) and the page
// released, in a block whose copy stood for the page before the change (a data block's
// served the search that placed it) with nothing else changing the page since: the
// copy takes the change and the page's stamp, so the next search of the block finds it
// valid. `old_used` is the block's used bytes before.
void tree_index_edited(const uint8_t* page, size_t offset, size_t old_used, bool replaced) noexcept;
// The same after `size` bytes at `at` were written over in place (a value replaced by one
// of the same stored size: the block's layout unchanged); `stamp` the page's, taken
// after the release.
void tree_index_rewritten(const uint8_t* page, size_t at, size_t size, const BufStamp& stamp) noexcept;

// Whether the tree block's page has a copy that still stands for it by the page's stamp,
// inside a read: a change of the block that needs no search of it may then keep the copy
// up to date through tree_index_edited.
bool tree_index_holds(const uint8_t* page);

}  // namespace kovra
