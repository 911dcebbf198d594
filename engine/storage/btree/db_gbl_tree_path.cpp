#include "engine/storage/btree/db_gbl_tree_path.h"

#include <cstdlib>
#include <memory>
#include <new>

#include "engine/core/kvr_scope_guard.h"
#include "engine/core/rt_error.h"
#include "engine/storage/btree/db_gbl_tree_index.h"
#include "engine/storage/files/db_alloc.h"
#include "engine/storage/files/db_config_local.h"
#include "engine/storage/files/db_struct.h"

namespace kovra {

namespace {

constexpr const char* kModule = "db_gbl_tree";
constexpr uint64_t kDirectoryBlock = 2;

[[noreturn]] void damaged(int line) { rt_raise_kind(ek_database, kModule, line); }

void unpin_pinned(BlockRef* refs, int32_t count) {
  for (int32_t k = 0; k < count; ++k)
    if (refs[k].page) db_buf_unpin(1, &refs[k]);
}

// The pages this thread last found pointer blocks in, by block number. Every access goes
// down through the same few pointer blocks, whose hash chains lie far apart in the pool:
// a descent hands the fetch the page it found the block in last, which the fetch takes
// while it still holds the block and else looks the block up in its chain.
// invariant P1: the page's identity is checked again under the pin.
// The slots are made, zeroed, at the thread's first note (a zero slot hands no page), so
// that a thread that reads no tree does not carry them in its static TLS.
struct PointerPage {
  uint64_t block;
  int32_t database;
  uint8_t* page;
};
struct PointerPagesFree {
  void operator()(PointerPage* pages) const { std::free(pages); }
};
constexpr size_t kPointerPages = 512;
thread_local std::unique_ptr<PointerPage[], PointerPagesFree> t_pointer_pages;

// The page this thread last found the block in, nullptr when it remembers none.
uint8_t* known_page(const PointerPage* pages, int32_t database, uint64_t block) {
  if (!pages) return nullptr;
  const PointerPage& known = pages[block % kPointerPages];
  return known.block == block && known.database == database ? known.page : nullptr;
}

// Remembers the page a pointer block was found in; `pages` is this thread's slots, made
// here at its first note.
void note_pointer_page(PointerPage*& pages, int32_t database, uint64_t block, uint8_t* page) {
  if (!pages) {
    t_pointer_pages.reset(static_cast<PointerPage*>(std::calloc(kPointerPages, sizeof(PointerPage))));
    if (!t_pointer_pages) throw std::bad_alloc();
    pages = t_pointer_pages.get();
  }
  pages[block % kPointerPages] = PointerPage{block, database, page};
}

}  // namespace

TreePath::~TreePath() {
  for (int i = 0; i < depth; ++i) unpin_pinned(&levels[i].ref, 1);
}

uint64_t tree_choose_child(const uint8_t* page, const TreeSeekKey& key, size_t* entry, const uint8_t** base) {
  if (db_block_type(page) != blk_pointer) damaged(__LINE__);
  TreeSeek s;
  if (tree_seek_to(s, page, key, false)) {
    const uint64_t child = tree_field<uint64_t>(page, s.offset);
    if (child == 0) damaged(__LINE__);
    *entry = s.offset;
    // The entry's own base when it shares subscripts; one that stores its whole key
    // takes a key inserted before it whole.
    if (base) *base = s.shared > 0 ? s.base : nullptr;
    return child;
  }
  const uint64_t child = tree_rightmost_child(page);
  if (child == 0) damaged(__LINE__);
  *entry = kPathRightmost;
  // The seek stands on the last entry (none: no base): its base is the one in force
  // at the entries' end.
  if (base) *base = s.size > 0 ? s.base : nullptr;
  return child;
}

bool tree_find_data(const uint8_t* page, const uint8_t* key, int count, uint16_t tag, TreeCursor& c) {
  TreeSeekKey k;
  tree_seek_key_init(k, key, count, false);
  TreeSeek s;
  if (!tree_seek_to(s, page, k, true) || s.cmp != 0) return false;
  tree_seek_cursor(s, c);
  return c.entry.tag == tag;
}

const uint8_t* tree_search_data(const uint8_t* page, const uint8_t* key, int count, uint16_t tag) {
  TreeCursor c;
  return tree_find_data(page, key, count, tag, c) ? c.entry.value : nullptr;
}

void tree_descend(int32_t database, uint64_t root, const uint8_t* key, int32_t count, TreePath& path) {
  path.depth = 0;
  TreeSeekKey k;
  tree_seek_key_init(k, key, count, false);
  // A shared hold pins few pages and reads a data block only once it latched it.
  const bool shared = db_buf_in_shared_section();
  {
    const OnError undo([&] {
      for (int i = 0; i < path.depth; ++i) unpin_pinned(&path.levels[i].ref, 1);
      path.depth = 0;
    });
    uint64_t block = root;
    PointerPage* pages = t_pointer_pages.get();
    for (;;) {
      if (path.depth == kGblTreeMaxDepth) damaged(__LINE__);
      if (shared && path.depth == kSharedSectionPages) throw StripeSharedRefused{};
      TreeLevel& level = path.levels.make(path.depth);
      level.ref = BlockRef{database, block, known_page(pages, database, block)};
      if (level.ref.page) tree_index_prefetch_pointer(level.ref.page);
      db_buf_ref_fetch(level.ref);
      ++path.depth;
      // A block's type changes only under its stripe held alone or mutex_cache.
      const uint16_t type = db_block_type(level.ref.page);
      if (type == blk_pointer) note_pointer_page(pages, database, block, level.ref.page);
      if (type == blk_data) {
        // invariant T6: the data block latched before its bytes are read.
        if (shared) db_tree_latch_take(database, block);
        return;
      }
      if (type != blk_pointer) damaged(__LINE__);
      block = tree_choose_child(level.ref.page, k, &level.entry, &level.base);
    }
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
  {
    const OnError undo([&] {
      unpin_pinned(chain.blocks, chain.count);
      chain.count = 0;
    });
    if (first == 0) damaged(__LINE__);
    for (uint64_t block = first; block != 0;) {
      // A loop in the chain ends here too.
      if (chain.count == kMaxLongPieces) damaged(__LINE__);
      BlockRef& ref = chain.blocks.make(chain.count) = BlockRef{database, block, nullptr};
      db_buf_ref_fetch(ref);
      ++chain.count;
      if (db_block_type(ref.page) != blk_long_value) damaged(__LINE__);
      if (tree_field<uint16_t>(ref.page, kLongLengthOffset) > kLongPieceSize) damaged(__LINE__);
      block = tree_field<uint64_t>(ref.page, kLongNextOffset);
    }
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

// invariant T4: the maps were pinned before the first change.
void tree_frees_apply(TreeFrees& frees) noexcept {
  for (int32_t k = 0; k < frees.count; ++k) db_free_block(BlockRef{frees.database, frees.blocks[k], nullptr});
  frees.count = 0;
  unpin_pinned(frees.maps, frees.map_count);
  frees.map_count = 0;
}

}  // namespace kovra
