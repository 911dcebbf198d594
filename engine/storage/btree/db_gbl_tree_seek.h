// The search of one tree block for a key without decoding the entries it passes. Each
// entry is measured against the key through its shared count: the key is compared once
// with each base key (the entries that store their whole key), which gives how many
// leading subscripts they share; an entry that shares more subscripts with its base than
// the key does orders like that base, and any other is compared from its first stored
// subscript on. Entries are stepped over by their sizes; only the entry a search stops
// on is decoded and checked in full (tree_seek_cursor).
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "engine/core/rt_var.h"
#include "engine/storage/btree/db_gbl_tree_block.h"

namespace kovra {

// The key searched for, with the start of each of its subscripts. With `null_last` its
// last subscript orders after every subscript at its place (the goal of a backward walk
// from an empty last subscript, or of the walk past a whole level).
struct TreeSeekKey {
  int count = 0;
  bool null_last = false;
  // A goal of $ORDER may have one subscript more than a node; at[count] is the key's end.
  // Only at[0] to at[count] are set (by tree_seek_key_init): the rest is never read.
  const uint8_t* at[kMaxSubscripts + 2];
};
void tree_seek_key_init(TreeSeekKey& k, const uint8_t* key, int count, bool null_last);

// A position among one block's entries and the key's order against its entry. A block
// whose entries do not fit their used bytes, an entry whose stored subscripts run past
// it, or one that shares subscripts its base does not have raises DATABASE (module
// `db_gbl_tree`).
struct TreeSeek {
  const uint8_t* page = nullptr;
  bool pointer = false;
  size_t end = 0;       // offset past the last entry
  size_t offset = 0;    // of the current entry
  size_t size = 0;      // of the current entry, header included
  int shared = 0;       // the current entry's counts
  int stored = 0;
  const uint8_t* base = nullptr;  // the subscripts of the current base key
  int base_count = 0;
  int matched = 0;      // leading subscripts the key shares with the base
  int base_cmp = 0;     // the key against the base: < 0, 0, > 0
  int cmp = 0;          // the key against the current entry
  bool indexed = false; // tree_seek_to found it through the page's copy (db_gbl_tree_index)
};

// The order of the first differing bytes of two words (`Word`: 4 or 8 bytes) as they lie
// in memory.
template <class Word>
inline int tree_word_order(const uint8_t* a, const uint8_t* b, bool* differ) {
  static_assert(sizeof(Word) == 4 || sizeof(Word) == 8);
  Word x;
  Word y;
  std::memcpy(&x, a, sizeof x);
  std::memcpy(&y, b, sizeof y);
  *differ = x != y;
  if constexpr (std::endian::native == std::endian::little) {
    if constexpr (sizeof(Word) == 8) {
      x = __builtin_bswap64(x);
      y = __builtin_bswap64(y);
    } else {
      x = __builtin_bswap32(x);
      y = __builtin_bswap32(y);
    }
  }
  return x < y ? -1 : 1;
}

// Two EncodedSubscripts in their byte order: the content, then the length. Contents of
// 8 to 16 bytes are compared as two words that may overlap, inside both subscripts, and
// of 4 to 7 bytes (an integer of up to five digits) as two such 4-byte words.
inline int tree_subscript_order(const uint8_t* a, const uint8_t* b) {
  const size_t la = a[0];
  const size_t lb = b[0];
  const size_t n = la < lb ? la : lb;
  if (n > 16) {
    if (const int c = std::memcmp(a + 1, b + 1, n)) return c < 0 ? -1 : 1;
  } else if (n >= 8) {
    bool differ = false;
    int c = tree_word_order<uint64_t>(a + 1, b + 1, &differ);
    if (!differ) c = tree_word_order<uint64_t>(a + 1 + n - 8, b + 1 + n - 8, &differ);
    if (differ) return c;
  } else if (n >= 4) {
    bool differ = false;
    int c = tree_word_order<uint32_t>(a + 1, b + 1, &differ);
    if (!differ) c = tree_word_order<uint32_t>(a + 1 + n - 4, b + 1 + n - 4, &differ);
    if (differ) return c;
  } else {
    for (size_t i = 1; i <= n; ++i)
      if (a[i] != b[i]) return a[i] < b[i] ? -1 : 1;
  }
  return (la > lb) - (la < lb);
}

// The first entry; false when the block has none. DATABASE for a block that is neither
// blk_pointer nor blk_data.
bool tree_seek_first(TreeSeek& s, const uint8_t* page, const TreeSeekKey& k);
// The next entry; false past the last (the position and base stay on the last).
bool tree_seek_next(TreeSeek& s, const TreeSeekKey& k);
// Stands on the entry at `offset` of a block whose entries were checked before, with
// its base key's subscripts at `base` (any entry's base, null for none yet).
void tree_seek_place(TreeSeek& s, const uint8_t* page, const TreeSeekKey& k, size_t offset, const uint8_t* base);
// Moves to the first entry the key orders before (with `or_equal`, before or equal to);
// false when there is none: then the seek stands on the last entry, or on none (size 0)
// in an empty block. Goes through the page's copy when db_gbl_tree_index keeps one.
bool tree_seek_to(TreeSeek& s, const uint8_t* page, const TreeSeekKey& k, bool or_equal);
// The same without the page's copy: the entries that store their whole key, found by
// the entries' sizes up to the first of every 16th the key stops on, are halved first,
// then the entries after the last of them the key does not stop on are measured one by
// one.
bool tree_seek_scan(TreeSeek& s, const uint8_t* page, const TreeSeekKey& k, bool or_equal);

// The current entry decoded and checked in full into a cursor standing on it.
void tree_seek_cursor(const TreeSeek& s, TreeCursor& c);

}  // namespace kovra
