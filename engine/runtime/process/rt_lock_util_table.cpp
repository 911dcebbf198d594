// The passes of LOCK over the shared tree, each made while mutex_lock is held: check
// every name and then take all of them, give names up, give every name up.
#include <cstdint>
#include <cstring>
#include <vector>

#include "engine/core/rt_error.h"
#include "engine/core/rt_key.h"
#include "engine/runtime/process/rt_lock_util_internal.h"
#include "engine/storage/shared/db_linear_key.h"

namespace kovra {

namespace {

constexpr const char* kModule = "rt_lock_util";

enum TableLine : int {
  tl_count_limit = 1012,
  tl_damaged = 1047,
};

constexpr uint16_t kMaxLockCount = UINT16_MAX;

KeyTreeNode* find(const LocksMemory& table, const KeyTreeNode* key) {
  return dynmem_tree_find(table.region, *table.root, key, rt_linear_key_order());
}

// The name may be taken by `pid`: the nearest held name at it or above it (shortest
// first) is its own; when none is, nothing below it is another process's.
bool may_take(const LocksMemory& table, const LockName& name, int32_t pid) {
  LinearKeyBuffer cut;
  std::memcpy(cut.bytes, name.image.bytes, name.length);
  KeyTreeNode* prefix = cut.image();
  for (uint16_t n = 0; n <= name.key()->subscript_count; ++n) {
    prefix->subscript_count = n;
    if (const KeyTreeNode* held = find(table, prefix)) return rt_lock_owner_of(table, held)->pid == pid;
  }
  const KeyTreeOrder& order = rt_linear_key_order();
  for (const KeyTreeNode* below = dynmem_tree_next(table.region, *table.root, name.key(), order);
       below != nullptr && rt_linear_key_is_descendant(below, name.key());
       below = dynmem_tree_next(table.region, *table.root, below, order)) {
    if (rt_lock_owner_of(table, below)->pid != pid) return false;
  }
  return true;
}

// A new node with its owner record, linked into the tree; null when the region is full.
// The owner goes first: a node is never in the tree without one.
KeyTreeNode* insert(LocksMemory& table, const LockName& name, const LockRequester& who) {
  auto* owner = static_cast<LockOwner*>(dynmem_alloc(table.region, sizeof(LockOwner)));
  if (owner == nullptr) return nullptr;
  KeyTreeNode* node = rt_linear_node_from_image(name.key(), name.length, table.region);
  if (node == nullptr) {
    dynmem_free(table.region, owner);
    return nullptr;
  }
  *owner = LockOwner{who.pid, 0, 0, 1};
  rt_lock_owner_set_tx(*owner, who.tx);
  node->payload = dynmem_offset(table.region, owner);
  rt_tree_insert(node, table.region, *table.root, rt_linear_key_order());
  return node;
}

// What a take pass did to one name, so that a pass that cannot finish undoes it.
struct Taken {
  KeyTreeNode* node;
  bool inserted;
};

void undo(LocksMemory& table, std::span<const Taken> taken) {
  for (auto it = taken.rbegin(); it != taken.rend(); ++it) {
    if (it->inserted) {
      rt_lock_remove_node(table, it->node);
    } else {
      --rt_lock_owner_of(table, it->node)->count;
    }
  }
}

}  // namespace

LockPass rt_lock_take_all(LocksMemory& table, const LockRequester& who, std::span<const LockName> names) {
  for (const LockName& name : names)
    if (!may_take(table, name, who.pid)) return lp_busy;
  if (names.size() > std::size_t(kMaxLockNames)) rt_raise_kind(ek_command, kModule, tl_count_limit);
  Taken taken[kMaxLockNames];
  std::size_t count = 0;
  for (const LockName& name : names) {
    if (KeyTreeNode* held = find(table, name.key())) {
      LockOwner* owner = rt_lock_owner_of(table, held);
      if (owner->count == kMaxLockCount) {
        undo(table, {taken, count});
        rt_raise_kind(ek_command, kModule, tl_count_limit);
      }
      ++owner->count;
      taken[count++] = {held, false};
      continue;
    }
    KeyTreeNode* node = insert(table, name, who);
    if (node == nullptr) {
      undo(table, {taken, count});
      return lp_full;
    }
    taken[count++] = {node, true};
  }
  return lp_taken;
}

void rt_lock_give_up(LocksMemory& table, const LockRequester& who, std::span<const LockName> names) {
  for (const LockName& name : names) {
    KeyTreeNode* node = find(table, name.key());
    if (node == nullptr) continue;
    LockOwner* owner = rt_lock_owner_of(table, node);
    if (owner->pid != who.pid) continue;
    if (owner->count > 0) --owner->count;
    if (owner->count > 0) continue;
    if (who.tx != 0) {
      // Others must not see the name free before the transaction's changes are final.
      rt_lock_owner_set_tx(*owner, who.tx);
      continue;
    }
    rt_lock_remove_node(table, node);
  }
}

void rt_lock_give_up_all(LocksMemory& table, const LockRequester& who) {
  int32_t pid = who.pid;
  const std::optional<std::vector<KeyTreeNode*>> own = rt_lock_tree_collect(table, rt_lock_owner_is_process, &pid);
  if (!own) rt_raise_kind(ek_database, kModule, tl_damaged);
  for (KeyTreeNode* node : *own) {
    if (who.tx == 0) {
      rt_lock_remove_node(table, node);
      continue;
    }
    LockOwner* owner = rt_lock_owner_of(table, node);
    owner->count = 0;
    rt_lock_owner_set_tx(*owner, who.tx);
  }
}

}  // namespace kovra
