// Key trees: red-black trees of keyed nodes inside a SharedDynMem area, linked by
// offsets so that a tree works at any mapping address. A tree is named by its root
// word, an int32 holding the root node's offset or the null offset. The trees have no
// lock of their own: the owner of the area serialises their use.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "engine/storage/shared/db_dynmem.h"

namespace kovra {

inline constexpr uint16_t kKeyTreeRed = 0;
inline constexpr uint16_t kKeyTreeBlack = 1;

// The fixed start of a node (one dynmem allocation); the key follows at
// kKeyTreeKeyOffset: the name (uint16 length, bytes), then the encoded subscripts.
struct KeyTreeNode {
  int32_t parent;             // the null offset for the root
  int32_t greater;            // subtree of the keys that order after this one
  int32_t smaller;            // subtree of the keys that order before this one
  uint16_t colour;            // kKeyTreeRed or kKeyTreeBlack
  uint16_t subscript_count;   // of the key
  int32_t payload;            // value, owner list or link target; null offset when none
};
static_assert(sizeof(KeyTreeNode) == 20);
static_assert(offsetof(KeyTreeNode, greater) == 4);
static_assert(offsetof(KeyTreeNode, smaller) == 8);
static_assert(offsetof(KeyTreeNode, colour) == 12);
static_assert(offsetof(KeyTreeNode, subscript_count) == 14);
static_assert(offsetof(KeyTreeNode, payload) == 16);
inline constexpr size_t kKeyTreeKeyOffset = sizeof(KeyTreeNode);

// The order of the keys. Each result is > 0 when the node orders after the other key,
// < 0 before it, 0 when equal.
struct KeyTreeOrder {
  // Against a key image. With `empty_last` the key's last subscript is the empty
  // string and orders after every other child of the key's parent.
  int (*node_to_key)(const KeyTreeNode* node, const void* key, bool empty_last);
  int (*node_to_node)(const KeyTreeNode* node, const KeyTreeNode* other);
  // The names of two keys, in the order the two above give them: the one function
  // for every search by name, so that a name search and the tree agree.
  int (*names)(std::string_view a, std::string_view b);
};

// The parts of a node's key.
inline std::string_view rt_tree_key_name(const KeyTreeNode* node) {
  const char* key = reinterpret_cast<const char*>(node) + kKeyTreeKeyOffset;
  uint16_t length;
  std::memcpy(&length, key, sizeof length);
  return {key + sizeof length, length};
}
inline const uint8_t* rt_tree_key_subscripts(const KeyTreeNode* node) {
  const std::string_view name = rt_tree_key_name(node);
  return reinterpret_cast<const uint8_t*>(name.data() + name.size());
}

// Links a node (any links) into the tree, red, and restores the red-black balance; an
// equal key goes after the existing one (callers search first). Returns the root node.
KeyTreeNode* rt_tree_insert(KeyTreeNode* node, const SharedDynMem& area, int32_t& root,
                            const KeyTreeOrder& order);

// Where a search for a missing key ended: the node a new node with the key hangs from
// (the null offset: the tree is empty) and on which side.
struct KeyTreePlace {
  int32_t parent = kNullOffset;
  bool greater = false;
};

// The same at a place that dynmem_tree_find_place gave for the node's key, the tree not
// changed since: one search serves both the look-up and the insert.
void rt_tree_insert_at(KeyTreeNode* node, const SharedDynMem& area, int32_t& root, KeyTreePlace place);

// The nodes just after and just before a node in key order, or null.
KeyTreeNode* rt_tree_successor(const SharedDynMem& area, const KeyTreeNode* node);
KeyTreeNode* rt_tree_predecessor(const SharedDynMem& area, const KeyTreeNode* node);
// The place of a new node that orders between two neighbours (`lower` just before
// `upper` in key order, either null at an end of the tree, not both).
KeyTreePlace rt_tree_place_between(const SharedDynMem& area, const KeyTreeNode* lower, const KeyTreeNode* upper);

// The node's greater child takes its place and the node becomes that child's smaller
// child; the child's smaller subtree moves over to the node's greater side.
void rt_tree_rotate_greater(const SharedDynMem& area, KeyTreeNode* node, int32_t& root);

// The mirror image: the smaller child rises, the node becomes its greater child.
void rt_tree_rotate_smaller(const SharedDynMem& area, KeyTreeNode* node, int32_t& root);

// Unlinks a node without freeing it. A node with two children gives its place, links
// and colour to its in-order successor node, so no other node moves.
void rt_tree_remove(KeyTreeNode* node, const SharedDynMem& area, int32_t& root);

// Called with a node's payload address (null for the null offset); non-zero stops.
using KeyTreeTest = int (*)(void* payload, void* context);

// Searches; each gives null when no node qualifies.
KeyTreeNode* dynmem_tree_first(const SharedDynMem& area, int32_t root);
KeyTreeNode* dynmem_tree_last(const SharedDynMem& area, int32_t root);
// The first node that orders after the key.
KeyTreeNode* dynmem_tree_next(const SharedDynMem& area, int32_t root, const void* key,
                              const KeyTreeOrder& order);
// The last node that orders before the key (see KeyTreeOrder for `empty_last`).
KeyTreeNode* dynmem_tree_prev(const SharedDynMem& area, int32_t root, const void* key, bool empty_last,
                              const KeyTreeOrder& order);
// The node equal to the key.
KeyTreeNode* dynmem_tree_find(const SharedDynMem& area, int32_t root, const void* key,
                              const KeyTreeOrder& order);
// The same; when there is none, `place` tells where a node with the key would be linked.
KeyTreeNode* dynmem_tree_find_place(const SharedDynMem& area, int32_t root, const void* key,
                                    const KeyTreeOrder& order, KeyTreePlace& place);

// The searches behind dynmem_tree_next and the find functions, for a comparison of a node with the key that the caller
// provides as a callable (the result as KeyTreeOrder::node_to_key gives it).
template <typename Compare>
KeyTreeNode* rt_tree_search(const SharedDynMem& area, int32_t root, Compare&& compare, KeyTreePlace& place) {
  // The place is kept in locals until the end: a store through the reference on every
  // step would make the compiler reload the comparison's state.
  int32_t parent = kNullOffset;
  bool greater = false;
  for (int32_t at = root; at != kNullOffset;) {
    auto* n = reinterpret_cast<KeyTreeNode*>(area.base + at);
    const int c = compare(static_cast<const KeyTreeNode*>(n));
    if (c == 0) return n;
    parent = at;
    greater = c < 0;
    at = greater ? n->greater : n->smaller;
  }
  place = {parent, greater};
  return nullptr;
}
template <typename Compare>
KeyTreeNode* rt_tree_search_after(const SharedDynMem& area, int32_t root, Compare&& compare) {
  KeyTreeNode* found = nullptr;
  for (int32_t at = root; at != kNullOffset;) {
    auto* n = reinterpret_cast<KeyTreeNode*>(area.base + at);
    if (compare(static_cast<const KeyTreeNode*>(n)) > 0) {
      found = n;
      at = n->smaller;
    } else {
      at = n->greater;
    }
  }
  return found;
}
// The node of the name alone (no subscripts); a name comes before its subscripted keys.
KeyTreeNode* dynmem_tree_find_name(const SharedDynMem& area, int32_t root, std::string_view name,
                                   const KeyTreeOrder& order);
// The first node of the name: its own, else its first subscripted one.
KeyTreeNode* dynmem_tree_first_of_name(const SharedDynMem& area, int32_t root, std::string_view name,
                                       const KeyTreeOrder& order);
// The first node of a name that orders after the name, and the last node of a name that
// orders before it: the neighbouring names, whatever the name's own subscripts.
KeyTreeNode* dynmem_tree_next_name(const SharedDynMem& area, int32_t root, std::string_view name,
                                   const KeyTreeOrder& order);
KeyTreeNode* dynmem_tree_prev_name(const SharedDynMem& area, int32_t root, std::string_view name,
                                   const KeyTreeOrder& order);

}  // namespace kovra
