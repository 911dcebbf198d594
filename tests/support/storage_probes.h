// Steps on the storage layer's per-process state that only the tests take: forgetting
// this thread's remembered tree paths and block copies between cases, and dropping the
// pool's clean pages so that the next fetch reads the data file again. Each works on the
// records the layer's files share with the tests, so production carries none of them.
#pragma once

#include <cstdint>

#include "engine/storage/btree/db_gbl_tree_hint_paths.h"
#include "engine/storage/btree/db_gbl_tree_index_slots.h"
#include "engine/storage/files/db_buf_claim.h"
#include "engine/storage/files/db_buf_mgr.h"

namespace kovra::test {

// Forgets every path this thread remembers.
inline void tree_hint_clear() { tree_hint_paths.reset(); }

// Drops every block copy of this thread, the memory given back.
inline void tree_index_clear() {
  tree_index_located = nullptr;
  tree_index_slots.reset();
  tree_index_older.reset();
}

// Drops every valid page that is clean and unpinned, so that the next fetch of its block
// reads the data file again (after the files were changed outside the pool); returns the
// pages dropped.
inline int32_t discard_clean_pages() {
  BufferPool& p = db_buf_pool_open();
  const BufLockGuard lock(p);
  int32_t dropped = 0;
  for (int32_t i = 0; i < p.count; ++i) {
    BufferDescriptor& d = p.descriptors[i];
    // invariant P2.
    if (d.state != buf_valid || d.dirty != buf_clean || !db_buf_claim_unpinned(d)) continue;
    db_buf_discard(p, i);
    ++dropped;
  }
  return dropped;
}

}  // namespace kovra::test
