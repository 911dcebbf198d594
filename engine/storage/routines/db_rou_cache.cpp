/*
 * Works out where the parts of the shared routine cache lie and maps that area once per process,
 * holding mapping and layout in one static state that open fills and close resets.
 */
#include "engine/storage/routines/db_rou_cache.h"

#include <cstring>

#include "engine/storage/base/db_catalogue.h"
#include "engine/storage/shared/db_server_block.h"
#include "engine/storage/shared/db_shm.h"

namespace kovra {

namespace {

struct RouCacheState {
  NamedSharedMemory memory;
  RoutineCache cache;
};

RouCacheState& rou_state() {
  static RouCacheState state;
  return state;
}

}  // namespace

RoutineCacheLayout db_rou_cache_layout(uint32_t cache_bytes) {
  RoutineCacheLayout l;
  l.slots = cache_bytes / kRouBytesPerSlot;
  l.pages = 2 * l.slots;
  l.bitmap = l.pages * kRouPageSize;
  // One bit for each 1024 bytes of the setting, enough for the pages: 1048576 bytes give 469 slots
  // and 938 pages, and 128 bitmap bytes hold 1024 bits.
  l.bitmap_bytes = cache_bytes / 8192;
  l.descriptors = l.bitmap + l.bitmap_bytes;
  l.count = l.descriptors + l.slots * uint32_t(sizeof(RoutineCacheSlot));
  l.order = l.count + 4;
  l.readers = l.order + 4 * l.slots;
  l.size = l.readers + 4 * kRouReaders;
  return l;
}

const RoutineCache& db_rou_cache_open() {
  RouCacheState& s = rou_state();
  if (s.memory.view) return s.cache;
  const ServerBlock* block = shm_server_block_held();
  if (!block) catalogue_throw(43, {});
  const RoutineCacheLayout layout = db_rou_cache_layout(uint32_t(block->routine_cache));
  shm_object_name(s.memory.name, kShmRoutineCache);
  s.memory.size = layout.size;
  if (!shm_map(s.memory)) catalogue_throw(43, {});
  if (!s.memory.view) {
    shm_unmap(s.memory);
    catalogue_throw(43, {});
  }
  s.cache.base = static_cast<uint8_t*>(s.memory.view);
  s.cache.layout = layout;
  // Only the creator clears, since a later process would wipe routines and reader entries in use.
  if (s.memory.created) std::memset(s.cache.base, 0, layout.size);
  return s.cache;
}

void db_rou_cache_close() {
  RouCacheState& s = rou_state();
  shm_unmap(s.memory);
  // References that open returned earlier see a null base from here on.
  s.cache = RoutineCache{};
}

}  // namespace kovra
