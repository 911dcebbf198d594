/*
 * Maps the instance's shared lock table into this process on first use, formats it if this process
 * created it, and keeps one view that later calls share until it is closed.
 */
#include "engine/storage/shared/db_lock_table.h"

#include "engine/storage/base/db_catalogue.h"
#include "engine/storage/shared/db_mutex.h"
#include "engine/storage/shared/db_server_block.h"
#include "engine/storage/shared/db_shm.h"

namespace kovra {

namespace {

struct LockTableState {
  NamedSharedMemory memory;
  LocksMemory locks;
};

LockTableState& lock_state() {
  static LockTableState state;
  return state;
}

}  // namespace

bool LocksMemory::attach(void* table, bool created, uint32_t size) {
  view = static_cast<char*>(table);
  root = reinterpret_cast<int32_t*>(view);
  char* area = view + kLockRegionOffset;
  // An attacher leaves the root word alone: resetting it would lose the locks other processes
  // hold.
  if (!created) {
    dynmem_attach_region(region, area);
    return true;
  }
  *root = kNullOffset;
  return dynmem_init_region(region, area, size - kLockRegionOffset);
}

LocksMemory& rt_lock_table_open() {
  LockTableState& s = lock_state();
  if (s.memory.view) return s.locks;
  const ServerBlock* block = shm_server_block_held();
  if (!block) catalogue_throw(13, {});
  shm_object_name(s.memory.name, kShmLockTable);
  // A lock_area_size of 65536 asks for 65568 bytes, of which the region gets 65564 after the root
  // word.
  s.memory.size = uint32_t(block->lock_area_size) + kLockTableExtra;
  if (!shm_map(s.memory)) catalogue_throw(13, {});
  if (!s.memory.view || !s.locks.attach(s.memory.view, s.memory.created, s.memory.size)) {
    shm_unmap(s.memory);
    // Drops the pointers into the mapping just given up, before the throw leaves.
    s.locks = LocksMemory{};
    catalogue_throw(14, {});
  }
  return s.locks;
}

void rt_lock_table_close() {
  LockTableState& s = lock_state();
  shm_unmap(s.memory);
  s.locks = LocksMemory{};
}

}  // namespace kovra
