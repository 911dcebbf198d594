// The lock table: the names locked by the processes of the instance, a key tree in one
// shared area, used under mutex_lock only. Nodes and owner records are reached by
// offsets from the region start, so every process may map the table anywhere.
#pragma once

#include <cstddef>
#include <cstdint>

#include "engine/storage/db_dynmem.h"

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

}  // namespace kovra
