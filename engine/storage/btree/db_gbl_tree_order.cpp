// $ORDER over a global's tree: the neighbouring subscript at one level.
#include <cstring>

#include "engine/core/rt_key.h"
#include "engine/storage/btree/db_gbl_tree.h"
#include "engine/storage/btree/db_gbl_tree_walk.h"

namespace kovra {

namespace {

constexpr const char* kModule = "db_gbl_tree_order";

// The found node answers when it lies below key's first n-1 subscripts and has an n-th:
// that subscript goes to out with its length byte. Subscripts are equal when their
// encodings are, so the first n-1 are compared as bytes.
int nth_subscript(const uint8_t* key, int32_t n, const uint8_t* found, int32_t count, uint8_t* out) {
  if (count < n) return 0;
  const size_t before = rt_gbl_key_length(n - 1, key);
  if (std::memcmp(key, found, before) != 0) return 0;
  const uint8_t* pos = found + before;
  std::memcpy(out, pos, size_t(pos[0]) + 1);
  return 1;
}

// The goal of a walk to the next n-th subscript: the first node after every key that
// begins with key's first n subscripts, so key's n subscripts and an empty one that
// orders after everything at its place (made in `past`, kMaxKeyBytes + 1).
TreeGoal goal_after(const uint8_t* key, int32_t n, uint8_t* past) {
  const size_t length = rt_gbl_key_length(n, key);
  std::memcpy(past, key, length);
  past[length] = 0;
  return TreeGoal{past, n + 1, true};
}

// The goal of a walk to the previous one: the last node before key's first n
// subscripts; an empty n-th starts from the end of its level.
TreeGoal goal_before(const uint8_t* key, int32_t n) {
  const uint8_t* nth = key + rt_gbl_key_length(n - 1, key);
  return TreeGoal{key, n, nth[0] == 0};
}

}  // namespace

int db_gbl_tree_order_next(int32_t database, const uint8_t* key, uint64_t block, int32_t n, uint8_t* out) {
  uint8_t past[kMaxKeyBytes + 1];
  uint8_t found[kMaxKeyBytes];
  int32_t count = 0;
  if (!tree_walk_after(database, block, goal_after(key, n, past), kModule, found, &count)) return 0;
  return nth_subscript(key, n, found, count, out);
}

int db_gbl_tree_order_prev(int32_t database, const uint8_t* key, uint64_t block, int32_t n, uint8_t* out) {
  uint8_t found[kMaxKeyBytes];
  int32_t count = 0;
  if (!tree_walk_before(database, block, goal_before(key, n), kModule, found, &count)) return 0;
  return nth_subscript(key, n, found, count, out);
}

bool db_gbl_tree_order_unlocked(int32_t database, const uint8_t* key, uint64_t block, int32_t n, bool forward,
                                uint8_t* out, int* found) {
  uint8_t past[kMaxKeyBytes + 1];
  uint8_t node[kMaxKeyBytes];
  int32_t count = 0;
  const TreeGoal goal = forward ? goal_after(key, n, past) : goal_before(key, n);
  if (!tree_walk_unlocked(database, block, goal, forward, node, &count)) return false;
  *found = nth_subscript(key, n, node, count, out);
  return true;
}

}  // namespace kovra
