// The pieces of LOCK shared by its files: names as private key images, the hold of
// mutex_lock, and the passes over the shared tree made while it is held.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "engine/runtime/rt_lock_util.h"
#include "engine/storage/db_lock_table.h"

namespace kovra {

// A locked name's LinearKey image (node header included), in this process's memory
// until a pass copies it into the table.
struct LockName {
  std::vector<unsigned char> image;
  const KeyTreeNode* key() const { return reinterpret_cast<const KeyTreeNode*>(image.data()); }
};

// The name of a local or global reference; a global's from the database it maps to,
// so that every namespace names a %-global or an mtemp global alike. COMMAND for
// another kind, NAMESPACE for a namespace without a database.
LockName rt_lock_name(RefRecord& ref);

LockOwner* rt_lock_owner_of(const LocksMemory& table, const KeyTreeNode* node);
int64_t rt_lock_owner_tx(const LockOwner& owner);
void rt_lock_owner_set_tx(LockOwner& owner, int64_t tx);
// Unlinks a node and frees it with its owner record.
void rt_lock_remove_node(LocksMemory& table, KeyTreeNode* node);

// The nodes whose owner passes the test; nothing when the tree is damaged (a link or
// record outside the region or in a free block, a parent link that disagrees, a loop).
std::optional<std::vector<KeyTreeNode*>> rt_lock_tree_collect(const LocksMemory& table, KeyTreeTest test,
                                                             void* context);

// The passes, each under mutex_lock.
enum LockPass : int {
  lp_taken,  // every name taken
  lp_busy,   // a name held by another process: nothing taken
  lp_full,   // the region could not hold the new nodes: nothing taken
};
LockPass rt_lock_take_all(LocksMemory& table, const LockRequester& who, std::span<const LockName> names);
void rt_lock_give_up(LocksMemory& table, const LockRequester& who, std::span<const LockName> names);
// Every lock of the requester given up: inside a transaction kept until it ends.
// DATABASE when the tree is damaged.
void rt_lock_give_up_all(LocksMemory& table, const LockRequester& who);

}  // namespace kovra
