/*
 * Keeps red-black trees whose links are area offsets and searches them in key order. Insertion
 * descends by the caller's order, hangs in a red node and lets insert_fixup repair upwards;
 * removal splices a node out and calls remove_fixup only when a black one left its place. Both
 * repairs recolour and rotate, and rotations and removal rehang subtrees through transplant, which
 * also updates the caller's root word. The neighbour searches remember the last node that
 * qualified and descend further towards the key.
 */
#include "engine/storage/shared/db_key_tree.h"

#include <algorithm>

namespace kovra {

namespace {

// The address holds for this process's mapping only, so links store the offset instead. The
// successor and predecessor functions pass the null offset through here at an end of the tree, and
// their callers expect null for it.
KeyTreeNode* node_at(const SharedDynMem& area, int32_t offset) {
  return static_cast<KeyTreeNode*>(dynmem_address(area, offset));
}

// Dereferences without a test: the caller has to rule out the null offset first.
KeyTreeNode& node_ref(const SharedDynMem& area, int32_t offset) { return *node_at(area, offset); }

// The null offset counts as black.
bool is_red(const SharedDynMem& area, int32_t offset) {
  return offset != kNullOffset && node_ref(area, offset).colour == kKeyTreeRed;
}

// Puts `with` (a node or the null offset) where `old` hangs in the tree.
void transplant(const SharedDynMem& area, int32_t& root, int32_t old, int32_t with) {
  // Only the parent's link and the parent word of `with` change. `old` keeps its own links, which
  // rt_tree_remove still reads afterwards.
  const int32_t parent = node_ref(area, old).parent;
  if (parent == kNullOffset) {
    root = with;
  } else if (node_ref(area, parent).smaller == old) {
    node_ref(area, parent).smaller = with;
  } else {
    node_ref(area, parent).greater = with;
  }
  if (with != kNullOffset) node_ref(area, with).parent = parent;
}

// The child on side `up` takes the node's place; the node becomes its child on side
// `down`, and the child's inner subtree changes sides.
void rotate(const SharedDynMem& area, KeyTreeNode* node, int32_t& root, int32_t KeyTreeNode::*up,
            int32_t KeyTreeNode::*down) {
  // The child on side `up` must exist. With `up` greater, node 10 with greater child 20, whose
  // smaller child is 15, becomes 20 on top, 10 as its smaller child and 15 as the greater child of
  // 10: the order 10, 15, 20 stays.
  const int32_t offset = dynmem_offset(area, node);
  const int32_t child = node->*up;
  KeyTreeNode& c = node_ref(area, child);
  node->*up = c.*down;
  if (c.*down != kNullOffset) node_ref(area, c.*down).parent = offset;
  // Has to run before node->parent is overwritten below, as transplant finds the place to fill
  // through it.
  transplant(area, root, offset, child);
  c.*down = offset;
  node->parent = child;
}

// The last node reached from `offset` by following side `side`.
int32_t extreme(const SharedDynMem& area, int32_t offset, int32_t KeyTreeNode::*side) {
  while (node_ref(area, offset).*side != kNullOffset) offset = node_ref(area, offset).*side;
  return offset;
}

// Needs a real node: extreme reads a link before it tests anything.
int32_t smallest(const SharedDynMem& area, int32_t offset) { return extreme(area, offset, &KeyTreeNode::smaller); }

int32_t greatest(const SharedDynMem& area, int32_t offset) { return extreme(area, offset, &KeyTreeNode::greater); }

// The neighbour on side `toward`: the nearest node of that subtree, else the nearest
// ancestor reached from its other side.
int32_t neighbour(const SharedDynMem& area, int32_t offset, int32_t KeyTreeNode::*toward,
                  int32_t KeyTreeNode::*away) {
  const KeyTreeNode& n = node_ref(area, offset);
  if (n.*toward != kNullOffset) return extreme(area, n.*toward, away);
  int32_t child = offset;
  int32_t parent = n.parent;
  // Ancestors reached from their `toward` side lie on the wrong side of the start. For the
  // successor of 15 in a tree of root 20, its smaller child 10 and that one's greater child 15,
  // the climb passes 10 and stops at 20. Running out at the root leaves the null offset: there is
  // no neighbour.
  while (parent != kNullOffset && node_ref(area, parent).*toward == child) {
    child = parent;
    parent = node_ref(area, parent).parent;
  }
  return parent;
}

int32_t successor(const SharedDynMem& area, int32_t offset) {
  return neighbour(area, offset, &KeyTreeNode::greater, &KeyTreeNode::smaller);
}

// A new red node adds no black to a path, so the one rule it can break is that a red node has no
// red parent. Each pass either moves that clash two levels up or ends it with a rotation.
void insert_fixup(const SharedDynMem& area, int32_t at, int32_t& root) {
  while (is_red(area, node_ref(area, at).parent)) {
    int32_t parent = node_ref(area, at).parent;
    const int32_t grand = node_ref(area, parent).parent;   // a red parent is never the root
    KeyTreeNode& g = node_ref(area, grand);
    const bool on_smaller = g.smaller == parent;
    const int32_t uncle = on_smaller ? g.greater : g.smaller;
    // Red uncle: the black moves down from the grandparent to both its children, which keeps each
    // path's count. The grandparent, now red, may clash with its own parent, so the loop goes on
    // from there.
    if (is_red(area, uncle)) {
      node_ref(area, parent).colour = kKeyTreeBlack;
      node_ref(area, uncle).colour = kKeyTreeBlack;
      g.colour = kKeyTreeRed;
      at = grand;
      continue;
    }
    // An inner grandchild first turns outer, then the grandparent turns.
    if (on_smaller && node_ref(area, parent).greater == at) {
      rt_tree_rotate_greater(area, node_at(area, parent), root);
      // The rotation put `at` above its old parent. Swapping the names makes `parent` the upper
      // one again, so the steps below fit both shapes: grandparent 30, parent 10 and node 20 end
      // as 20 over 10 and 30.
      std::swap(at, parent);
    } else if (!on_smaller && node_ref(area, parent).smaller == at) {
      rt_tree_rotate_smaller(area, node_at(area, parent), root);
      std::swap(at, parent);
    }
    // The middle key ends on top in black, over two reds, so the loop test then fails.
    node_ref(area, parent).colour = kKeyTreeBlack;
    g.colour = kKeyTreeRed;
    if (on_smaller) {
      rt_tree_rotate_smaller(area, &g, root);
    } else {
      rt_tree_rotate_greater(area, &g, root);
    }
  }
  // The first node of a tree arrives red, and recolouring can redden the root. Black here is what
  // guarantees that a red parent has a parent of its own.
  node_ref(area, root).colour = kKeyTreeBlack;
}

// Restores the black height after a black node left the place now held by `at`
// (possibly the null offset, hence the parent is passed along).
void remove_fixup(const SharedDynMem& area, int32_t at, int32_t parent, int32_t& root) {
  // Paths through `at` are one black short. A red `at` makes this up by turning black at the end;
  // at the root the shortage is the same for the whole tree and no longer matters.
  while (at != root && !is_red(area, at)) {
    KeyTreeNode& p = node_ref(area, parent);
    // Also right for a null `at`: the sibling is a real node, so only one side can match.
    const bool on_smaller = p.smaller == at;
    // The sibling exists: its side has a black height of at least one.
    int32_t sibling = on_smaller ? p.greater : p.smaller;
    // Red sibling: a rotation brings up one of its black children as the new sibling, so the cases
    // below deal with a black one only.
    if (is_red(area, sibling)) {
      node_ref(area, sibling).colour = kKeyTreeBlack;
      p.colour = kKeyTreeRed;
      if (on_smaller) {
        rt_tree_rotate_greater(area, &p, root);
      } else {
        rt_tree_rotate_smaller(area, &p, root);
      }
      sibling = on_smaller ? p.greater : p.smaller;
    }
    KeyTreeNode& s = node_ref(area, sibling);
    const int32_t outer = on_smaller ? s.greater : s.smaller;
    const int32_t inner = on_smaller ? s.smaller : s.greater;
    if (!is_red(area, outer) && !is_red(area, inner)) {
      // Reddening the sibling takes a black off its side too. Both sides of the parent now agree,
      // but the parent's whole subtree is one short, so the repair moves up to it.
      s.colour = kKeyTreeRed;
      at = parent;
      parent = p.parent;
      continue;
    }
    // Only the inner child is red: this rotation turns the shape into the one with a red outer
    // child, which the final step needs.
    if (!is_red(area, outer)) {
      node_ref(area, inner).colour = kKeyTreeBlack;
      s.colour = kKeyTreeRed;
      if (on_smaller) {
        rt_tree_rotate_smaller(area, &s, root);
      } else {
        rt_tree_rotate_greater(area, &s, root);
      }
      sibling = inner;
    }
    // The sibling rises with the parent's colour while the parent goes down black on the short
    // side, which gains the missing black. Blackening the outer child makes up for the black
    // sibling that left the other side.
    KeyTreeNode& top = node_ref(area, sibling);
    top.colour = p.colour;
    p.colour = kKeyTreeBlack;
    node_ref(area, on_smaller ? top.greater : top.smaller).colour = kKeyTreeBlack;
    if (on_smaller) {
      rt_tree_rotate_greater(area, &p, root);
    } else {
      rt_tree_rotate_smaller(area, &p, root);
    }
    // Ends the loop. Read after the rotation, which may have changed the root word.
    at = root;
  }
  // `at` is null when the last node left the tree or a childless black root remains unreached by
  // the loop.
  if (at != kNullOffset) node_ref(area, at).colour = kKeyTreeBlack;
}

// The first node whose name compares with `name` above `floor` (0: orders after it,
// -1: does not order before it).
KeyTreeNode* first_name_above(const SharedDynMem& area, int32_t root, std::string_view name,
                              const KeyTreeOrder& order, int floor) {
  // A hit moves to the smaller side to look for an earlier one, so the last hit is the first in
  // order. For nodes A, B, B(1), C and the name B, a floor of -1 gives B and a floor of 0 gives C.
  KeyTreeNode* found = nullptr;
  for (int32_t at = root; at != kNullOffset;) {
    KeyTreeNode& n = node_ref(area, at);
    if (order.names(rt_tree_key_name(&n), name) > floor) {
      found = &n;
      at = n.smaller;
    } else {
      at = n.greater;
    }
  }
  return found;
}

}  // namespace

KeyTreeNode* rt_tree_insert(KeyTreeNode* node, const SharedDynMem& area, int32_t& root,
                            const KeyTreeOrder& order) {
  // Stays at the null offset when the tree is empty, which makes the node the root.
  KeyTreePlace place;
  for (int32_t at = root; at != kNullOffset;) {
    KeyTreeNode& n = node_ref(area, at);
    place.parent = at;
    place.greater = order.node_to_node(&n, node) <= 0;
    at = place.greater ? n.greater : n.smaller;
  }
  rt_tree_insert_at(node, area, root, place);
  return node_at(area, root);
}

void rt_tree_insert_at(KeyTreeNode* node, const SharedDynMem& area, int32_t& root, KeyTreePlace place) {
  const int32_t offset = dynmem_offset(area, node);
  node->parent = place.parent;
  // Old links are overwritten, so a node taken out of another tree can be passed in. Its key and
  // payload are not touched.
  node->greater = node->smaller = kNullOffset;
  node->colour = kKeyTreeRed;
  if (place.parent == kNullOffset) {
    root = offset;
  } else {
    KeyTreeNode& parent = node_ref(area, place.parent);
    (place.greater ? parent.greater : parent.smaller) = offset;
  }
  insert_fixup(area, offset, root);
}

KeyTreeNode* rt_tree_successor(const SharedDynMem& area, const KeyTreeNode* node) {
  return node_at(area, successor(area, dynmem_offset(area, node)));
}

KeyTreeNode* rt_tree_predecessor(const SharedDynMem& area, const KeyTreeNode* node) {
  return node_at(area, neighbour(area, dynmem_offset(area, node), &KeyTreeNode::smaller, &KeyTreeNode::greater));
}

KeyTreePlace rt_tree_place_between(const SharedDynMem& area, const KeyTreeNode* lower, const KeyTreeNode* upper) {
  // With a greater subtree below it, the lower node's successor is that subtree's
  // smallest node, which has no smaller child.
  if (lower != nullptr && lower->greater == kNullOffset) return {dynmem_offset(area, lower), true};
  // Here `upper` has no smaller child: it is the successor described above, or the first node when
  // `lower` is null. `upper` itself is not null, since a last node as `lower` has no greater child
  // and was dealt with before.
  return {dynmem_offset(area, upper), false};
}

void rt_tree_rotate_greater(const SharedDynMem& area, KeyTreeNode* node, int32_t& root) {
  rotate(area, node, root, &KeyTreeNode::greater, &KeyTreeNode::smaller);
}

void rt_tree_rotate_smaller(const SharedDynMem& area, KeyTreeNode* node, int32_t& root) {
  rotate(area, node, root, &KeyTreeNode::smaller, &KeyTreeNode::greater);
}

void rt_tree_remove(KeyTreeNode* node, const SharedDynMem& area, int32_t& root) {
  const int32_t offset = dynmem_offset(area, node);
  // The colour that disappears from its position: the node's own with at most one child, else that
  // of the successor, which takes on the node's colour.
  uint16_t removed_colour = node->colour;
  int32_t moved;          // what takes the vacated place, maybe the null offset
  int32_t moved_parent;   // its parent, known even when it is the null offset
  if (node->smaller == kNullOffset || node->greater == kNullOffset) {
    moved = node->smaller == kNullOffset ? node->greater : node->smaller;
    moved_parent = node->parent;
    transplant(area, root, offset, moved);
  } else {
    // As the smallest of its subtree it has no smaller child, so only its greater child needs a
    // new place.
    const int32_t next = smallest(area, node->greater);
    KeyTreeNode& n = node_ref(area, next);
    removed_colour = n.colour;
    moved = n.greater;
    if (n.parent == offset) {
      // The successor hangs directly below the node and keeps its greater child, so the gap is
      // under the successor itself. Its parent word still names the node that is leaving.
      moved_parent = next;
    } else {
      moved_parent = n.parent;
      // The successor's greater child must be hung in its old place before the link to it is
      // overwritten.
      transplant(area, root, next, n.greater);
      n.greater = node->greater;
      node_ref(area, n.greater).parent = next;
    }
    transplant(area, root, offset, next);
    n.smaller = node->smaller;
    node_ref(area, n.smaller).parent = next;
    n.colour = node->colour;
  }
  // A red node's departure changes no count of blacks, so the tree needs no repair then.
  if (removed_colour == kKeyTreeBlack) remove_fixup(area, moved, moved_parent, root);
}

KeyTreeNode* dynmem_tree_first(const SharedDynMem& area, int32_t root) {
  return root == kNullOffset ? nullptr : node_at(area, smallest(area, root));
}

KeyTreeNode* dynmem_tree_last(const SharedDynMem& area, int32_t root) {
  return root == kNullOffset ? nullptr : node_at(area, greatest(area, root));
}

KeyTreeNode* dynmem_tree_next(const SharedDynMem& area, int32_t root, const void* key,
                              const KeyTreeOrder& order) {
  // The key need not be in the tree, so a walk can go on from a key whose node has been removed.
  return rt_tree_search_after(area, root, [&](const KeyTreeNode* n) { return order.node_to_key(n, key, false); });
}

KeyTreeNode* dynmem_tree_prev(const SharedDynMem& area, int32_t root, const void* key, bool empty_last,
                              const KeyTreeOrder& order) {
  KeyTreeNode* found = nullptr;
  for (int32_t at = root; at != kNullOffset;) {
    KeyTreeNode& n = node_ref(area, at);
    // With `empty_last`, a key A("") orders after A(1) and A(2), so the search ends on A(2), the
    // last child.
    if (order.node_to_key(&n, key, empty_last) < 0) {
      found = &n;
      at = n.greater;
    } else {
      at = n.smaller;
    }
  }
  return found;
}

KeyTreeNode* dynmem_tree_find(const SharedDynMem& area, int32_t root, const void* key,
                              const KeyTreeOrder& order) {
  KeyTreePlace place;
  return dynmem_tree_find_place(area, root, key, order, place);
}

KeyTreeNode* dynmem_tree_find_place(const SharedDynMem& area, int32_t root, const void* key,
                                    const KeyTreeOrder& order, KeyTreePlace& place) {
  // `place` is written only when no node matches; after a hit it keeps what it held.
  return rt_tree_search(
      area, root, [&](const KeyTreeNode* n) { return order.node_to_key(n, key, false); }, place);
}

KeyTreeNode* dynmem_tree_find_name(const SharedDynMem& area, int32_t root, std::string_view name,
                                   const KeyTreeOrder& order) {
  for (int32_t at = root; at != kNullOffset;) {
    KeyTreeNode& n = node_ref(area, at);
    const int c = order.names(rt_tree_key_name(&n), name);
    // A subscripted node of the same name orders after the bare one, so the search turns to the
    // smaller side there: from A(1) it goes on towards A.
    if (c == 0 && n.subscript_count == 0) return &n;
    at = c < 0 ? n.greater : n.smaller;
  }
  return nullptr;
}

KeyTreeNode* dynmem_tree_first_of_name(const SharedDynMem& area, int32_t root, std::string_view name,
                                       const KeyTreeOrder& order) {
  KeyTreeNode* found = first_name_above(area, root, name, order, -1);
  // The node found may belong to a later name: with only A and C in the tree, a search for B
  // arrives at C and must give null.
  return found && order.names(rt_tree_key_name(found), name) == 0 ? found : nullptr;
}

KeyTreeNode* dynmem_tree_next_name(const SharedDynMem& area, int32_t root, std::string_view name,
                                   const KeyTreeOrder& order) {
  return first_name_above(area, root, name, order, 0);
}

KeyTreeNode* dynmem_tree_prev_name(const SharedDynMem& area, int32_t root, std::string_view name,
                                   const KeyTreeOrder& order) {
  KeyTreeNode* found = nullptr;
  for (int32_t at = root; at != kNullOffset;) {
    KeyTreeNode& n = node_ref(area, at);
    // The name's own nodes compare as 0 and are passed over. With A, A(1) and B in the tree, B
    // gives A(1), the last node of the name before it.
    if (order.names(rt_tree_key_name(&n), name) < 0) {
      found = &n;
      at = n.greater;
    } else {
      at = n.smaller;
    }
  }
  return found;
}

}  // namespace kovra
