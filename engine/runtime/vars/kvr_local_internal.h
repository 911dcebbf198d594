// The inside of kvr_local that its files share: where a name's nodes live once the
// scoping rules and links are followed, the node operations of the variable trees, and
// the order of the visible names.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "engine/runtime/vars/kvr_local.h"
#include "engine/runtime/interp/rt_frame.h"
#include "engine/core/rt_key.h"
#include "engine/storage/shared/db_dynmem.h"
#include "engine/storage/shared/db_linear_key.h"

namespace kovra {

inline constexpr char kLocalModule[] = "kvr_local";

// A local RefRecord of the name alone.
RefRecord kvr_local_name_ref(const Value* name);

// The frame of a level; -1, or a level that is not one of the process's, is the current one.
StackFrame& kvr_local_frame(int level);

// The owner of a name, looked up from a level (as kvr_local_frame takes it) down: a level
// that NEWed it (by name, argumentless or by leaving it out of an exclusive NEW) owns it;
// a by-reference link renames it and goes on at the link's level; below level 0 it is
// level 0's. With `create` a name owned through an argumentless or exclusive NEW enters
// that level's new_tree (SET makes it the level's own).
LocalOwner kvr_local_owner(const Value* name, int level, bool create);

// Where a reference's nodes live: the owner level's var_tree, and the reference as the
// owner knows it (the given one, or a copy in `renamed` carrying the linked name).
struct LocalPlace {
  int level;
  int32_t* root;
  RefRecord* ref;
};
LocalPlace kvr_local_place(RefRecord& ref, int level, bool create, RefRecord& renamed);

// The key of a reference, each subscript encoded once, or nothing yet (length 0).
struct LocalKey {
  LinearKeyBuffer buffer;
  std::size_t length = 0;
  KeyTreeNode* image() { return buffer.image(); }
};
// kvr_local_place, and the key under the name the owner knows: the one made already
// (renamed when a link renames the reference), or else made now.
LocalPlace kvr_local_place_key(RefRecord& ref, int level, bool create, RefRecord& renamed, LocalKey& key);

// The node of an unsubscripted variable kept by its name (kvr_local_name_cache.cpp):
// the node and, in `settable`, whether a SET may store into it at once (its owner level
// makes no name its own through an argumentless or exclusive NEW, so the SET would not
// add the name to that level's NEW list), or null when none is kept for the locals'
// generation of now. Only nodes found from the current level are kept.
KeyTreeNode* kvr_local_kept_node(std::string_view name, bool* settable);
void kvr_local_keep_node(std::string_view name, int level, const KeyTreeNode* node);
// Whether a SET may store into a node the level owns at once.
bool kvr_local_settable(int level);
// The node of a name site (kvr_local.h) kept for the locals' generation of now: an entry
// taken in turn, its index written into the slot.
void kvr_local_keep_site(uint8_t* slot, KeyTreeNode* node, bool settable);

// The finger of a tree for a key's parent (the key less its last subscript;
// kvr_local_finger.cpp): the node the last SET below that parent found or inserted in
// the tree, while no node has left a tree since, with the node after it when that is
// known and no node has been inserted beside either of them since. near() gives them
// (no node: none kept); keep() makes a node the finger, with what the search learnt of
// the node after it.
struct LocalFingerEntry {
  const int32_t* root;
  uint64_t generation;
  int32_t node;
  int32_t next;     // the null offset: the node is the last; kNextUnknown: not known
  uint32_t stamp;   // the count of inserts when kept
  uint32_t tag;
};
struct LocalFinger {
  LocalFingerEntry* entry;
  const int32_t* root;
  uint32_t tag;
  KeyTreeNear near() const;
  void keep(const KeyTreeNode* node, const KeyTreeNear& near) const;
};
LocalFinger kvr_local_finger(const int32_t& root, const KeyTreeNode* key);
// Every insert into a variable tree tells the fingers the node it hung the new one from
// (kvr_local_insert_node does).
void kvr_local_note_insert(int32_t parent);

// The subscript checks every access runs first ($ORDER and $QUERY make their own); a
// subscripted reference's key is made in the same pass.
void kvr_local_check(RefRecord& ref, LocalKey& key);

// A value block's Value; a node of a var_tree always has one.
inline const Value* kvr_local_node_value(const KeyTreeNode* node) {
  return rt_var_at(dynmem_address(dynmem_local_area(), node->payload));
}
// The node of the name alone in a new_tree, kept_tree or link_tree.
bool kvr_local_has_name(int32_t root, std::string_view name);

// STORE: the area is full.
[[noreturn]] void kvr_local_raise_store(int line);

// The error lines of the operations that store values: a new node, the first value
// block of a node, a value block that replaces another.
struct StoreLines {
  int node;
  int first;
  int replaced;
};
// SET of a key in a tree: a missing node is made and inserted where the search for it
// (from the tree's finger for the key's parent) ended; the value goes into its block,
// and the node becomes the finger. On STORE a node made here leaves the tree again
// and an existing node keeps its old value.
KeyTreeNode* kvr_local_set_node(int32_t& root, LocalKey& key, const Value* value, StoreLines lines);
// A node from a key image, inserted at the place where a search found the key missing,
// then given the value, on the terms of kvr_local_set_node.
KeyTreeNode* kvr_local_insert_node(int32_t& root, KeyTreePlace place, const KeyTreeNode* image,
                                   std::size_t length, const Value* value, StoreLines lines);
// The value into the node's block: in place when the header is the same or the block
// fits within 4 bytes, else in a new block. False when the area is full: nothing changed.
bool kvr_local_put_value(KeyTreeNode* node, const Value* value);

// Takes a node out of its tree and frees it with its payload.
void kvr_local_remove_node(int32_t& root, KeyTreeNode* node);
// Removes the nodes below a key image, then every node of a name; each returns the
// count. The safe point and the interrupt check run every 256 removals.
int kvr_local_remove_descendants(int32_t& root, const KeyTreeNode* key);
int kvr_local_erase_name(int32_t& root, std::string_view name);

// The name enters the level's new_tree unless it is there.
void kvr_local_add_new_name(StackFrame& frame, const Value* name, int line);

// Whether an exclusion list names the name.
bool kvr_local_in_list(const ExclusionList& list, std::string_view name);

// The next (direction 1) or previous (-1) visible name that has nodes, after `name` (the
// empty name: from the start, or backwards from the end); false when there is none.
bool kvr_local_next_name(std::string& name, int direction);
// Runs `apply` on the reference of each such name in order, except the listed ones, with
// the safe point and the interrupt check before each.
void kvr_local_each_name(const ExclusionList* except, const std::function<void(RefRecord&)>& apply);

}  // namespace kovra
