// The pieces of LOCK shared by its files: names as private key images and the passes
// over the shared tree made while mutex_lock is held (db_lock_table.h holds it).
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "engine/runtime/process/rt_lock_util.h"
#include "engine/storage/shared/db_lock_table.h"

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
