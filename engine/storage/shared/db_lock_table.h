// The lock table: the names locked by the processes of the instance, a key tree in one
// shared area, used under mutex_lock only. Nodes and owner records are reached by
// offsets from the region start, so every process may map the table anywhere.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "engine/storage/shared/db_dynmem.h"
#include "engine/storage/shared/db_key_tree.h"

namespace kovra {

// The table is the LockAreaSize setting plus this many bytes.
inline constexpr uint32_t kLockTableExtra = 32;
// The root word comes first; the allocator's region takes the rest.
inline constexpr uint32_t kLockRegionOffset = 4;

// The payload of a lock node: who holds the name, in which transaction, how often.
#pragma pack(push, 2)
struct LockOwner {
  int32_t pid;
  int32_t tx_low;     // the owner's TransactionId when it took the lock, 0 outside one
  int32_t tx_high;
  uint16_t count;     // incremental LOCKs holding the name
};
#pragma pack(pop)
static_assert(sizeof(LockOwner) == 14);
static_assert(offsetof(LockOwner, tx_low) == 4);
static_assert(offsetof(LockOwner, tx_high) == 8);
static_assert(offsetof(LockOwner, count) == 12);

// The process's view of the table.
struct LocksMemory {
  char* view = nullptr;
  SharedDynMem region;        // starts at view + kLockRegionOffset
  int32_t* root = nullptr;    // root node offset; kNullOffset while no lock is held

  // Points the object at a mapped table of `size` bytes; the creator formats it: no
  // lock held, the region one empty allocator area. False when the size cannot hold
  // an allocator area.
  bool attach(void* table, bool created, uint32_t size);
};

// The process's table, created or attached on the first call. A mapping that cannot
// be made throws message 13, one that cannot be viewed or formatted message 14.
LocksMemory& rt_lock_table_open();
void rt_lock_table_close();

// ---- owners and giving locks up (db_lock_release.cpp) -----------------------------------

LockOwner* rt_lock_owner_of(const LocksMemory& table, const KeyTreeNode* node);
int64_t rt_lock_owner_tx(const LockOwner& owner);
void rt_lock_owner_set_tx(LockOwner& owner, int64_t tx);
// Unlinks a node and frees it with its owner record.
void rt_lock_remove_node(LocksMemory& table, KeyTreeNode* node);

// The nodes whose owner passes the test; nothing when the tree is damaged (a link or
// record outside the region or in a free block, a parent link that disagrees, a loop).
std::optional<std::vector<KeyTreeNode*>> rt_lock_tree_collect(const LocksMemory& table, KeyTreeTest test,
                                                             void* context);

// Removes every node whose owner passes the test (a KeyTreeTest on the LockOwner),
// under mutex_lock. False, nothing removed, when the tree is damaged.
bool rt_lock_tree_release(LocksMemory& table, KeyTreeTest test, void* context);
// The tests: the context is an int32_t process id, or an int64_t TransactionId.
int rt_lock_owner_is_process(void* owner, void* context);
int rt_lock_owner_is_tx(void* owner, void* context);


// Every lock taken in transaction `tx` goes: the outermost TCOMMIT and a rollback.
void rt_lock_release_tx(int64_t tx);

// Every lock of process `pid` (0: this process) goes: the exit path and the clean-up of a
// dead process (-clear), steps that go on after it. False, logged, the table unchanged,
// when the tree is damaged.
bool rt_lock_release_process(int32_t pid);

}  // namespace kovra
