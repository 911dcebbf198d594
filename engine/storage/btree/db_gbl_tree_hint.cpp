#include "engine/storage/btree/db_gbl_tree_hint.h"

#include "engine/storage/btree/db_gbl_tree.h"
#include "engine/storage/btree/db_gbl_tree_index.h"
#include "engine/storage/files/db_buf_mgr.h"

namespace kovra {

namespace {

// Paths of this many trees, placed by their root.
constexpr size_t kHintSlots = 8;

struct Hint {
  int32_t database = -1;
  uint64_t root = 0;
  int depth = 0;  // 0: empty
  const uint8_t* leaf = nullptr;
  BufStamp stamps[kGblTreeMaxDepth];
};

thread_local Hint g_hints[kHintSlots];

Hint& slot_for(int32_t database, uint64_t root) {
  return g_hints[(root * 0x9E3779B97F4A7C15ull + uint64_t(database)) >> 61];
}

}  // namespace

void tree_hint_note(int32_t database, uint64_t root, const uint8_t* const* pages, int depth) {
  if (!tree_read_trusts_stamps() || depth <= 0 || depth > kGblTreeMaxDepth) return;
  Hint& h = slot_for(database, root);
  h.depth = 0;
  for (int i = 0; i < depth; ++i) {
    h.stamps[i] = db_buf_stamp(pages[i]);
    if (h.stamps[i].attachment == 0) return;
  }
  h.database = database;
  h.root = root;
  h.leaf = pages[depth - 1];
  h.depth = depth;
}

const uint8_t* tree_hint_leaf(int32_t database, uint64_t root) {
  if (!tree_read_trusts_stamps()) return nullptr;
  const Hint& h = slot_for(database, root);
  if (h.depth == 0 || h.database != database || h.root != root) return nullptr;
  // The stamps were taken together: when the pool changed nowhere since, all hold.
  if (db_buf_stamp_unchanged(h.stamps[0], db_buf_pool_mapped())) return h.leaf;
  for (int i = 0; i < h.depth; ++i)
    if (!db_buf_stamp_holds(h.stamps[i])) return nullptr;
  return h.leaf;
}

void tree_hint_clear() {
  for (Hint& h : g_hints) h = Hint{};
}

}  // namespace kovra
