#include "engine/storage/btree/db_gbl_tree_path.h"

#include "engine/core/rt_error.h"
#include "engine/storage/files/db_alloc.h"
#include "engine/storage/files/db_config_local.h"
#include "engine/storage/files/db_struct.h"

namespace kovra {

namespace {

constexpr const char* kModule = "db_gbl_tree";
constexpr uint64_t kDirectoryBlock = 2;
// Pointer blocks with more used bytes are searched in groups of kSkipEntries + 1.
constexpr size_t kSkipAbove = 640;
constexpr int kSkipEntries = 6;

[[noreturn]] void damaged(int line) { rt_raise_kind(ek_database, kModule, line); }

void unpin_pinned(BlockRef* refs, int32_t count) {
  for (int32_t k = 0; k < count; ++k)
    if (refs[k].page) db_buf_unpin(1, &refs[k]);
}

}  // namespace

TreePath::~TreePath() {
  for (int i = 0; i < depth; ++i) unpin_pinned(&levels[i].ref, 1);
}

bool tree_cursor_skip(TreeCursor& c, const uint8_t* key, int count, bool past_equal) {
  for (;;) {
    TreeCursor probe = c;
    int passed = 0;
    while (passed < kSkipEntries && tree_cursor_next(probe)) ++passed;
    if (passed < kSkipEntries) return true;
    const int cmp = tree_compare_entry(key, count, probe.entry);
    if (cmp < 0 || (cmp == 0 && !past_equal)) return true;
    c = probe;
    if (!tree_cursor_next(c)) return false;
  }
}

uint64_t tree_choose_child(const uint8_t* page, const uint8_t* key, int count, size_t* entry) {
  if (db_block_type(page) != blk_pointer) damaged(__LINE__);
  TreeCursor c;
  bool more = tree_cursor_first(c, page);
  if (more && tree_used(page) > kSkipAbove) more = tree_cursor_skip(c, key, count, true);
  for (; more; more = tree_cursor_next(c)) {
    if (tree_compare_entry(key, count, c.entry) < 0) {
      if (c.entry.child == 0) damaged(__LINE__);
      *entry = c.entry.offset;
      return c.entry.child;
    }
  }
  const uint64_t child = tree_rightmost_child(page);
  if (child == 0) damaged(__LINE__);
  *entry = kPathRightmost;
  return child;
}

bool tree_find_data(const uint8_t* page, const uint8_t* key, int count, uint16_t tag, TreeCursor& c) {
  for (bool more = tree_cursor_first(c, page); more; more = tree_cursor_next(c)) {
    if (c.entry.tag != tag) continue;
    const int cmp = tree_compare_entry(key, count, c.entry);
    if (cmp == 0) return true;
    if (cmp < 0) return false;
  }
  return false;
}

const uint8_t* tree_search_data(const uint8_t* page, const uint8_t* key, int count, uint16_t tag) {
  TreeCursor c;
  return tree_find_data(page, key, count, tag, c) ? c.entry.value : nullptr;
}

void tree_descend(int32_t database, uint64_t root, const uint8_t* key, int32_t count, TreePath& path) {
  path.depth = 0;
  try {
    uint64_t block = root;
    for (;;) {
      if (path.depth == kGblTreeMaxDepth) damaged(__LINE__);
      TreeLevel& level = path.levels[path.depth];
      level = TreeLevel{};
      level.ref = BlockRef{database, block, nullptr};
      db_buf_ref_fetch(level.ref);
      ++path.depth;
      const uint16_t type = db_block_type(level.ref.page);
      if (type == blk_data) return;
      if (type != blk_pointer) damaged(__LINE__);
      block = tree_choose_child(level.ref.page, key, count, &level.entry);
    }
  } catch (...) {
    for (int i = 0; i < path.depth; ++i) unpin_pinned(&path.levels[i].ref, 1);
    path.depth = 0;
    throw;
  }
}

void tree_path_release(TreePath& path) {
  for (int i = 0; i < path.depth; ++i) {
    TreeLevel& level = path.levels[i];
    if (level.ref.page) db_buf_release(&level.ref, 1, level.changed ? release_changed : release_unchanged);
  }
}

LongChain::~LongChain() { unpin_pinned(blocks, count); }

void tree_long_chain_pin(int32_t database, uint64_t first, LongChain& chain) {
  chain.count = 0;
  try {
    if (first == 0) damaged(__LINE__);
    for (uint64_t block = first; block != 0;) {
      // A loop in the chain ends here too.
      if (chain.count == kMaxLongPieces) damaged(__LINE__);
      BlockRef& ref = chain.blocks[chain.count];
      ref = BlockRef{database, block, nullptr};
      db_buf_ref_fetch(ref);
      ++chain.count;
      if (db_block_type(ref.page) != blk_long_value) damaged(__LINE__);
      if (tree_field<uint16_t>(ref.page, kLongLengthOffset) > kLongPieceSize) damaged(__LINE__);
      block = tree_field<uint64_t>(ref.page, kLongNextOffset);
    }
  } catch (...) {
    unpin_pinned(chain.blocks, chain.count);
    chain.count = 0;
    throw;
  }
}

TreeFrees::~TreeFrees() { unpin_pinned(maps, map_count); }

void tree_frees_add(TreeFrees& frees, int32_t database, uint64_t block) {
  if (frees.count == kTreeFreeMax) damaged(__LINE__);
  if (frees.database >= 0 && frees.database != database) damaged(__LINE__);
  for (int32_t k = 0; k < frees.count; ++k)
    if (frees.blocks[k] == block) damaged(__LINE__);
  if (block == db_mb_map_of(block) || block == db_gb_map_of(block) || block == kDirectoryBlock) damaged(__LINE__);
  const DatabaseEntry* entry = db_config_entry(database);
  if (!entry || !db_config_block_present(entry, block)) damaged(__LINE__);
  BlockRef* maps = frees.maps + frees.map_count;
  const int32_t pinned = db_alloc_pin_maps(BlockRef{database, block, nullptr}, maps);
  frees.map_count += pinned;
  // maps[1] is the block's MB map.
  if (db_map_entry(maps[1].page, size_t(block % kBlocksPerMb))[0] == blk_free) damaged(__LINE__);
  frees.database = database;
  frees.blocks[frees.count++] = block;
}

void tree_frees_apply(TreeFrees& frees) noexcept {
  for (int32_t k = 0; k < frees.count; ++k) db_free_block(BlockRef{frees.database, frees.blocks[k], nullptr});
  frees.count = 0;
  unpin_pinned(frees.maps, frees.map_count);
  frees.map_count = 0;
}

}  // namespace kovra
