// Reading and storing values of local variables: GET, $GET, $DATA, SET, $INCREMENT,
// SET $BIT and the by-name forms of the parameter passing, the FOR loop and the debugger.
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

// The node of an unsubscripted variable kept from an earlier look-up, or null.
KeyTreeNode* kept_node(const Value* name) {
  bool settable;
  return kvr_local_kept_node(rt_var_string_view(name), &settable);
}

// The node of a reference looked up from a level, or null. The node of an unsubscripted
// variable found from the current level is kept for the next look-up.
KeyTreeNode* find_node(RefRecord& ref, int level, LocalKey& key) {
  stat_add(stat_locals_read);
  const bool by_name = ref.count == 0 && level < 0;
  if (by_name) {
    if (KeyTreeNode* kept = kept_node(ref.name)) return kept;
  }
  RefRecord renamed;
  const LocalPlace place = kvr_local_place_key(ref, level, false, renamed, key);
  KeyTreeNode* node = rt_linear_find(dynmem_local_area(), *place.root, key.image());
  if (by_name && node) kvr_local_keep_node(rt_var_string_view(ref.name), place.level, node);
  return node;
}

// The node of an unsubscripted variable seen from the current level, as find_node finds
// it; a kept node without making a reference record first.
KeyTreeNode* find_by_name(const Value* name) {
  if (KeyTreeNode* kept = kept_node(name)) {
    stat_add(stat_locals_read);
    return kept;
  }
  RefRecord ref = kvr_local_name_ref(name);
  LocalKey key;
  return find_node(ref, -1, key);
}

// The kept node of an unsubscripted variable that a SET may store into at once, or null.
KeyTreeNode* kept_for_set(const RefRecord& ref) {
  if (ref.count != 0) return nullptr;
  bool settable;
  KeyTreeNode* kept = kvr_local_kept_node(rt_var_string_view(ref.name), &settable);
  return kept && settable ? kept : nullptr;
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

const Value* kvr_local_get_by_name(const Value* name) {
  const KeyTreeNode* node = find_by_name(name);
  if (!node) {
    const RefRecord ref = kvr_local_name_ref(name);
    rt_raise_mcode(6, ek_undefined, kLocalModule, 1151, as_value(ref));
  }
  return rt_var_push_copy(kvr_local_node_value(node));
}

const Value* kvr_local_find_node(const Value* name, KeyTreeNode** node) {
  KeyTreeNode* found = find_by_name(name);
  if (node) *node = found;
  return found ? kvr_local_node_value(found) : nullptr;
}

void kvr_local_store_value(KeyTreeNode* node, const Value* value) {
  if (!kvr_local_put_value(node, value)) kvr_local_raise_store(1531);
}

const Value* kvr_local_data(RefRecord& ref, int level, const Value** value) {
  LocalKey key;
  kvr_local_check(ref, key);
  const KeyTreeNode* node;
  const int data = data_of(ref, level, key, &node);
  if (value) *value = node ? rt_var_push_copy(kvr_local_node_value(node)) : nullptr;
  return rt_var_push_int(data);
}

int kvr_local_data_by_name(const Value* name) {
  RefRecord ref = kvr_local_name_ref(name);
  LocalKey key;
  const KeyTreeNode* node;
  return data_of(ref, -1, key, &node);
}

void kvr_local_set(RefRecord& ref, const Value* value) {
  if (KeyTreeNode* kept = kept_for_set(ref)) {
    if (!kvr_local_put_value(kept, value)) kvr_local_raise_store(kSetLines.replaced);
    return;
  }
  LocalKey key;
  kvr_local_check(ref, key);
  RefRecord renamed;
  const LocalPlace place = kvr_local_place_key(ref, -1, true, renamed, key);
  KeyTreeNode* node = kvr_local_set_node(*place.root, key, value, kSetLines);
  if (ref.count == 0) kvr_local_keep_node(rt_var_string_view(ref.name), place.level, node);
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
