// What the changing operations of a global's B-tree share: the pinned path from the
// root to the data block of a key, the pinned chain of an existing long value, and the
// blocks an operation frees with their maps pinned beforehand. An operation descends,
// pins everything it will change, allocates its new blocks, and only then changes the
// first byte; from then on it releases and frees through the calls below, which never
// raise. Every holder unpins what it still holds when an error passes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <new>
#include <type_traits>

#include "engine/storage/files/db_buf_mgr.h"
#include "engine/storage/btree/db_gbl_tree.h"
#include "engine/storage/btree/db_gbl_tree_block.h"
#include "engine/storage/btree/db_gbl_tree_seek.h"

namespace kovra {

// A pointer level whose rightmost child was taken.
inline constexpr size_t kPathRightmost = SIZE_MAX;

// Room for up to N values, each made when its holder first uses it (`make`): the holders
// of an operation sit on the stack of every SET and most of their room stays unused, so
// nothing is made up front. Holders read only what they made.
template <class T, int N>
struct TreeRoom {
  static_assert(std::is_trivially_destructible_v<T>);
  union {
    T items[N];
  };
  TreeRoom() {}
  T& make(int i) { return *new (&items[i]) T; }
  operator T*() { return items; }
  operator const T*() const { return items; }
};

struct TreeLevel {
  BlockRef ref;                   // pinned while ref.page is set
  size_t entry = kPathRightmost;  // pointer block: offset of the entry whose child was taken
  const uint8_t* base = nullptr;  // pointer block: tree_base_at(entry's offset) as the search found it
  bool changed = false;           // how tree_path_release gives it back
};

// The blocks from the root (levels[0]) to the data block (levels[depth - 1]).
struct TreePath {
  int depth = 0;
  TreeRoom<TreeLevel, kGblTreeMaxDepth> levels;  // made by tree_descend

  TreePath() = default;
  TreePath(const TreePath&) = delete;
  TreePath& operator=(const TreePath&) = delete;
  ~TreePath();  // unpins the levels still pinned
  TreeLevel& leaf() { return levels[depth - 1]; }
};

// The child of a pointer block under which the key lies: the child of the first entry
// whose key is greater, else the rightmost child. `entry` gets that entry's offset or
// kPathRightmost, and `base` (when given) the base a key inserted there shares subscripts
// with (tree_base_at of that offset, or of the entries' end), from the search's own
// steps. DATABASE for a block that is not blk_pointer or a child 0.
uint64_t tree_choose_child(const uint8_t* page, const TreeSeekKey& key, size_t* entry,
                           const uint8_t** base = nullptr);

// The stored value of the node in a data block, or null. Only entries with the key's
// tag are compared.
const uint8_t* tree_search_data(const uint8_t* page, const uint8_t* key, int count, uint16_t tag);
// The same search leaving the cursor on the node's entry; false when it is not there.
bool tree_find_data(const uint8_t* page, const uint8_t* key, int count, uint16_t tag, TreeCursor& c);

// Fetches and pins the blocks from the root to the data block for the key into the empty
// path. DATABASE for a block that is neither blk_pointer nor blk_data, a child 0, or a
// path deeper than kGblTreeMaxDepth; on any error nothing stays pinned.
void tree_descend(int32_t database, uint64_t root, const uint8_t* key, int32_t count, TreePath& path);

// Releases every pinned level, changed or unchanged as its flag says. Never raises.
void tree_path_release(TreePath& path);

// ---- long-value chains -----------------------------------------------------------------

// An existing long value's blocks, pinned in chain order.
struct LongChain {
  int32_t count = 0;
  TreeRoom<BlockRef, kMaxLongPieces> blocks;  // the first `count`, made by tree_long_chain_pin

  LongChain() = default;
  LongChain(const LongChain&) = delete;
  LongChain& operator=(const LongChain&) = delete;
  ~LongChain();  // unpins the blocks still pinned
};

// Pins the chain from its first block. DATABASE when a block is not blk_long_value, a
// piece is longer than 8168 bytes, or the chain has more than 5 blocks; then nothing
// stays pinned.
void tree_long_chain_pin(int32_t database, uint64_t first, LongChain& chain);

// ---- blocks freed by an operation --------------------------------------------------------

inline constexpr int kTreeFreeMax = kGblTreeMaxDepth + kMaxLongPieces;

// Blocks to free after the first change, with the maps that freeing them changes.
struct TreeFrees {
  int32_t database = -1;
  int32_t count = 0;
  uint64_t blocks[kTreeFreeMax];
  int32_t map_count = 0;
  TreeRoom<BlockRef, 3 * kTreeFreeMax> maps;  // made by tree_frees_add

  TreeFrees() = default;
  TreeFrees(const TreeFrees&) = delete;
  TreeFrees& operator=(const TreeFrees&) = delete;
  ~TreeFrees();  // unpins the maps still pinned
};

// Adds a block to free: pins its maps and checks that its map entry is in use and that
// it is no map and not the directory block, so that the free cannot fail later.
// DATABASE otherwise (also beyond kTreeFreeMax blocks); before the first change only.
void tree_frees_add(TreeFrees& frees, int32_t database, uint64_t block);
// Frees the blocks and lets the maps go. After the first change: never raises.
void tree_frees_apply(TreeFrees& frees) noexcept;

}  // namespace kovra
