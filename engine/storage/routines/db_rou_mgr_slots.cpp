// The routine cache's slots: lookup, the use order, the page bitmap, filling and
// freeing a slot. Everything but the lookup and the move to the front runs as writer.
#include <algorithm>
#include <cstring>

#include "engine/storage/shared/db_mutex.h"
#include "engine/storage/routines/db_rou_mgr_internal.h"
#include "platform/process.h"

namespace kovra {

namespace {

constexpr size_t kDatabase = offsetof(RoutineCacheSlot, database);
constexpr size_t kLength = offsetof(RoutineCacheSlot, length);
constexpr size_t kBusy = offsetof(RoutineCacheSlot, busy);
constexpr size_t kBusyOwner = offsetof(RoutineCacheSlot, busy_owner);
constexpr size_t kInUse = offsetof(RoutineCacheSlot, in_use);
constexpr size_t kNameLength = offsetof(RoutineCacheSlot, name_length);
constexpr size_t kName = offsetof(RoutineCacheSlot, name);

// ---- the use order (mutex_routine_lru) --------------------------------------------------

uint8_t* order_entry(const RoutineCache& cache, uint32_t i) { return cache.base + cache.layout.order + 4 * i; }

// The count, kept within the table even when a process died while changing it.
uint32_t order_count(const RoutineCache& cache) {
  const int32_t count = db_rou_word(cache.base + cache.layout.count);
  return uint32_t(std::clamp<int64_t>(count, 0, cache.layout.slots));
}

void set_order_count(const RoutineCache& cache, uint32_t count) {
  db_rou_set_word(cache.base + cache.layout.count, int32_t(count));
}

int order_position(const RoutineCache& cache, uint32_t count, uint32_t slot) {
  for (uint32_t i = 0; i < count; ++i)
    if (db_rou_word(order_entry(cache, i)) == int32_t(slot)) return int(i);
  return -1;
}

void order_remove(const RoutineCache& cache, uint32_t slot) {
  const uint32_t count = order_count(cache);
  const int at = order_position(cache, count, slot);
  if (at < 0) return;
  for (uint32_t i = uint32_t(at); i + 1 < count; ++i)
    db_rou_set_word(order_entry(cache, i), db_rou_word(order_entry(cache, i + 1)));
  set_order_count(cache, count - 1);
}

// The slot to position 0, the entries before it one down; a slot not in the order yet
// is added (every entry one down, the count one up).
void order_front(const RoutineCache& cache, uint32_t slot) {
  uint32_t count = order_count(cache);
  int at = order_position(cache, count, slot);
  if (at < 0) {
    if (count == cache.layout.slots) return;  // only after a crash: a slot appears once
    at = int(count);
    set_order_count(cache, ++count);
  }
  for (int i = at; i > 0; --i) db_rou_set_word(order_entry(cache, uint32_t(i)), db_rou_word(order_entry(cache, uint32_t(i - 1))));
  db_rou_set_word(order_entry(cache, 0), int32_t(slot));
}

// ---- the page bitmap (writer only) ------------------------------------------------------

// Bit p is bit p mod 32 of little-endian word p / 32, which is bit p mod 8 of byte p / 8.
// Only the bits of real pages are taken: the bitmap has more bits than there are pages,
// and a page numbered past them would lie on the bitmap and the descriptors.
uint8_t* bitmap_byte(const RoutineCache& cache, uint32_t page) { return cache.base + cache.layout.bitmap + page / 8; }

int take_page(const RoutineCache& cache) {
  const uint32_t pages = cache.layout.pages;
  for (uint32_t first = 0; first < pages; first += 8) {
    const uint8_t bits = *bitmap_byte(cache, first);
    if (bits == 0xFF) continue;
    for (uint32_t p = first; p < std::min(first + 8, pages); ++p)
      if ((bits & (1u << (p % 8))) == 0) return int(p);
  }
  return -1;
}

void set_page_bit(const RoutineCache& cache, uint32_t page, bool used) {
  uint8_t& byte = *bitmap_byte(cache, page);
  const uint8_t bit = uint8_t(1u << (page % 8));
  byte = used ? uint8_t(byte | bit) : uint8_t(byte & ~bit);
}

// ---- slots ------------------------------------------------------------------------------

int32_t self() { return int32_t(platform_process_id()); }

void mark_busy(const RoutineCache& cache, uint32_t slot) {
  db_rou_set_slot_word(cache, slot, kBusyOwner, self());
  db_rou_set_slot_word(cache, slot, kBusy, 1);
}

bool busy(const RoutineCache& cache, uint32_t slot) { return db_rou_slot_word(cache, slot, kBusy) != 0; }

// The least recently used slot in use that is not busy, freed; -1 when there is none.
int free_least_used(const RoutineCache& cache) {
  int victim = -1;
  {
    const MutexGuard lru(mutex_routine_lru);
    for (uint32_t i = order_count(cache); i-- > 0;) {
      const int32_t slot = db_rou_word(order_entry(cache, i));
      if (slot < 0 || uint32_t(slot) >= cache.layout.slots || busy(cache, uint32_t(slot))) continue;
      victim = slot;
      break;
    }
  }
  if (victim >= 0) db_rou_free_slot(cache, uint32_t(victim));
  return victim;
}

int first_free_slot(const RoutineCache& cache) {
  for (uint32_t s = 0; s < cache.layout.slots; ++s)
    if (db_rou_slot_word(cache, s, kInUse) == 0 && !busy(cache, s)) return int(s);
  return -1;
}

void copy_in(const RoutineCache& cache, uint32_t slot, std::span<const uint8_t> object) {
  for (size_t done = 0, k = 0; done < object.size(); done += kRouPageSize, ++k) {
    const size_t n = std::min<size_t>(kRouPageSize, object.size() - done);
    std::memcpy(cache.base + size_t(db_rou_page_of(cache, slot, int(k))) * kRouPageSize, object.data() + done, n);
  }
}

}  // namespace

int db_rou_cache_find(const RoutineCache& cache, int32_t database, std::string_view name) {
  // The name first: it tells most slots apart without a word read. While anyone looks,
  // no writer changes a name.
  for (uint32_t s = 0; s < cache.layout.slots; ++s) {
    const uint8_t* at = db_rou_slot(cache, s);
    uint16_t length;
    std::memcpy(&length, at + kNameLength, sizeof length);
    if (length != name.size() || std::memcmp(at + kName, name.data(), length) != 0) continue;
    if (db_rou_slot_word(cache, s, kInUse) == 1 && db_rou_slot_word(cache, s, kDatabase) == database) return int(s);
  }
  return -1;
}

void db_rou_touch(const RoutineCache& cache, uint32_t slot) {
  const MutexGuard lru(mutex_routine_lru);
  order_front(cache, slot);
}

void db_rou_free_slot(const RoutineCache& cache, uint32_t slot) {
  mark_busy(cache, slot);
  {
    const MutexGuard lru(mutex_routine_lru);
    order_remove(cache, slot);
  }
  for (int k = 0; k < kRouSlotPages; ++k) {
    const int32_t page = db_rou_page_of(cache, slot, k);
    if (page >= 0 && uint32_t(page) < cache.layout.pages) set_page_bit(cache, uint32_t(page), false);
  }
  std::memset(db_rou_slot(cache, slot), 0xFF, sizeof(RoutineCacheSlot));
  db_rou_set_slot_word(cache, slot, kBusyOwner, 0);
  db_rou_set_slot_word(cache, slot, kInUse, 0);
  db_rou_set_slot_word(cache, slot, kBusy, 0);
}

int db_rou_insert(const RoutineCache& cache, int32_t database, std::string_view name,
                  std::span<const uint8_t> object, RoutineInsertFailure& failure) {
  failure = RoutineInsertFailure::none;
  const size_t needed = (object.size() + kRouPageSize - 1) / kRouPageSize;
  if (needed > size_t(kRouSlotPages)) {
    failure = RoutineInsertFailure::no_page;
    return -1;
  }
  int found = first_free_slot(cache);
  if (found < 0) found = free_least_used(cache);
  if (found < 0) {
    failure = RoutineInsertFailure::no_slot;
    return -1;
  }
  const uint32_t slot = uint32_t(found);
  // A new mapping's page lists are zeros: -1 before busy, so that freeing the slot after
  // a crash never clears the bit of page 0.
  for (int k = 0; k < kRouSlotPages; ++k) db_rou_set_slot_word(cache, slot, offsetof(RoutineCacheSlot, pages) + 4 * size_t(k), -1);
  mark_busy(cache, slot);
  db_rou_touch(cache, slot);
  for (size_t k = 0; k < needed; ++k) {
    int page = take_page(cache);
    // The slot being filled is busy, so it is never its own victim.
    while (page < 0 && free_least_used(cache) >= 0) page = take_page(cache);
    if (page < 0) {
      db_rou_free_slot(cache, slot);
      failure = RoutineInsertFailure::no_page;
      return -1;
    }
    // The page joins the list before its bit is set: a writer that dies in between leaves
    // a busy slot whose freeing clears the bit, never a page in use by no one.
    db_rou_set_slot_word(cache, slot, offsetof(RoutineCacheSlot, pages) + 4 * k, page);
    set_page_bit(cache, uint32_t(page), true);
  }
  copy_in(cache, slot, object);
  uint8_t* at = db_rou_slot(cache, slot);
  db_rou_set_slot_word(cache, slot, kLength, int32_t(object.size()));
  db_rou_set_slot_word(cache, slot, kDatabase, database);
  const uint16_t length = uint16_t(name.size());
  std::memcpy(at + kNameLength, &length, sizeof length);
  std::memset(at + kName, 0, kRouNameLimit + 1);
  std::memcpy(at + kName, name.data(), name.size());
  db_rou_touch(cache, slot);
  db_rou_set_slot_word(cache, slot, kBusy, 0);
  db_rou_set_slot_word(cache, slot, kInUse, 1);
  return int(slot);
}

void db_rou_drop_stale(const RoutineCache& cache) {
  for (uint32_t s = 0; s < cache.layout.slots; ++s) {
    if (!busy(cache, s)) continue;
    const int32_t owner = db_rou_slot_word(cache, s, kBusyOwner);
    if (owner == self() || !db_rou_process_alive(owner)) db_rou_free_slot(cache, s);
  }
}

}  // namespace kovra
