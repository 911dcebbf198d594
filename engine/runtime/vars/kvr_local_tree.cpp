// The node operations of the variable trees: storing a value without ever leaving a
// half-made node, removing nodes, subtrees and names, and the name markers of NEW.
#include <cstring>

#include "engine/runtime/vars/kvr_local_internal.h"
#include "engine/core/rt_error.h"
#include "engine/storage/shared/db_linear_key.h"
#include "engine/storage/shared/db_wait_checks.h"
#include "engine/storage/shared/db_stat.h"

namespace kovra {

namespace {

// Long removals yield to the safe point and the interrupt check now and then.
constexpr int kRemovalsPerCheck = 256;

void count_removal(int& removed) {
  // The count goes up before the test, so the first check comes at removal 256 and the next at
  // 512. The node is already out of the tree by then.
  if (++removed % kRemovalsPerCheck == 0) db_wait_checks();
}

}  // namespace

[[noreturn]] void kvr_local_raise_store(int line) { rt_raise_kind(ek_store, kLocalModule, line); }

bool kvr_local_has_name(int32_t root, std::string_view name) {
  return dynmem_tree_find_name(dynmem_local_area(), root, name, rt_linear_key_order()) != nullptr;
}

// False only when no block can be had, and then the node still holds its old value, since nothing
// is written before the allocation succeeds.
bool kvr_local_put_value(KeyTreeNode* node, const Value* value) {
  LocalVarsMemory& area = dynmem_local_area();
  const std::size_t size = rt_var_size(value);
  void* const old = dynmem_address(area, node->payload);
  void* block = old;
  // Equal headers are taken to mean an equal size; otherwise up to four spare bytes are accepted.
  // A 10-byte value reuses a payload of 10 to 14 bytes, but 9 or 15 gets a new block.
  const bool fits = old && (rt_var_header(rt_var_at(old)) == rt_var_header(value) ||
                            (dynmem_payload_size(old) >= size && dynmem_payload_size(old) <= size + 4));
  if (!fits) {
    block = dynmem_alloc(area, uint32_t(size));
    if (!block) return false;
  }
  // The value may be the node's own (the FOR step reads it in place).
  std::memmove(block, value, size);
  // The old block goes only after the copy, because the value may lie inside it.
  if (block != old) {
    node->payload = dynmem_offset(area, block);
    dynmem_free(area, old);
  }
  stat_add(stat_locals_written);
  return true;
}

KeyTreeNode* kvr_local_insert_node(int32_t& root, KeyTreePlace place, const KeyTreeNode* image,
                                   std::size_t length, const Value* value, StoreLines lines) {
  LocalVarsMemory& area = dynmem_local_area();
  KeyTreeNode* node = rt_linear_node_from_image(image, length, area);
  if (!node) kvr_local_raise_store(lines.node);
  rt_tree_insert_at(node, area, root, place);
  kvr_local_note_insert(place.parent);
  // The node is already linked here, so a failed store must unlink it before raising, or the tree
  // would keep a node without a value.
  if (!kvr_local_put_value(node, value)) {
    kvr_local_remove_node(root, node);
    kvr_local_raise_store(lines.first);
  }
  return node;
}

KeyTreeNode* kvr_local_set_node(int32_t& root, LocalKey& key, const Value* value, StoreLines lines) {
  const LocalFinger finger = kvr_local_finger(root, key.image());
  KeyTreeNear near = finger.near();
  KeyTreePlace place;
  // One search gives either the node or the place to insert it, so a new key needs no second
  // descent.
  KeyTreeNode* node = rt_linear_find_place_near(dynmem_local_area(), root, key.image(), near, place);
  if (!node) {
    node = kvr_local_insert_node(root, place, key.image(), key.length, value, lines);
  } else if (!kvr_local_put_value(node, value)) {
    kvr_local_raise_store(lines.replaced);
  }
  finger.keep(node, near);
  return node;
}

void kvr_local_remove_node(int32_t& root, KeyTreeNode* node) {
  rt_frame_locals_changed();
  LocalVarsMemory& area = dynmem_local_area();
  rt_tree_remove(node, area, root);
  // The payload goes first: its offset is read from the node itself.
  dynmem_free(area, dynmem_address(area, node->payload));
  dynmem_free(area, node);
}

int kvr_local_remove_descendants(int32_t& root, const KeyTreeNode* key) {
  const LocalVarsMemory& area = dynmem_local_area();
  int removed = 0;
  for (;;) {
    // Each round searches again from the key, as the node found last is freed. The key's own node
    // is not its descendant and stays.
    KeyTreeNode* next = rt_linear_next(area, root, key, false);
    if (!next || !rt_linear_key_is_descendant(next, key)) return removed;
    kvr_local_remove_node(root, next);
    count_removal(removed);
  }
}

// The name is compared again after every removal, so its bytes must not lie in a node of this
// tree.
int kvr_local_erase_name(int32_t& root, std::string_view name) {
  const LocalVarsMemory& area = dynmem_local_area();
  int removed = 0;
  while (KeyTreeNode* node = dynmem_tree_first_of_name(area, root, name, rt_linear_key_order())) {
    kvr_local_remove_node(root, node);
    count_removal(removed);
  }
  return removed;
}

void kvr_local_add_new_name(StackFrame& frame, const Value* name, int line) {
  // A name already marked at this level returns early, leaving one marker and no change notice.
  if (kvr_local_has_name(frame.new_tree, rt_var_string_view(name))) return;
  LocalVarsMemory& area = dynmem_local_area();
  RefRecord ref = kvr_local_name_ref(name);
  KeyTreeNode* node = rt_linear_new_node(ref, area);
  if (!node) kvr_local_raise_store(line);
  rt_tree_insert(node, area, frame.new_tree, rt_linear_key_order());
  rt_frame_locals_changed();
}

}  // namespace kovra
