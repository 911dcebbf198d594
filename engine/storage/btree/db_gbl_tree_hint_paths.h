// The paths this thread remembers (db_gbl_tree_hint): a record per slot, shared by
// db_gbl_tree_hint.cpp and the tests that forget them between cases.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>

#include "engine/core/rt_key.h"
#include "engine/storage/btree/db_gbl_tree.h"
#include "engine/storage/files/db_buf_mgr.h"

namespace kovra {

// Paths of this many trees, placed by their root.
inline constexpr size_t kTreeHintSlots = 8;

// An empty path is all zero bytes (depth 0; nothing else of it is read then), so that
// the paths come from zeroed memory and a thread touches the pages of those it takes.
struct TreeHintPath {
  int32_t database = 0;
  uint64_t root = 0;
  int depth = 0;  // 0: empty
  bool first = false;
  bool last = false;
  size_t recent = 0;
  size_t recent_base = 0;
  int bound_level = 0;  // -1: no pointer block of the path left a later child
  size_t bound_entry = 0;
  // What a look at the bound's block found (tree_hint_bound_found), kept while the path
  // is: the key of the entry it took (`upper`: keys from it on go to later children).
  bool bound_known = false;
  int upper_count = 0;
  uint8_t upper[kMaxKeyBytes];
  const uint8_t* pages[kGblTreeMaxDepth];
  BufStamp stamps[kGblTreeMaxDepth];
};

struct TreeHintPathsFree {
  void operator()(TreeHintPath* paths) const { std::free(paths); }
};

// Per thread (threads of a test act as processes of their own), made zeroed at the first
// path noted: a thread that never reads a tree (the listener, a session that uses no
// global) neither clears nor maps their 29 KB, which a thread-local array would make
// every thread start do.
extern thread_local std::unique_ptr<TreeHintPath[], TreeHintPathsFree> tree_hint_paths;

}  // namespace kovra
