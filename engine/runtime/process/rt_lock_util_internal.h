// The pieces of LOCK shared by its files: names as private key images and the passes
// over the shared tree made while mutex_lock is held (db_lock_table.h holds it).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "engine/runtime/process/rt_lock_util.h"
#include "engine/storage/shared/db_linear_key.h"
#include "engine/storage/shared/db_lock_table.h"

namespace kovra {

// A locked name's LinearKey image (node header included), built in place in this
// process's memory (the caller's stack) until a pass copies it into the table.
struct LockName {
  LinearKeyBuffer image;  // left unfilled past `length`
  std::size_t length = 0;
  const KeyTreeNode* key() const { return reinterpret_cast<const KeyTreeNode*>(image.bytes); }
};

// The name of a local or global reference, built into `name`; a global's from the
// database it maps to, so that every namespace names a %-global or an mtemp global
// alike. COMMAND for another kind, NAMESPACE for a namespace without a database.
void rt_lock_name(RefRecord& ref, LockName& name);

// The names of one LOCK argument: the usual few in the list itself (on the caller's
// stack), a longer list in one block of the heap.
class LockNameList {
 public:
  explicit LockNameList(std::size_t count)
      : more_(count > kInline ? std::make_unique<LockName[]>(count) : nullptr), count_(count) {}
  LockName& operator[](std::size_t i) { return (more_ ? more_.get() : few_)[i]; }
  std::span<const LockName> all() const { return {more_ ? more_.get() : few_, count_}; }

 private:
  static constexpr std::size_t kInline = 4;
  LockName few_[kInline];
  std::unique_ptr<LockName[]> more_;
  std::size_t count_;
};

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
