// $ORDER over a global's tree: the neighbouring subscript at one level.
#include <cstring>

#include "engine/core/rt_key.h"
#include "engine/storage/btree/db_gbl_tree.h"
#include "engine/storage/btree/db_gbl_tree_walk.h"

namespace kovra {

namespace {

constexpr const char* kModule = "db_gbl_tree_order";

// The found node answers when it lies below key's first n-1 subscripts and has an n-th:
// that subscript goes to out with its length byte.
int nth_subscript(const uint8_t* key, int32_t n, const uint8_t* found, int32_t count, uint8_t* out) {
  const uint8_t* pos = nullptr;
  int last = 0;
  if (rt_gbl_key_compare_last(key, n, found, count, &pos, &last) != 0) return 0;
  std::memcpy(out, pos, size_t(pos[0]) + 1);
  return 1;
}

}  // namespace

int db_gbl_tree_order_next(int32_t database, const uint8_t* key, uint64_t block, int32_t n, uint8_t* out) {
  // The first node after every key that begins with key's first n subscripts: key's n
  // subscripts and an empty one that orders after everything at its place.
  uint8_t past[kMaxKeyBytes + 1];
  const size_t length = rt_gbl_key_length(n, key);
  std::memcpy(past, key, length);
  past[length] = 0;
  uint8_t found[kMaxKeyBytes];
  int32_t count = 0;
  if (!tree_walk_after(database, block, TreeGoal{past, n + 1, true}, kModule, found, &count)) return 0;
  return nth_subscript(key, n, found, count, out);
}

int db_gbl_tree_order_prev(int32_t database, const uint8_t* key, uint64_t block, int32_t n, uint8_t* out) {
  // The last node before key's first n subscripts; an empty n-th starts from the end of
  // its level.
  const uint8_t* nth = key + rt_gbl_key_length(n - 1, key);
  uint8_t found[kMaxKeyBytes];
  int32_t count = 0;
  if (!tree_walk_before(database, block, TreeGoal{key, n, nth[0] == 0}, kModule, found, &count)) return 0;
  return nth_subscript(key, n, found, count, out);
}

}  // namespace kovra
