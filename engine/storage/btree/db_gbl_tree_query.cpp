// $QUERY over a global's tree: the neighbouring node in key order.
#include "engine/core/rt_key.h"
#include "engine/storage/btree/db_gbl_tree.h"
#include "engine/storage/btree/db_gbl_tree_walk.h"

namespace kovra {

namespace {

constexpr const char* kModule = "db_gbl_tree_query";

// The goal of a backward walk: an empty last subscript starts from the end of its level.
TreeGoal goal_before(const uint8_t* key, int32_t n) {
  const bool from_end = n > 0 && key[rt_gbl_key_length(n - 1, key)] == 0;
  return TreeGoal{key, n, from_end};
}

}  // namespace

int db_gbl_tree_query_next(int32_t database, const uint8_t* key, uint64_t block, int32_t n, uint8_t* out,
                           int32_t* out_count) {
  return tree_walk_after(database, block, TreeGoal{key, n, false}, kModule, out, out_count) ? 1 : 0;
}

int db_gbl_tree_query_prev(int32_t database, const uint8_t* key, uint64_t block, int32_t n, uint8_t* out,
                           int32_t* out_count) {
  return tree_walk_before(database, block, goal_before(key, n), kModule, out, out_count) ? 1 : 0;
}

bool db_gbl_tree_query_unlocked(int32_t database, const uint8_t* key, uint64_t block, int32_t n, bool forward,
                                uint8_t* out, int32_t* out_count, int* found) {
  const TreeGoal goal = forward ? TreeGoal{key, n, false} : goal_before(key, n);
  if (!tree_walk_unlocked(database, block, goal, forward, out, out_count)) return false;
  *found = 1;
  return true;
}

}  // namespace kovra
