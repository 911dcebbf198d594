// The blocks of a global's B-tree as they lie in the data files: the header of pointer
// and data blocks, their entries with keys compressed by leading subscripts, the pieces
// of long values, and a cursor that walks a block's entries with their whole keys.
// These bytes are stored: they never change.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "engine/core/rt_var.h"

namespace kovra {

// ---- header of blk_pointer and blk_data ---------------------------------------------
// 0 CRC, 4 type, 6 uint16 bytes used after the header, 8 name length, 9 name (31 bytes,
// unused zero). Entries start at 40.
inline constexpr size_t kTreeHeaderSize = 40;
inline constexpr size_t kTreeSpace = 8152;        // bytes after the header
inline constexpr size_t kTreeNameLimit = 31;      // bytes of a global's name
inline constexpr size_t kDataEntryHeader = 6;     // L, tag, shared, stored
inline constexpr size_t kPointerEntryHeader = 12; // child, key bytes, shared, stored
inline constexpr size_t kRightmostChildSize = 8;  // ends a pointer block's used bytes

// ---- values in data entries ----------------------------------------------------------
// A string of at most 2048 bytes is stored as its Value; a longer one as a LongValueRef:
// the header 0xFFF9 and the uint64 first block of its chain.
inline constexpr size_t kMaxInlineString = 2048;
inline constexpr uint16_t kLongValueMark = 0xFFF9;
inline constexpr size_t kLongValueRefSize = 10;

// ---- blk_long_value ------------------------------------------------------------------
// 0 CRC, 4 type 6, 6 uint64 previous piece (0: first), 14 uint64 next piece (0: last),
// 22 uint16 piece length, 24 the piece.
inline constexpr size_t kLongPrevOffset = 6;
inline constexpr size_t kLongNextOffset = 14;
inline constexpr size_t kLongLengthOffset = 22;
inline constexpr size_t kLongPieceOffset = 24;
inline constexpr size_t kLongPieceSize = 8168;
inline constexpr int kMaxLongPieces = 5;

// Fields are read and written with memcpy: pages hold them unaligned.
template <typename T>
inline T tree_field(const uint8_t* page, size_t offset) {
  T v;
  std::memcpy(&v, page + offset, sizeof v);
  return v;
}
template <typename T>
inline void tree_set_field(uint8_t* page, size_t offset, T v) {
  std::memcpy(page + offset, &v, sizeof v);
}

inline uint16_t tree_used(const uint8_t* page) { return tree_field<uint16_t>(page, 6); }
inline void tree_set_used(uint8_t* page, size_t used) { tree_set_field<uint16_t>(page, 6, uint16_t(used)); }
inline std::string_view tree_name(const uint8_t* page) {
  const size_t n = page[8] < kTreeNameLimit ? page[8] : kTreeNameLimit;
  return {reinterpret_cast<const char*>(page + 9), n};
}
// A new empty tree block: CRC 0, the type, used 0, the name (cut to 31 bytes).
void tree_init(uint8_t* page, uint16_t type, std::string_view name);

// The pieces a long value of `length` bytes takes: ceil(length / 8168).
inline int tree_long_pieces(size_t length) { return int((length + kLongPieceSize - 1) / kLongPieceSize); }

// DATABASE, raised for the block layout's damage found at `line`.
[[noreturn]] void tree_block_damaged(int line);

// Bytes a stored value takes in its entry: 10 for a LongValueRef, length + 2 for a
// string, the fixed size of a number. DATABASE for any other header. Inline: every
// entry walked is measured.
inline size_t tree_stored_value_size(const uint8_t* value) {
  const uint16_t header = tree_field<uint16_t>(value, 0);
  if (header == kLongValueMark) return kLongValueRefSize;
  if (header <= kMaxInlineString) return size_t(header) + 2;
  switch (int16_t(header)) {
    case vk_int32:
      return 6;
    case vk_int64:
    case vk_double:
      return 10;
    default:
      tree_block_damaged(__LINE__);
  }
}
// Bytes the value will take when stored: strings over 2048 bytes become a LongValueRef.
size_t tree_value_store_size(const uint8_t* value);
inline bool tree_is_long_ref(const uint8_t* value) { return tree_field<uint16_t>(value, 0) == kLongValueMark; }
inline uint64_t tree_long_first(const uint8_t* value) { return tree_field<uint64_t>(value, 2); }

// ---- entries -------------------------------------------------------------------------
// Every entry records how many leading subscripts it shares with its block's base key
// (the key of the nearest entry before it whose shared count is 0) and stores the rest.
// DataEntry: uint16 L (stored subscripts + value), uint16 tag, uint8 shared, uint8
// stored, the subscripts, the value. PointerEntry: uint64 child, uint16 key bytes,
// uint8 shared, uint8 stored, the subscripts.

// One entry as the cursor sees it; pointers lie inside the page.
struct TreeEntry {
  size_t offset = 0;                  // from the start of the page
  size_t size = 0;                    // the whole entry, header included
  int shared = 0;                     // leading subscripts taken from the base key
  int stored = 0;                     // subscripts stored in the entry
  const uint8_t* base = nullptr;      // the base key's subscripts (only its first `shared` count)
  const uint8_t* subscripts = nullptr;
  size_t key_bytes = 0;               // of the stored subscripts
  uint16_t tag = 0;                   // data entries
  const uint8_t* value = nullptr;     // data entries: the stored value
  uint64_t child = 0;                 // pointer entries
  int count() const { return shared + stored; }
};

// Walks the entries of one pointer or data block in order. A block whose entries do not
// fit their used bytes, or whose first entry shares subscripts, raises DATABASE (module
// `db_gbl_tree`).
struct TreeCursor {
  const uint8_t* page = nullptr;
  bool pointer = false;
  size_t end = 0;                     // offset past the last entry
  const uint8_t* base = nullptr;      // the subscripts of the current base key
  TreeEntry entry;
};

// Bytes of `count` subscripts at p; DATABASE when one reaches past `limit`. Inline:
// every entry walked is measured.
inline size_t tree_subscripts_within(const uint8_t* p, int count, const uint8_t* limit) {
  const uint8_t* q = p;
  for (int i = 0; i < count; ++i) {
    if (q >= limit || q + 1 + *q > limit) tree_block_damaged(__LINE__);
    q += 1 + *q;
  }
  return size_t(q - p);
}
// The offset past the last entry of a pointer or data block, its kind in `pointer`.
// DATABASE for another block type or used bytes that do not fit the block.
size_t tree_entries_end(const uint8_t* page, bool& pointer);

// Positions the cursor on the first entry; false when the block has none. DATABASE for a
// block that is neither blk_pointer nor blk_data.
bool tree_cursor_first(TreeCursor& c, const uint8_t* page);
// The next entry; false past the last.
bool tree_cursor_next(TreeCursor& c);
// Positions the cursor on the entry at `offset`, whose base key's subscripts are at
// `base` (null for an entry that stores its whole key). DATABASE when no entry of the
// block can start there or the entry does not decode.
void tree_cursor_at(TreeCursor& c, const uint8_t* page, size_t offset, const uint8_t* base);
// The rightmost child of a pointer block.
inline uint64_t tree_rightmost_child(const uint8_t* page) {
  return tree_field<uint64_t>(page, kTreeHeaderSize + tree_used(page) - kRightmostChildSize);
}

// < 0, 0, > 0 as the key (count subscripts) orders before, equal to or after the entry's
// whole key.
int tree_compare_entry(const uint8_t* key, int count, const TreeEntry& e);
// The entry's whole key (its base's shared subscripts, then its stored ones) into out
// (kMaxKeyBytes); returns its bytes.
size_t tree_entry_key(const TreeEntry& e, uint8_t* out);

}  // namespace kovra
