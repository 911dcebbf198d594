// Reading and storing values of local variables: GET, $GET, $DATA, SET, $INCREMENT,
// SET $BIT, the by-name SET of the debugger and the reads and SETs at the
// interpreter's name sites (the FOR step's among them).
#include <cstring>

#include "engine/runtime/vars/kvr_local_internal.h"
#include "engine/core/rt_binary_oper.h"
#include "engine/core/rt_error.h"
#include "engine/functions/rt_func_bit.h"
#include "engine/storage/shared/db_linear_key.h"
#include "engine/storage/shared/db_stat.h"

namespace kovra {

namespace {

constexpr StoreLines kSetLines{1419, 1478, 1463};

const Value* as_value(const RefRecord& ref) { return reinterpret_cast<const Value*>(&ref); }

// A new value into a node: an int32 over an int32 copied in place here (the loops'
// commonest store), any other as kvr_local_put_value stores it.
bool put(KeyTreeNode* node, const Value* value) {
  void* const old = dynmem_address(dynmem_local_area(), node->payload);
  if (old == nullptr || rt_var_kind(value) != vk_int32 || rt_var_header(rt_var_at(old)) != rt_var_header(value))
    return kvr_local_put_value(node, value);
  // The value may be the node's own (the FOR step reads it in place).
  unsigned char bytes[6];
  std::memcpy(bytes, value, sizeof bytes);
  std::memcpy(old, bytes, sizeof bytes);
  stat_add_batched(stat_locals_written);
  return true;
}

// The node of an unsubscripted variable seen from the current level, or null, and in
// `settable` whether a SET may store into it at once: kept from an earlier look-up, else
// looked up and kept for the next one.
KeyTreeNode* find_named(const Value* name, bool* settable) {
  if (KeyTreeNode* kept = kvr_local_kept_node(rt_var_string_view(name), settable)) return kept;
  RefRecord ref = kvr_local_name_ref(name);
  RefRecord renamed;
  LocalKey key;
  const LocalPlace place = kvr_local_place_key(ref, -1, false, renamed, key);
  KeyTreeNode* node = rt_linear_find(dynmem_local_area(), *place.root, key.image());
  if (node) {
    kvr_local_keep_node(rt_var_string_view(name), place.level, node);
    *settable = kvr_local_settable(place.level);
  }
  return node;
}

// The node of a reference looked up from a level, or null; an unsubscripted variable
// seen from the current level as find_named finds it.
KeyTreeNode* find_node(RefRecord& ref, int level, LocalKey& key) {
  stat_add(stat_locals_read);
  bool settable;
  if (ref.count == 0 && level < 0) return find_named(ref.name, &settable);
  RefRecord renamed;
  const LocalPlace place = kvr_local_place_key(ref, level, false, renamed, key);
  return rt_linear_find(dynmem_local_area(), *place.root, key.image());
}

[[noreturn]] void raise_undefined_name(const Value* name) {
  const RefRecord ref = kvr_local_name_ref(name);
  rt_raise_mcode(6, ek_undefined, kLocalModule, 1151, as_value(ref));
}

// SET from the current level: into the kept node of an unsubscripted variable when a SET
// may store into it at once, else into the owner's tree, the node of an unsubscripted
// variable kept then. The node, and in `settable` whether a SET may store into it at once.
KeyTreeNode* store(RefRecord& ref, const Value* value, bool* settable) {
  if (ref.count == 0) {
    KeyTreeNode* kept = kvr_local_kept_node(rt_var_string_view(ref.name), settable);
    if (kept && *settable) {
      if (!put(kept, value)) kvr_local_raise_store(kSetLines.replaced);
      return kept;
    }
  }
  LocalKey key;
  kvr_local_check(ref, key);
  RefRecord renamed;
  const LocalPlace place = kvr_local_place_key(ref, -1, true, renamed, key);
  KeyTreeNode* node = kvr_local_set_node(*place.root, key, value, kSetLines);
  *settable = kvr_local_settable(place.level);
  if (ref.count == 0) kvr_local_keep_node(rt_var_string_view(ref.name), place.level, node);
  return node;
}

// $DATA: 1 for the node itself, 10 when a node lies below it.
int data_of(RefRecord& ref, int level, LocalKey& key, const KeyTreeNode** node) {
  stat_add(stat_locals_read);
  RefRecord renamed;
  const LocalPlace place = kvr_local_place_key(ref, level, false, renamed, key);
  const LocalVarsMemory& area = dynmem_local_area();
  *node = rt_linear_find(area, *place.root, key.image());
  const KeyTreeNode* next = rt_linear_next(area, *place.root, key.image(), false);
  return (*node ? 1 : 0) + (next && rt_linear_key_is_descendant(next, key.image()) ? 10 : 0);
}

}  // namespace

const Value* kvr_local_get(RefRecord& ref) {
  LocalKey key;
  kvr_local_check(ref, key);
  const KeyTreeNode* node = find_node(ref, -1, key);
  if (!node) rt_raise_mcode(6, ek_undefined, kLocalModule, 1254, as_value(ref));
  return rt_var_push_copy(kvr_local_node_value(node));
}

const Value* kvr_local_get_defined(RefRecord& ref, bool null_when_absent) {
  LocalKey key;
  kvr_local_check(ref, key);
  if (const KeyTreeNode* node = find_node(ref, -1, key)) return rt_var_push_copy(kvr_local_node_value(node));
  return null_when_absent ? nullptr : rt_var_shared_empty();
}

const Value* kvr_local_get_at(uint8_t* slot, const Value* name) {
  stat_add(stat_locals_read);
  bool settable;
  KeyTreeNode* node = find_named(name, &settable);
  if (!node) raise_undefined_name(name);
  kvr_local_keep_site(slot, node, settable);
  return rt_var_push_copy(kvr_local_node_value(node));
}

const Value* kvr_local_find_at(uint8_t* slot, const Value* name, KeyTreeNode** node) {
  stat_add(stat_locals_read);
  bool settable;
  *node = find_named(name, &settable);
  if (*node == nullptr) return nullptr;
  kvr_local_keep_site(slot, *node, settable);
  return kvr_local_node_value(*node);
}

void kvr_local_store_value(KeyTreeNode* node, const Value* value) {
  if (!put(node, value)) kvr_local_raise_store(1531);
}

const Value* kvr_local_data(RefRecord& ref, int level, const Value** value) {
  LocalKey key;
  kvr_local_check(ref, key);
  const KeyTreeNode* node;
  const int data = data_of(ref, level, key, &node);
  if (value) *value = node ? rt_var_push_copy(kvr_local_node_value(node)) : nullptr;
  return rt_var_push_int(data);
}

void kvr_local_set(RefRecord& ref, const Value* value) {
  bool settable;
  store(ref, value, &settable);
}

void kvr_local_set_at(uint8_t* slot, const Value* name, const Value* value) {
  if (const LocalSite* site = kvr_local_site(slot); site && site->settable) {
    if (!put(site->node, value)) kvr_local_raise_store(kSetLines.replaced);
    return;
  }
  RefRecord ref = kvr_local_name_ref(name);
  bool settable;
  KeyTreeNode* node = store(ref, value, &settable);
  kvr_local_keep_site(slot, node, settable);
}

void kvr_local_set_by_name(const Value* name, const Value* value) {
  RefRecord ref = kvr_local_name_ref(name);
  kvr_local_set(ref, value);
}

const Value* kvr_local_increment(RefRecord& ref, const Value* increment) {
  LocalKey key;
  kvr_local_check(ref, key);
  RefRecord renamed;
  const LocalPlace place = kvr_local_place_key(ref, -1, true, renamed, key);
  const KeyTreeNode* node = rt_linear_find(dynmem_local_area(), *place.root, key.image());
  const Value* sum = rt_binary_oper_add(node ? kvr_local_node_value(node) : rt_var_shared_empty(),
                                        increment ? increment : rt_var_push_int(1));
  kvr_local_set_node(*place.root, key, sum, kSetLines);
  return sum;
}

void kvr_local_set_bit_node(RefRecord& ref, const Value* position, const Value* bit) {
  LocalKey key;
  kvr_local_check(ref, key);
  RefRecord renamed;
  const LocalPlace place = kvr_local_place_key(ref, -1, true, renamed, key);
  const KeyTreeNode* node = rt_linear_find(dynmem_local_area(), *place.root, key.image());
  const Value* value =
      rt_func_bit_set(node ? kvr_local_node_value(node) : nullptr, rt_var_int32(position), bit, nullptr);
  kvr_local_set_node(*place.root, key, value, kSetLines);
}

}  // namespace kovra
