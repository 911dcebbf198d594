// Look-up: which level's tree holds a name, following NEW, exclusive NEW, argumentless
// NEW and by-reference links down the levels.
#include <cstring>

#include "engine/runtime/vars/kvr_local_internal.h"
#include "engine/storage/shared/db_linear_key.h"
#include "engine/storage/shared/db_name_context.h"

namespace kovra {

namespace {

// A link target: the level, then the name there as a counted string (a string Value).
struct LinkTarget {
  int level;
  const Value* name;
};

LinkTarget link_target(const KeyTreeNode* link) {
  const auto* block = static_cast<const char*>(dynmem_address(dynmem_local_area(), link->payload));
  int32_t level;
  std::memcpy(&level, block, sizeof level);
  return {level, rt_var_at(block + sizeof level)};
}

}  // namespace

RefRecord kvr_local_name_ref(const Value* name) {
  // No subscripts: the subscript slots are left as they are, never read.
  RefRecord ref;
  ref.header = uint16_t(vk_ref);
  ref.ref_kind = rk_local;
  ref.nspace = nullptr;
  ref.name = name;
  ref.count = 0;
  return ref;
}

StackFrame& kvr_local_frame(int level) {
  // Opening the area resets level 0's roots: before that they are not offsets.
  dynmem_local_area_open();
  const int current = rt_frame_level();
  return *rt_frame_at(level < 0 || level > current ? current : level);
}

LocalOwner kvr_local_owner(const Value* name, int level, bool create) {
  const LocalVarsMemory& area = dynmem_local_area();
  const KeyTreeOrder& order = rt_linear_key_order();
  const int current = rt_frame_level();
  for (int l = level < 0 || level > current ? current : level; l >= 0; --l) {
    StackFrame& frame = *rt_frame_at(l);
    // Most levels never NEW or link a name: their empty trees are passed over unsearched.
    if (frame.new_tree == kNullOffset && !frame.new_all && frame.kept_tree == kNullOffset &&
        frame.link_tree == kNullOffset)
      continue;
    const std::string_view n = rt_var_string_view(name);
    const bool named = kvr_local_has_name(frame.new_tree, n);
    if (named || frame.new_all || (frame.kept_tree != kNullOffset && !kvr_local_has_name(frame.kept_tree, n))) {
      if (create && !named) kvr_local_add_new_name(frame, name, 2806);
      return {l, name};
    }
    // A link always points below its level; the loop's step lands on the link's level.
    if (const KeyTreeNode* link = dynmem_tree_find_name(area, frame.link_tree, n, order)) {
      const LinkTarget target = link_target(link);
      if (target.level < l) {
        name = target.name;
        l = target.level + 1;
      }
    }
  }
  return {0, name};
}

LocalPlace kvr_local_place(RefRecord& ref, int level, bool create, RefRecord& renamed) {
  const LocalOwner owner = kvr_local_owner(ref.name, level, create);
  RefRecord* at = &ref;
  if (owner.name != ref.name) {
    renamed = ref;
    renamed.name = owner.name;
    at = &renamed;
  }
  return {owner.level, &rt_frame_at(owner.level)->var_tree, at};
}

LocalPlace kvr_local_place_key(RefRecord& ref, int level, bool create, RefRecord& renamed, LocalKey& key) {
  const LocalPlace place = kvr_local_place(ref, level, create, renamed);
  if (key.length == 0) {
    key.length = rt_linear_make_key(*place.ref, key.image());
  } else if (place.ref != &ref) {
    key.length = rt_linear_rename_key(key.image(), rt_var_string_view(place.ref->name), key.image());
  }
  return place;
}

LocalOwner kvr_local_resolve(const RefRecord& ref) { return kvr_local_owner(ref.name, -1, false); }

void kvr_local_check(RefRecord& ref, LocalKey& key) {
  if (ref.count == 0) return;
  rt_name_utils_check_null(ref, true);
  key.length = rt_linear_make_checked_key(ref, key.image());
}

bool kvr_local_in_list(const ExclusionList& list, std::string_view name) {
  const KeyTreeOrder& order = rt_linear_key_order();
  for (int i = 0; i < list.count; ++i) {
    if (order.names(rt_var_string_view(rt_var_ref(list.names[i])->name), name) == 0) return true;
  }
  return false;
}

}  // namespace kovra
