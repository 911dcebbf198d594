// Finding, creating and removing a global's directory entry. A change of the chain pins
// every block it will change and allocates every new block first, so that DBLIMIT,
// DBEXTEND, INTERRUPT or a failed read leave the directory as it was.
#include "engine/storage/btree/db_gds.h"

#include <cstring>

#include "engine/core/kvr_scope_guard.h"
#include "engine/core/rt_error.h"
#include "engine/storage/files/db_alloc.h"
#include "engine/storage/files/db_alloc_note.h"
#include "engine/storage/btree/db_gbl_tree_path.h"
#include "engine/storage/btree/db_gds_chain.h"
#include "engine/storage/files/db_struct.h"

namespace kovra {

namespace {

// Walks the chain to the name: true with its entry's index when it is there, else false
// with the index at which it belongs in the block the walk stopped at (the last block
// when it is greater than every name).
bool locate(DirChain& chain, std::string_view name, int& at) {
  for (;;) {
    const uint8_t* page = chain.ref.page;
    const int count = dir_count(page);
    for (at = 0; at < count; ++at) {
      const uint8_t* e = dir_entry(page, at);
      if (dir_entry_root(e) == 0) continue;
      const int order = dir_entry_name(e).compare(name);
      if (order == 0) return true;
      if (order > 0) return false;
    }
    if (!dir_chain_next(chain)) return false;
  }
}

// Allocates the root block and, for a split, the new directory block, and pins their
// zeroed pages. When anything fails the blocks already allocated are freed again and
// nothing stays pinned.
void allocate_fresh(int32_t database, BlockRef* fresh, int count) {
  static constexpr uint8_t kTypes[2] = {blk_data, blk_directory};
  int allocated = 0;
  {
    const OnError undo([&] {
      for (int k = 0; k < count; ++k)
        if (fresh[k].page) db_buf_unpin(1, &fresh[k]);
      for (int k = 0; k < allocated; ++k) {
        try {
          db_free_block(fresh[k]);
        } catch (const Error&) {
          // The first error is the one to report; this one was logged where it was raised.
        }
      }
    });
    for (; allocated < count; ++allocated) {
      fresh[allocated] = BlockRef{database, 0, nullptr};
      db_alloc_block(fresh[allocated], kTypes[allocated]);
    }
    for (int k = 0; k < count; ++k) db_buf_ref_fetch_new(fresh[k]);
  }
}

void write_entry(uint8_t* page, int at, std::string_view name, uint64_t root) {
  const int count = dir_count(page);
  std::memmove(dir_entry(page, at + 1), dir_entry(page, at), kDirEntrySize * size_t(count - at));
  uint8_t* e = dir_entry(page, at);
  std::memset(e, 0, kDirEntrySize);
  tree_set_field<uint16_t>(e, 0, uint16_t(name.size()));
  std::memcpy(e + 2, name.data(), name.size());
  tree_set_field<uint64_t>(e, kDirEntryRootOffset, root);
  dir_set_count(page, count + 1);
}

void erase_entry(uint8_t* page, int at) {
  const int count = dir_count(page);
  std::memmove(dir_entry(page, at), dir_entry(page, at + 1), kDirEntrySize * size_t(count - 1 - at));
  std::memset(dir_entry(page, count - 1), 0, kDirEntrySize);
  dir_set_count(page, count - 1);
}

// The upper half of a full block moves to the fresh block, linked in after it.
void split(BlockRef& full, BlockRef& fresh, BlockRef& next) {
  const int count = dir_count(full.page);
  const int stay = count / 2;
  const size_t moved = kDirEntrySize * size_t(count - stay);
  db_block_set_type(fresh.page, blk_directory);
  std::memcpy(dir_entry(fresh.page, 0), dir_entry(full.page, stay), moved);
  std::memset(dir_entry(full.page, stay), 0, moved);
  dir_set_count(fresh.page, count - stay);
  dir_set_count(full.page, stay);
  tree_set_field<uint64_t>(fresh.page, kDirPrevOffset, full.block);
  tree_set_field<uint64_t>(fresh.page, kDirNextOffset, tree_field<uint64_t>(full.page, kDirNextOffset));
  tree_set_field<uint64_t>(full.page, kDirNextOffset, fresh.block);
  if (next.page) tree_set_field<uint64_t>(next.page, kDirPrevOffset, fresh.block);
}

// A new entry at `at` of the pinned block with a new empty root; a full block splits
// first. Returns the root.
uint64_t create(BlockRef& dir, int at, std::string_view name) {
  const bool full = dir_count(dir.page) >= kDirMaxEntries;
  BlockRef next{dir.database, full ? dir_next(dir.page) : 0, nullptr};
  BlockRefGuard next_guard(next);
  if (next.block != 0) dir_fetch(next);  // its previous link changes
  BlockRef fresh[2];
  const int count = full ? 2 : 1;
  allocate_fresh(dir.database, fresh, count);
  BlockRefGuard fresh_guard(fresh, count);

  // Nothing below raises.
  // invariants A2, T4.
  db_alloc_note_changing();
  tree_init(fresh[0].page, blk_data, name);
  uint8_t* target = dir.page;
  if (full) {
    split(dir, fresh[1], next);
    const int stay = dir_count(dir.page);
    if (at >= stay) {
      target = fresh[1].page;
      at -= stay;
    }
  }
  write_entry(target, at, name, fresh[0].block);
  const uint64_t root = fresh[0].block;
  db_buf_release(&dir, 1, release_changed);
  next_guard.release(release_changed);
  fresh_guard.release(release_changed);
  // invariant A2.
  db_alloc_note_clear();
  return root;
}

// The block's only entry goes: the next block's entries move into it and the next block
// leaves the chain.
void refill(BlockRef& dir) {
  BlockRef next{dir.database, dir_next(dir.page), nullptr};
  BlockRef after{dir.database, 0, nullptr};
  BlockRefGuard next_guard(next), after_guard(after);
  dir_fetch(next);
  after.block = dir_next(next.page);
  if (after.block != 0) dir_fetch(after);  // its previous link changes
  TreeFrees frees;
  tree_frees_add(frees, dir.database, next.block);

  // invariant T4.
  // Nothing below raises.
  const int count = dir_count(next.page);
  std::memset(dir_entry(dir.page, 0), 0, kDirEntrySize * size_t(kDirMaxEntries));
  std::memcpy(dir_entry(dir.page, 0), dir_entry(next.page, 0), kDirEntrySize * size_t(count));
  dir_set_count(dir.page, count);
  tree_set_field<uint64_t>(dir.page, kDirNextOffset, tree_field<uint64_t>(next.page, kDirNextOffset));
  if (after.page) tree_set_field<uint64_t>(after.page, kDirPrevOffset, dir.block);
  db_buf_release(&dir, 1, release_changed);
  after_guard.release(release_changed);
  next_guard.release(release_unchanged);
  tree_frees_apply(frees);
}

// The last block of the chain lost its only entry: it leaves the chain.
void unlink_last(BlockRef& dir, uint64_t previous) {
  BlockRef prev{dir.database, previous, nullptr};
  BlockRefGuard prev_guard(prev);
  dir_fetch(prev);
  if (dir_next(prev.page) != dir.block) rt_raise_kind(ek_database, kGdsModule, __LINE__);
  TreeFrees frees;
  tree_frees_add(frees, dir.database, dir.block);

  // invariant T4.
  // Nothing below raises.
  tree_set_field<uint64_t>(prev.page, kDirNextOffset, uint64_t(0));
  prev_guard.release(release_changed);
  db_buf_release(&dir, 1, release_unchanged);
  tree_frees_apply(frees);
}

}  // namespace

bool db_gds_find_root(std::string_view name, int32_t database, uint64_t* root, bool create_missing) {
  dir_check_name(name);
  int64_t known = -1;
  if (db_gds_local_lookup(database, name, &known) && (known >= 0 || !create_missing)) {
    *root = uint64_t(known);
    return known >= 0;
  }
  known = db_gds_cache_lookup(database, name);
  if (known < 0) {
    DirChain chain(database);
    int at = 0;
    if (locate(chain, name, at)) {
      known = int64_t(dir_entry_root(dir_entry(chain.ref.page, at)));
    } else if (!create_missing) {
      db_gds_local_note(database, name, -1);
      return false;
    } else {
      // invariant R2: making a global bumps the roots generation (under mutex_cache).
      known = int64_t(create(chain.ref, at, name));
      db_gds_roots_changed();
    }
    db_gds_cache_insert(database, name, uint64_t(known));
  }
  db_gds_local_note(database, name, known);
  *root = uint64_t(known);
  return true;
}

void db_gds_remove_global(std::string_view name, int32_t database) {
  dir_check_name(name);
  // invariants R1, R2: a removal alone invalidates a root, under mutex_cache.
  db_gds_cache_remove(database, name);
  DirChain chain(database);
  int at = 0;
  if (!locate(chain, name, at)) return;
  db_gds_roots_changed();
  BlockRef& dir = chain.ref;
  if (dir_count(dir.page) == 1 && dir.block != kDirectoryFirstBlock && dir_next(dir.page) == 0) {
    unlink_last(dir, chain.previous);
  } else if (dir_count(dir.page) == 1 && dir_next(dir.page) != 0) {
    refill(dir);
  } else {
    erase_entry(dir.page, at);
    db_buf_release(&dir, 1, release_changed);
  }
}

}  // namespace kovra
