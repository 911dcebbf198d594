// $ORDER over a global's tree: the neighbouring subscript at one level.
#include <cstring>

#include "engine/core/rt_key.h"
#include "engine/core/rt_var.h"
#include "engine/storage/btree/db_gbl_tree.h"
#include "engine/storage/btree/db_gbl_tree_hint.h"
#include "engine/storage/btree/db_gbl_tree_index.h"
#include "engine/storage/btree/db_gbl_tree_walk.h"

namespace kovra {

namespace {

constexpr const char* kModule = "db_gbl_tree_order";

// The node this thread's last $ORDER answered from a data block's copy: its first n
// subscripts (the reference's first n-1 and the answer) and its entry in the copy.
struct OrderMemo {
  int32_t database = -1;
  uint64_t root = 0;
  int32_t n = 0;
  size_t before = 0;  // bytes of the first n-1 subscripts in `key`
  size_t length = 0;  // bytes of `key`
  uint8_t key[kMaxKeyBytes];
  TreeIndexMark mark;  // no page: nothing remembered
};

thread_local OrderMemo g_memo;

// Runs of key bytes are short: compared here, eight bytes at a time. Two
// keys' first subscripts agree when these bytes of one are the other's: the length bytes
// delimit the subscripts, so a difference shows within the shorter one's.
bool same_bytes(const uint8_t* a, const uint8_t* b, size_t n) {
  for (; n >= 8; a += 8, b += 8, n -= 8) {
    uint64_t x;
    uint64_t y;
    std::memcpy(&x, a, 8);
    std::memcpy(&y, b, 8);
    if (x != y) return false;
  }
  for (; n > 0; --n)
    if (*a++ != *b++) return false;
  return true;
}

// The found node answers when it lies below key's first n-1 subscripts (`before` bytes)
// and has an n-th: that subscript goes to out with its length byte. Subscripts are
// equal when their encodings are, so the first n-1 are compared as bytes. With the
// node's entry marked in g_memo, the node is remembered for the next $ORDER (not one
// with an empty n-th subscript: that one starts a level instead).
int answer(int32_t database, uint64_t root, const uint8_t* key, int32_t n, size_t before, const uint8_t* found,
           int32_t count, uint8_t* out) {
  OrderMemo& m = g_memo;
  if (count < n || !same_bytes(key, found, before)) {
    m.mark.page = nullptr;
    return 0;
  }
  const uint8_t* pos = found + before;
  const size_t length = size_t(pos[0]) + 1;
  rt_var_move_bytes(out, pos, length);
  if (m.mark.page && pos[0] != 0) {
    m.database = database;
    m.root = root;
    m.n = n;
    m.before = before;
    m.length = before + length;
    rt_var_move_bytes(m.key, found, m.length);
  } else {
    m.mark.page = nullptr;
  }
  return 1;
}

int answer(int32_t database, uint64_t root, const uint8_t* key, int32_t n, const uint8_t* found, int32_t count,
           uint8_t* out) {
  return answer(database, root, key, n, count < n ? 0 : rt_gbl_key_length(n - 1, key), found, count, out);
}

// The goal of a walk to the next n-th subscript: the first node after every key that
// begins with key's first n subscripts, so key's n subscripts and an empty one that
// orders after everything at its place (made in `past`, kMaxKeyBytes + 1).
TreeGoal goal_after(const uint8_t* key, int32_t n, uint8_t* past) {
  const size_t length = rt_gbl_key_length(n, key);
  rt_var_move_bytes(past, key, length);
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
  if (!tree_walk_after(database, block, goal_after(key, n, past), kModule, found, &count, &g_memo.mark)) return 0;
  return answer(database, block, key, n, found, count, out);
}

int db_gbl_tree_order_prev(int32_t database, const uint8_t* key, uint64_t block, int32_t n, uint8_t* out) {
  uint8_t found[kMaxKeyBytes];
  int32_t count = 0;
  if (!tree_walk_before(database, block, goal_before(key, n), kModule, found, &count, &g_memo.mark)) return 0;
  return answer(database, block, key, n, found, count, out);
}

bool db_gbl_tree_order_unlocked(int32_t database, const uint8_t* key, uint64_t block, int32_t n, bool forward,
                                uint8_t* out, int* found) {
  uint8_t past[kMaxKeyBytes + 1];
  uint8_t node[kMaxKeyBytes];
  int32_t count = 0;
  const TreeGoal goal = forward ? goal_after(key, n, past) : goal_before(key, n);
  if (!tree_walk_unlocked(database, block, goal, forward, node, &count, &g_memo.mark)) return false;
  *found = answer(database, block, key, n, node, count, out);
  return true;
}

bool db_gbl_tree_order_continue(int32_t database, const uint8_t* key, uint64_t block, int32_t n, bool forward,
                                uint8_t* out, int* found) {
  OrderMemo& m = g_memo;
  if (!m.mark.page || m.database != database || m.root != block || m.n != n || !same_bytes(key, m.key, m.length))
    return false;
  // invariant S5.
  const TreeUnlockedRead unlocked(block);
  // The page is still the tree's block for the keys between its entries: no page of the
  // pool changed since the mark (the walk that marked it had just found it so), or else
  // the remembered path still ends in it. The copy still holds the page's entries as
  // marked.
  size_t count = 0;
  // invariant H1: a continuation serves only while its block's stamp or the path holds.
  const bool unchanged = db_buf_stamp_unchanged(m.mark.stamp, db_buf_pool_mapped());
  if (!unchanged && tree_hint_leaf(database, block) != m.mark.page) return false;
  if (!tree_index_return(m.mark, &count, unchanged)) return false;
  if (forward ? m.mark.entry + 1 >= count : m.mark.entry == 0) return false;
  const size_t next = forward ? m.mark.entry + 1 : m.mark.entry - 1;
  uint8_t node[kMaxKeyBytes];
  const int32_t node_count = tree_index_key(m.mark.page, next, node);
  // The remembered node begins with key's n subscripts; the neighbour answers when it
  // does not (every node that does lies on the remembered node's side of the goal).
  if (node_count >= n && same_bytes(node, m.key, m.length)) return false;
  m.mark.entry = next;
  *found = answer(database, block, key, n, m.before, node, node_count, out);
  return true;
}

}  // namespace kovra
