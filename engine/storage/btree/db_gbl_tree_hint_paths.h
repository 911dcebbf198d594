// The paths this thread remembers (db_gbl_tree_hint): a record per slot, shared by
// db_gbl_tree_hint.cpp and the tests that forget them between cases.
#pragma once

#include <cstddef>
#include <cstdint>

#include "engine/core/rt_key.h"
#include "engine/storage/btree/db_gbl_tree.h"
#include "engine/storage/files/db_buf_mgr.h"

namespace kovra {

// Paths of this many trees, placed by their root.
inline constexpr size_t kTreeHintSlots = 8;

struct TreeHintPath {
  int32_t database = -1;
  uint64_t root = 0;
  int depth = 0;  // 0: empty
  bool first = false;
  bool last = false;
  size_t recent = 0;
  size_t recent_base = 0;
  int bound_level = -1;
  size_t bound_entry = 0;
  // What a look at the bound's block found (tree_hint_bound_found), kept while the path
  // is: the key of the entry it took (`upper`: keys from it on go to later children) and
  // the lowest key found to go there (`lowest`).
  bool bound_known = false;
  int upper_count = 0;
  int lowest_count = 0;
  uint8_t upper[kMaxKeyBytes];
  uint8_t lowest[kMaxKeyBytes];
  const uint8_t* pages[kGblTreeMaxDepth];
  BufStamp stamps[kGblTreeMaxDepth];
};

extern thread_local TreeHintPath tree_hint_paths[kTreeHintSlots];

}  // namespace kovra
