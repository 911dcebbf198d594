/*
 * Stores a SET's long string in chained blocks in two steps that share one LongWrite. The plan may
 * raise errors while it pins and counts; the noexcept write then fills only pages already held, so
 * the caller fetches w.fresh pages in between.
 */
#include "engine/storage/btree/db_gbl_tree_long.h"

#include <algorithm>
#include <cstring>

#include "engine/core/rt_var.h"
#include "engine/storage/files/db_struct.h"

namespace kovra {

void tree_long_plan(int32_t database, const uint8_t* old_stored, const Value* value, LongWrite& w,
                    TreeFrees& frees) {
  if (rt_var_is_string(value) && rt_var_string_length(value) > kMaxInlineString) {
    w.value = value;
    w.pieces = tree_long_pieces(rt_var_string_length(value));
  }
  if (old_stored && tree_is_long_ref(old_stored)) tree_long_chain_pin(database, tree_long_first(old_stored), w.old);
  // Three old blocks and five pieces give keep 3, fresh 2; three old and one piece free blocks 1
  // and 2. A short value has no pieces, so its whole old chain is freed.
  const int keep = std::min(int(w.old.count), w.pieces);
  for (int k = keep; k < w.old.count; ++k) tree_frees_add(frees, database, w.old.blocks[k].block);
  w.fresh = w.pieces - keep;
}

uint64_t tree_long_write(LongWrite& w, BlockRef* fresh) noexcept {
  const int keep = w.pieces - w.fresh;
  BlockRef* chain[kMaxLongPieces] = {};
  for (int i = 0; i < w.pieces; ++i) chain[i] = i < keep ? &w.old.blocks[i] : &fresh[i - keep];
  const char* bytes = rt_var_string_bytes(w.value);
  const size_t length = rt_var_string_length(w.value);
  for (int i = 0; i < w.pieces; ++i) {
    uint8_t* page = chain[i]->page;
    if (i >= keep) {
      // Clears just the header; kept blocks had their type checked when pinned.
      std::memset(page, 0, kLongPieceOffset);
      db_block_set_type(page, blk_long_value);
    }
    const size_t from = size_t(i) * kLongPieceSize;
    const size_t piece = std::min(kLongPieceSize, length - from);
    tree_set_field<uint64_t>(page, kLongPrevOffset, i > 0 ? chain[i - 1]->block : 0);
    tree_set_field<uint64_t>(page, kLongNextOffset, i + 1 < w.pieces ? chain[i + 1]->block : 0);
    tree_set_field<uint16_t>(page, kLongLengthOffset, uint16_t(piece));
    // Bytes after a shorter last piece stay as they were, so readers must go by the length field.
    std::memcpy(page + kLongPieceOffset, bytes + from, piece);
  }
  // Needs at least one piece: with none, chain[0] is null.
  const uint64_t first = chain[0]->block;
  for (int i = 0; i < w.pieces; ++i) db_buf_release(chain[i], 1, release_changed);
  for (int k = keep; k < w.old.count; ++k) db_buf_release(&w.old.blocks[k], 1, release_unchanged);
  return first;
}

}  // namespace kovra
