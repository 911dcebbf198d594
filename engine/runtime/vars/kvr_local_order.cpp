// The walks over local variables: $ORDER over subscripts and over the visible names,
// and $QUERY.
#include "engine/runtime/vars/kvr_local_internal.h"
#include "engine/core/rt_error.h"
#include "engine/core/rt_reftext.h"
#include "engine/storage/shared/db_linear_key.h"
#include "engine/storage/shared/db_name_context.h"
#include "engine/storage/shared/db_wait_checks.h"
#include "engine/storage/shared/db_stat.h"

namespace kovra {

namespace {

int direction_of(const Value* direction, int line) {
  if (!direction) return 1;
  const int32_t d = rt_var_int32(rt_var_int_of(direction));
  if (d != 1 && d != -1) rt_raise_kind(ek_function, kLocalModule, line);
  return d;
}

const Value* push_empty() { return rt_var_alloc_string(0); }

// The checks of a walk's reference, whose last subscript may be empty, and its key.
void check_walk(RefRecord& ref, LocalKey& key) {
  rt_name_utils_check_null(ref, false);
  key.length = rt_linear_make_checked_key(ref, key.image());
}

// The same variable as the key.
bool same_variable(const KeyTreeNode* node, const KeyTreeNode* key) {
  return rt_linear_key_order().names(rt_tree_key_name(node), rt_tree_key_name(key)) == 0;
}

// The first name of a tree after (or before) the name; backwards from the empty name,
// the last.
const KeyTreeNode* neighbour_name(int32_t root, std::string_view name, int direction) {
  const LocalVarsMemory& area = dynmem_local_area();
  const KeyTreeOrder& order = rt_linear_key_order();
  if (direction > 0) return dynmem_tree_next_name(area, root, name, order);
  return name.empty() ? dynmem_tree_last(area, root) : dynmem_tree_prev_name(area, root, name, order);
}

// A name the current level sees and that has nodes where it resolves.
bool name_defined(const std::string& name) {
  const StringStackMark mark;
  const LocalOwner owner = kvr_local_owner(rt_var_push_bytes(name.size(), name.data()), -1, false);
  return dynmem_tree_first_of_name(dynmem_local_area(), rt_frame_at(owner.level)->var_tree,
                                   rt_var_string_view(owner.name), rt_linear_key_order()) != nullptr;
}

const Value* subscript_order(RefRecord& ref, LocalKey& key, int direction) {
  RefRecord renamed;
  const LocalPlace place = kvr_local_place_key(ref, -1, false, renamed, key);
  const LocalVarsMemory& area = dynmem_local_area();
  const KeyTreeNode* node =
      direction > 0 ? rt_linear_next(area, *place.root, key.image(), true)
                    : dynmem_tree_prev(area, *place.root, key.image(), rt_linear_ends_with_empty(ref), rt_linear_key_order());
  // The node answers with its subscript at the key's last place when it lies under the
  // key's parent; backwards the parent itself may come first: nothing lies before it under it.
  const uint8_t* at = nullptr;
  int last = 0;
  if (!node || !same_variable(node, key.image()) ||
      rt_gbl_key_compare_last(rt_tree_key_subscripts(key.image()), ref.count, rt_tree_key_subscripts(node),
                              node->subscript_count, &at, &last) != 0)
    return push_empty();
  return rt_gbl_key_decode_subscript(at);
}

}  // namespace

bool kvr_local_next_name(std::string& name, int direction) {
  dynmem_local_area_open();
  const KeyTreeOrder& order = rt_linear_key_order();
  for (;;) {
    const KeyTreeNode* best = nullptr;
    for (int l = rt_frame_level(); l >= 0; --l) {
      const StackFrame& frame = *rt_frame_at(l);
      for (const int32_t root : {frame.link_tree, frame.var_tree}) {
        const KeyTreeNode* candidate = neighbour_name(root, name, direction);
        if (candidate &&
            (!best || order.names(rt_tree_key_name(candidate), rt_tree_key_name(best)) * direction < 0)) {
          best = candidate;
        }
      }
      // Nothing below an argumentless NEW shows through it.
      if (frame.new_all) break;
    }
    if (!best) return false;
    name = rt_tree_key_name(best);
    // A name hidden here, or one that resolves to no nodes, is passed over.
    if (name_defined(name)) return true;
  }
}

void kvr_local_each_name(const ExclusionList* except, const std::function<void(RefRecord&)>& apply) {
  std::string name;
  while (kvr_local_next_name(name, 1)) {
    db_wait_checks();
    if (except && kvr_local_in_list(*except, name)) continue;
    const StringStackMark mark;
    RefRecord ref = kvr_local_name_ref(rt_var_push_bytes(name.size(), name.data()));
    apply(ref);
  }
}

const Value* kvr_local_order(RefRecord& ref, const Value* direction) {
  const int d = direction_of(direction, 676);
  stat_add(stat_locals_read);
  if (ref.count == 0) {
    std::string name(rt_var_string_view(ref.name));
    if (!kvr_local_next_name(name, d)) return push_empty();
    return rt_var_push_bytes(name.size(), name.data());
  }
  LocalKey key;
  check_walk(ref, key);
  return subscript_order(ref, key, d);
}

const Value* kvr_local_query(RefRecord& ref, const Value* direction) {
  const int d = direction_of(direction, 1014);
  stat_add(stat_locals_read);
  LocalKey key;
  check_walk(ref, key);
  RefRecord renamed;
  const LocalPlace place = kvr_local_place_key(ref, -1, false, renamed, key);
  const LocalVarsMemory& area = dynmem_local_area();
  const KeyTreeOrder& order = rt_linear_key_order();
  const KeyTreeNode* node = d > 0 ? rt_linear_next(area, *place.root, key.image(), false)
                                  : dynmem_tree_prev(area, *place.root, key.image(), rt_linear_ends_with_empty(ref), order);
  if (!node || !same_variable(node, key.image())) return push_empty();
  // Through a link the text names the variable as the caller wrote it.
  return rt_linear_format_ref(node, place.ref == &ref ? nullptr : ref.name);
}

}  // namespace kovra
