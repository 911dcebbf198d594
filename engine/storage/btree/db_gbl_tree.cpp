// Reading a global's tree: GET and the values its entries store.
#include <cstring>

#include "engine/core/kvr_scope_guard.h"
#include "engine/core/rt_error.h"
#include "engine/core/rt_var.h"
#include "engine/storage/btree/db_gbl_tree.h"
#include "engine/storage/btree/db_gbl_tree_hint.h"
#include "engine/storage/btree/db_gbl_tree_index.h"
#include "engine/storage/btree/db_gbl_tree_path.h"
#include "engine/storage/files/db_buf_mgr.h"
#include "engine/storage/files/db_struct.h"

namespace kovra {

namespace {

constexpr const char* kModule = "db_gbl_tree";

[[noreturn]] void damaged(int line) { rt_raise_kind(ek_database, kModule, line); }

// Joins a long value's pieces after the string header at out; returns its length.
size_t read_chain(int32_t database, uint64_t first, unsigned char* out) {
  if (first == 0) damaged(__LINE__);
  size_t total = 0;
  uint64_t block = first;
  for (int pieces = 0; block != 0; ++pieces) {
    if (pieces == kMaxLongPieces) damaged(__LINE__);
    BlockRef ref{database, block, nullptr};
    const BlockRefGuard guard(ref);
    db_buf_ref_fetch(ref);
    if (db_block_type(ref.page) != blk_long_value) damaged(__LINE__);
    const size_t piece = tree_field<uint16_t>(ref.page, kLongLengthOffset);
    if (piece > kLongPieceSize || total + piece > kMaxStringLength) damaged(__LINE__);
    std::memcpy(out + 2 + total, ref.page + kLongPieceOffset, piece);
    total += piece;
    block = tree_field<uint64_t>(ref.page, kLongNextOffset);
    db_buf_release(&ref, 1, release_unchanged);
  }
  return total;
}

}  // namespace

const Value* db_gbl_tree_read_value(int32_t database, const uint8_t* stored) {
  if (!tree_is_long_ref(stored)) {
    const size_t size = tree_stored_value_size(stored);
    unsigned char* out = rt_var_reserve(size);
    rt_var_move_bytes(out, stored, size);
    return rt_var_at(out);
  }
  // The length is known only at the end of the chain: reserve the largest string, keep
  // what was used.
  unsigned char* out = rt_var_reserve(2 + kMaxStringLength);
  {
    const OnError undo([&] { rt_var_stack_restore(out); });
    const size_t length = read_chain(database, tree_long_first(stored), out);
    tree_set_field<uint16_t>(out, 0, uint16_t(length));
    rt_var_stack_restore(out + 2 + length);
  }
  return rt_var_at(out);
}

namespace {

// The node through the data block of the path remembered for the tree: true when that
// block settles it (the key is there, or entries lie on both sides of it), with
// `stored` its stored value or null.
bool find_in_hint(int32_t database, uint64_t root, const uint8_t* key, int32_t count, uint16_t tag,
                  const uint8_t** stored) {
  const uint8_t* leaf = tree_hint_leaf(database, root);
  if (!leaf) return false;
  TreeSeekKey k;
  tree_seek_key_init(k, key, count, false);
  // The entry the key orders before or equals: through the page's copy when it has one.
  TreeIndexPlace at;
  TreeSeek s;
  const bool indexed = tree_index_locate(leaf, k, true, at);
  if (!indexed && tree_read_unlocked()) return false;
  const bool found = indexed ? at.position < at.count : tree_seek_scan(s, leaf, k, true);
  if (!found) return false;
  if ((indexed ? at.cmp : s.cmp) != 0) {
    *stored = nullptr;
    return indexed ? at.position != 0 : s.offset != kTreeHeaderSize;
  }
  uint16_t entry_tag = 0;
  const uint8_t* value = nullptr;
  if (indexed) {
    value = tree_index_value(leaf, at.position, &entry_tag);
  } else {
    TreeCursor c;
    tree_seek_cursor(s, c);
    value = c.entry.value;
    entry_tag = c.entry.tag;
  }
  *stored = entry_tag == tag ? value : nullptr;
  return true;
}

}  // namespace

const Value* db_gbl_tree_find(int32_t database, uint64_t root, const uint8_t* key, int32_t count, uint16_t tag) {
  // The remembered path's data block is read without a pin: under mutex_cache nothing
  // is fetched before the value is copied, and a long value's chain is read from its
  // first block's number alone. Under a tree's stripe, sections of other stripes fetch
  // meanwhile and may take that page for another block: the read goes down the pinned
  // path instead.
  const uint8_t* stored = nullptr;
  if (!db_buf_in_stripe_section() && find_in_hint(database, root, key, count, tag, &stored))
    return stored ? db_gbl_tree_read_value(database, stored) : nullptr;
  TreePath path;
  tree_descend(database, root, key, count, path);
  const uint8_t* pages[kGblTreeMaxDepth];
  uint64_t blocks[kGblTreeMaxDepth];
  for (int i = 0; i < path.depth; ++i) {
    pages[i] = path.levels[i].ref.page;
    blocks[i] = path.levels[i].ref.block;
  }
  tree_hint_note(database, root, pages, blocks, path.depth);
  stored = tree_search_data(path.leaf().ref.page, key, count, tag);
  const Value* value = stored ? db_gbl_tree_read_value(database, stored) : nullptr;
  tree_path_release(path);
  return value;
}

bool db_gbl_tree_find_unlocked(int32_t database, uint64_t root, const uint8_t* key, int32_t count, uint16_t tag,
                               const Value** value) {
  // invariant S5.
  const TreeUnlockedRead unlocked(root);
  const uint8_t* stored = nullptr;
  // A long value's pieces lie in blocks of their own, read under mutex_cache.
  if (!find_in_hint(database, root, key, count, tag, &stored) || (stored && tree_is_long_ref(stored))) return false;
  *value = stored ? db_gbl_tree_read_value(database, stored) : nullptr;
  return true;
}

}  // namespace kovra
