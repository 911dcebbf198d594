// The lock table as ^$LOCK shows it: a name's own lock and the locks below it, and the
// neighbouring locked names, each looked at under mutex_lock.
#include "engine/core/rt_key.h"
#include "engine/runtime/process/rt_lock_util_internal.h"
#include "engine/storage/shared/db_linear_key.h"
#include "engine/storage/shared/db_mutex.h"

namespace kovra {

// The name is built before the mutex is taken, so a reference that rt_lock_name rejects raises
// with nothing held. The view gets copies of pid and count, so it stays usable once the guard is
// gone.
LockView rt_lock_view(RefRecord& ref) {
  const StringStackMark mark;
  LockName name;
  rt_lock_name(ref, name);
  LocksMemory& table = rt_lock_table_open();
  const MutexGuard hold(mutex_lock);
  const KeyTreeOrder& order = rt_linear_key_order();
  LockView view{false, false, 0, 0};
  if (const KeyTreeNode* node = dynmem_tree_find(table.region, *table.root, name.key(), order)) {
    const LockOwner* owner = rt_lock_owner_of(table, node);
    // The count can be 0: a name given up inside a transaction keeps its node until the
    // transaction ends.
    view = {true, false, owner->pid, owner->count};
  }
  // Descendants sort directly after their name, so one step decides, even when the name itself is
  // not in the tree.
  const KeyTreeNode* next = dynmem_tree_next(table.region, *table.root, name.key(), order);
  view.below = next != nullptr && rt_linear_key_is_descendant(next, name.key());
  return view;
}

const Value* rt_lock_neighbour(RefRecord* ref, bool backward) {
  // Declared outside the block below because key points into its image.
  LockName name;
  const KeyTreeNode* key = nullptr;
  if (ref != nullptr) {
    const StringStackMark mark;
    rt_lock_name(*ref, name);
    key = name.key();
  }
  LocksMemory& table = rt_lock_table_open();
  const MutexGuard hold(mutex_lock);
  const KeyTreeOrder& order = rt_linear_key_order();
  const KeyTreeNode* node;
  if (key == nullptr) {
    node = backward ? dynmem_tree_last(table.region, *table.root) : dynmem_tree_first(table.region, *table.root);
  } else {
    node = backward ? dynmem_tree_prev(table.region, *table.root, key, false, order)
                    : dynmem_tree_next(table.region, *table.root, key, order);
  }
  // Formatted while the mutex is still held, since the node lies in the shared region.
  return node == nullptr ? rt_var_push_bytes(0, nullptr) : rt_linear_format_ref(node, nullptr);
}

}  // namespace kovra
