// LinearKeys: the key of a local-variable or lock-tree node, the subscript count in the
// node header, then the name as a counted string, then the EncodedKey; made from
// references, compared in M order, searched for in key trees and turned back into
// reference texts.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "engine/core/rt_var.h"
#include "engine/storage/shared/db_key_tree.h"

namespace kovra {

// Room for any LinearKey image, node header included.
inline constexpr std::size_t kLinearKeyScratch = 4096;
struct LinearKeyBuffer {
  alignas(KeyTreeNode) unsigned char bytes[kLinearKeyScratch];
  KeyTreeNode* image() { return reinterpret_cast<KeyTreeNode*>(bytes); }
};

// Fills the count, name and subscripts of the node image (kLinearKeyScratch bytes) from
// a local or global reference; returns the image's length from its start. A global's
// name is "|" + namespace + "|" + name, a reference without namespace getting the
// current one. Other kinds get the count and an empty name only. SUBSCRIPT when the key
// does not fit.
std::size_t rt_linear_make_key(RefRecord& ref, KeyTreeNode* image);
// rt_name_utils_check_lengths, then rt_linear_make_key, each subscript encoded once: the
// key of a reference whose subscripts have not been measured yet.
std::size_t rt_linear_make_checked_key(RefRecord& ref, KeyTreeNode* image);

// A node for the reference, allocated in the area with its links and payload at the
// null offset; null when the area is full.
KeyTreeNode* rt_linear_new_node(RefRecord& ref, SharedDynMem& area);
// The same for a key image of `length` bytes (rt_linear_make_key's result).
KeyTreeNode* rt_linear_node_from_image(const KeyTreeNode* image, std::size_t length, SharedDynMem& area);
// The image of a node's key under another name (the same subscripts) into `image`
// (kLinearKeyScratch bytes, which may be the node's own); returns its length.
std::size_t rt_linear_rename_key(const KeyTreeNode* node, std::string_view name, KeyTreeNode* image);

// < 0, 0, > 0 as the node orders before, equal to or after the key image: names by the
// collation weights, then the subscripts, a key that is a prefix first. With null_last the
// key's last subscript is empty and orders after every node below the key's parent.
int rt_linear_compare_key(const KeyTreeNode* key, const KeyTreeNode* node, bool null_last);

// 1 when image a lies strictly below image b: same name, b's subscripts begin a's.
int rt_linear_key_is_descendant(const KeyTreeNode* a, const KeyTreeNode* b);

// The M order of LinearKeys for the key trees; keys are whole node images.
const KeyTreeOrder& rt_linear_key_order();

// dynmem_tree_find and dynmem_tree_find_place for a LinearKey image in the M order,
// faster: a comparison starts after the subscripts that the nearest nodes passed on both
// sides share with the key, as every node between those two shares them as well. The
// key has at most kMaxSubscripts subscripts, as every reference.
KeyTreeNode* rt_linear_find(const SharedDynMem& area, int32_t root, const KeyTreeNode* key);
KeyTreeNode* rt_linear_find_place(const SharedDynMem& area, int32_t root, const KeyTreeNode* key,
                                  KeyTreePlace& place);
// A node of a tree where the caller expects a key to lie (null: none), and the node
// that follows it when the caller knows that (null: it is the last).
struct KeyTreeNear {
  const KeyTreeNode* node = nullptr;
  const KeyTreeNode* next = nullptr;
  bool next_known = false;
};
// rt_linear_find_place starting from near.node: a key equal to it or to a neighbour of
// it, or ordering between it and a neighbour, takes two comparisons and, unless the
// neighbour after it is known, a step to that neighbour; any other key the search from
// the root. On return near.next and next_known tell the node that follows the key's
// (the one found, or the place of a new one) where the search learnt it.
KeyTreeNode* rt_linear_find_place_near(const SharedDynMem& area, int32_t root, const KeyTreeNode* key,
                                       KeyTreeNear& near, KeyTreePlace& place);
// dynmem_tree_next the same way; with `past_descendants` the first node after the key's
// own subtree (the next sibling or beyond).
KeyTreeNode* rt_linear_next(const SharedDynMem& area, int32_t root, const KeyTreeNode* key, bool past_descendants);

// Whether the reference's last subscript is empty: a backward search from its key then
// orders every node below its parent before it (dynmem_tree_prev's `empty_last`).
bool rt_linear_ends_with_empty(const RefRecord& ref);


// The text of a node's key, pushed; a given name replaces a local node's own. SUBSCRIPT
// when it would pass 2048 bytes.
const Value* rt_linear_format_ref(const KeyTreeNode* node, const Value* name);

}  // namespace kovra
