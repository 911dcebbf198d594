// The scoping commands: NEW in its forms, ZNEW, and the binding of formal parameters by
// value and by reference.
#include <cstring>
#include <string>

#include "engine/runtime/vars/kvr_local_internal.h"
#include "engine/core/rt_error.h"
#include "engine/storage/shared/db_linear_key.h"
#include "engine/storage/shared/db_stat.h"

namespace kovra {

namespace {

constexpr StoreLines kNewValueLines{2743, 2751, 2751};

void free_tree(int32_t& root) {
  rt_frame_locals_changed();
  dynmem_free_tree(dynmem_local_area(), root);
  root = kNullOffset;
}

// The kept_tree of an exclusive NEW, built whole before anything changes.
int32_t kept_tree_of(const ExclusionList& list) {
  LocalVarsMemory& area = dynmem_local_area();
  int32_t kept = kNullOffset;
  for (int i = 0; i < list.count; ++i) {
    RefRecord ref = kvr_local_name_ref(rt_var_ref(list.names[i])->name);
    if (kvr_local_has_name(kept, rt_var_string_view(ref.name))) continue;
    KeyTreeNode* node = rt_linear_new_node(ref, area);
    if (!node) {
      free_tree(kept);
      kvr_local_raise_store(2251);
    }
    rt_tree_insert(node, area, kept, rt_linear_key_order());
  }
  return kept;
}

// Removes the nodes of every name of the tree that the list does not name.
int erase_unlisted(int32_t& root, const ExclusionList& list) {
  const LocalVarsMemory& area = dynmem_local_area();
  const KeyTreeOrder& order = rt_linear_key_order();
  int removed = 0;
  std::string name;
  for (const KeyTreeNode* node = dynmem_tree_first(area, root); node;
       node = dynmem_tree_next_name(area, root, name, order)) {
    name = rt_tree_key_name(node);
    if (!kvr_local_in_list(list, name)) removed += kvr_local_erase_name(root, name);
  }
  return removed;
}

// Copies the nodes of the variable `from` names in its tree into the current level's
// tree under the name `to`.
void copy_variable(int32_t from_root, std::string_view from, int32_t& to_root, std::string_view to) {
  const LocalVarsMemory& area = dynmem_local_area();
  const KeyTreeOrder& order = rt_linear_key_order();
  LinearKeyBuffer image;
  for (const KeyTreeNode* node = dynmem_tree_first_of_name(area, from_root, from, order);
       node && order.names(rt_tree_key_name(node), from) == 0; node = dynmem_tree_next(area, from_root, node, order)) {
    const std::size_t length = rt_linear_rename_key(node, to, image.image());
    KeyTreePlace place;
    rt_linear_find_place(area, to_root, image.image(), place);
    kvr_local_insert_node(to_root, place, image.image(), length, kvr_local_node_value(node), kNewValueLines);
  }
}

}  // namespace

void kvr_local_new(RefRecord& ref, int level, bool erase) {
  StackFrame& frame = kvr_local_frame(level);
  kvr_local_add_new_name(frame, ref.name, 2806);
  if (erase) stat_add(stat_locals_killed, kvr_local_erase_name(frame.var_tree, rt_var_string_view(ref.name)));
}

void kvr_local_new_by_name(const Value* name) {
  RefRecord ref = kvr_local_name_ref(name);
  kvr_local_new(ref, -1, true);
}

void kvr_local_new_all() {
  StackFrame& frame = kvr_local_frame(-1);
  frame.new_all = 1;
  rt_frame_locals_changed();
  for (int32_t* root : {&frame.new_tree, &frame.var_tree, &frame.kept_tree, &frame.link_tree}) free_tree(*root);
}

void kvr_local_new_except(const ExclusionList& list) {
  // Leaving out every name is NEW of every name.
  if (list.count == 0) return kvr_local_new_all();
  StackFrame& frame = kvr_local_frame(-1);
  int32_t kept = kept_tree_of(list);
  // A name that an earlier exclusive NEW of this level hid stays hidden: listing it now
  // keeps it as the level has it, which is undefined unless the level set it.
  if (frame.kept_tree != kNullOffset && !frame.new_all) {
    try {
      for (int i = 0; i < list.count; ++i) {
        const Value* name = rt_var_ref(list.names[i])->name;
        if (!kvr_local_has_name(frame.kept_tree, rt_var_string_view(name))) kvr_local_add_new_name(frame, name, 2251);
      }
    } catch (const mexception&) {
      free_tree(kept);
      throw;
    }
  }
  free_tree(frame.kept_tree);
  frame.kept_tree = kept;
  stat_add(stat_locals_killed, erase_unlisted(frame.var_tree, list));
}

void kvr_local_new_value(RefRecord& ref, const Value* value) {
  LocalKey key;
  kvr_local_check(ref, key);
  StackFrame& frame = kvr_local_frame(-1);
  kvr_local_add_new_name(frame, ref.name, 2695);
  stat_add(stat_locals_killed, kvr_local_erase_name(frame.var_tree, rt_var_string_view(ref.name)));
  if (key.length == 0) key.length = rt_linear_make_key(ref, key.image());
  kvr_local_set_node(frame.var_tree, key, value, kNewValueLines);
}

void kvr_local_bind_value(const Value* formal_name, const Value* value) {
  RefRecord ref = kvr_local_name_ref(formal_name);
  kvr_local_new_value(ref, value);
}

void kvr_local_bind_by_ref(const Value* caller_name, const Value* formal_name) {
  StackFrame& frame = kvr_local_frame(-1);
  const std::string_view formal = rt_var_string_view(formal_name);
  if (kvr_local_has_name(frame.link_tree, formal)) return;
  const int level = rt_frame_level();
  // The caller's name as the caller sees it, links followed to the variable itself.
  const LocalOwner owner = kvr_local_owner(caller_name, level > 0 ? level - 1 : 0, false);
  const std::string_view target = rt_var_string_view(owner.name);
  LocalVarsMemory& area = dynmem_local_area();
  RefRecord ref = kvr_local_name_ref(formal_name);
  KeyTreeNode* node = rt_linear_new_node(ref, area);
  if (!node) kvr_local_raise_store(219);
  auto* block = static_cast<char*>(dynmem_alloc(area, uint32_t(sizeof(int32_t) + sizeof(uint16_t) + target.size())));
  if (!block) {
    dynmem_free(area, node);
    kvr_local_raise_store(219);
  }
  const int32_t target_level = owner.level;
  const auto length = uint16_t(target.size());
  std::memcpy(block, &target_level, sizeof target_level);
  std::memcpy(block + sizeof target_level, &length, sizeof length);
  std::memcpy(block + sizeof target_level + sizeof length, target.data(), target.size());
  node->payload = dynmem_offset(area, block);
  rt_tree_insert(node, area, frame.link_tree, rt_linear_key_order());
  rt_frame_locals_changed();
}

void kvr_local_znew(RefRecord& ref) {
  StackFrame& frame = kvr_local_frame(-1);
  const std::string_view name = rt_var_string_view(ref.name);
  // A name the level owns already has nothing to keep a copy of.
  if (frame.new_all || kvr_local_has_name(frame.new_tree, name) ||
      (frame.kept_tree != kNullOffset && !kvr_local_has_name(frame.kept_tree, name))) {
    return;
  }
  const LocalOwner owner = kvr_local_owner(ref.name, -1, false);
  // At level 0 the variable is the level's own already.
  if (owner.level == rt_frame_level()) return;
  kvr_local_add_new_name(frame, ref.name, 2806);
  try {
    copy_variable(rt_frame_at(owner.level)->var_tree, rt_var_string_view(owner.name), frame.var_tree, name);
  } catch (const mexception&) {
    // A copy cut short by a full area: back to the variable as it was.
    kvr_local_erase_name(frame.var_tree, name);
    kvr_local_remove_node(frame.new_tree,
                          dynmem_tree_find_name(dynmem_local_area(), frame.new_tree, name, rt_linear_key_order()));
    throw;
  }
}

void kvr_local_znew_all() {
  kvr_local_each_name(nullptr, [](RefRecord& ref) { kvr_local_znew(ref); });
}

void kvr_local_znew_except(const ExclusionList& list) {
  kvr_local_each_name(&list, [](RefRecord& ref) { kvr_local_znew(ref); });
}

}  // namespace kovra
