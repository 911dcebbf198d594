// The routine cache: recently used compiled routines in shared memory, in fixed
// 1024-byte pages, so that every process of the instance copies object code from it
// instead of reading the routine global each time. This module lays the area out and
// opens it; loading, storing and dropping routines use the layout below.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kovra {

inline constexpr uint32_t kRouPageSize = 1024;
inline constexpr uint32_t kRouBytesPerSlot = 2235;  // of the RoutineCache setting
inline constexpr int kRouSlotPages = 32;            // most pages one routine may take
inline constexpr int kRouReaders = 32;
inline constexpr int kRouNameLimit = 31;

// One cached routine. The descriptors follow each other every 182 bytes, so only every
// other one starts on a 4-byte boundary: whoever reads or writes their words must not
// assume alignment.
#pragma pack(push, 2)
struct RoutineCacheSlot {
  int32_t database;             // index in the DatabaseTable
  int32_t length;               // bytes of object code
  int32_t pages[kRouSlotPages]; // the code pages in order; -1 when unused
  int32_t busy;                 // 1 while a process copies, fills or frees the slot
  int32_t busy_owner;           // pid that set busy
  int32_t in_use;               // 1 when the slot holds a routine
  uint16_t name_length;
  char name[kRouNameLimit + 1];
};
#pragma pack(pop)
static_assert(sizeof(RoutineCacheSlot) == 182);
static_assert(offsetof(RoutineCacheSlot, pages) == 8);
static_assert(offsetof(RoutineCacheSlot, busy) == 136);
static_assert(offsetof(RoutineCacheSlot, busy_owner) == 140);
static_assert(offsetof(RoutineCacheSlot, in_use) == 144);
static_assert(offsetof(RoutineCacheSlot, name_length) == 148);

// Where each part of the area lies, in bytes from its start, for a RoutineCache
// setting of `cache_bytes`: the code pages, the page bitmap (bit p of 32-bit word
// p / 32 set = page p in use), the slot descriptors, the use-order count, the use
// order (slot indices, most recent first) and the reader table (pids, 0 = free).
struct RoutineCacheLayout {
  uint32_t slots = 0;
  uint32_t pages = 0;
  uint32_t bitmap = 0;
  uint32_t bitmap_bytes = 0;
  uint32_t descriptors = 0;
  uint32_t count = 0;
  uint32_t order = 0;
  uint32_t readers = 0;
  uint32_t size = 0;
};
RoutineCacheLayout db_rou_cache_layout(uint32_t cache_bytes);

struct RoutineCache {
  uint8_t* base = nullptr;
  RoutineCacheLayout layout;
};

// Opens the instance's cache once per process; the creator formats it empty: no page
// in use, no slot in use, an empty use order, no reader. A mapping that cannot be made
// or viewed throws message 43.
const RoutineCache& db_rou_cache_open();
void db_rou_cache_close();

}  // namespace kovra
