#include "engine/storage/routines/db_rou_mgr.h"

#include <cstring>

#include "engine/storage/routines/kvr_routine_object.h"
#include "engine/core/rt_error.h"
#include "engine/core/rt_var.h"
#include "engine/storage/shared/db_wait_checks.h"
#include "engine/storage/shared/db_mutex.h"
#include "engine/storage/routines/db_rou_mgr_internal.h"
#include "engine/storage/base/db_settings.h"
#include "platform/clock.h"
#include "platform/process.h"

namespace kovra {

namespace {

constexpr const char* kModule = "db_rou_mgr";
constexpr uint32_t kStampEnd = rh_checksum + 4;  // the stamp words all lie before it

[[noreturn]] void raise_noroutine(std::string_view name, int line) {
  rt_raise_kind(ek_noroutine, kModule, line, rt_var_push_bytes(name.size(), name.data()));
}

const uint8_t* page_bytes(const RoutineCache& cache, int32_t page) {
  return cache.base + size_t(page) * kRouPageSize;
}

bool stamp_equal(const RoutineCache& cache, uint32_t slot, uint32_t length, const RoutineStamp& stamp) {
  if (length < kStampEnd) return false;
  const uint8_t* first = page_bytes(cache, db_rou_page_of(cache, slot, 0));
  return kvr_load_u32(first + rh_compile_day) == stamp.compile_day &&
         kvr_load_u32(first + rh_compile_seconds) == stamp.compile_seconds &&
         kvr_load_u32(first + rh_checksum) == stamp.checksum;
}

// Clears the busy mark of a slot being copied from, however the copy ends.
class BusyMark {
 public:
  BusyMark(const RoutineCache& cache, uint32_t slot) : cache_(cache), slot_(slot) {
    db_rou_set_slot_word(cache, slot, offsetof(RoutineCacheSlot, busy_owner), int32_t(platform_process_id()));
    db_rou_set_slot_word(cache, slot, offsetof(RoutineCacheSlot, busy), 1);
  }
  ~BusyMark() { db_rou_set_slot_word(cache_, slot_, offsetof(RoutineCacheSlot, busy), 0); }
  BusyMark(const BusyMark&) = delete;
  BusyMark& operator=(const BusyMark&) = delete;

 private:
  const RoutineCache& cache_;
  uint32_t slot_;
};

// Step 4 of a load, for a reader or the writer: the length always, the bytes unless the
// caller's stamp is the cached one's.
RoutineLoad copy_out(const RoutineCache& cache, uint32_t slot, std::vector<uint8_t>& object,
                     const RoutineStamp* unchanged_if) {
  const BusyMark busy(cache, slot);
  RoutineLoad load;
  load.length = uint32_t(db_rou_slot_word(cache, slot, offsetof(RoutineCacheSlot, length)));
  if (!unchanged_if || !stamp_equal(cache, slot, load.length, *unchanged_if)) {
    object.resize(load.length);
    for (uint32_t done = 0, k = 0; done < load.length; done += kRouPageSize, ++k)
      std::memcpy(object.data() + done, page_bytes(cache, db_rou_page_of(cache, slot, int(k))),
                  std::min(kRouPageSize, load.length - done));
    load.copied = true;
  }
  db_rou_touch(cache, slot);
  return load;
}

// The slot of the routine for a reader to copy from, or -1 to go on as writer: not
// cached, or marked busy by a process that is gone (the writer drops that slot).
int find_for_reader(const RoutineCache& cache, RoutineReader& reader, int32_t database, std::string_view name) {
  for (;;) {
    const int slot = db_rou_cache_find(cache, database, name);
    if (slot < 0) return -1;
    if (db_rou_slot_word(cache, uint32_t(slot), offsetof(RoutineCacheSlot, busy)) == 0) return slot;
    if (!db_rou_process_alive(db_rou_slot_word(cache, uint32_t(slot), offsetof(RoutineCacheSlot, busy_owner)))) return -1;
    reader.leave();
    platform_sleep_ms(settings_spin_timeout());
    db_wait_checks();
    reader.enter();
  }
}

void free_routine(const RoutineCache& cache, int32_t database, std::string_view name) {
  for (int slot = db_rou_cache_find(cache, database, name); slot >= 0; slot = db_rou_cache_find(cache, database, name))
    db_rou_free_slot(cache, uint32_t(slot));
}

// SET ^rOBJ(name) and the cache's copy replaced; with `over_older`, only while ^rOBJ(name)
// holds an object of an earlier build's format, judged under the writer's hold.
bool store(int32_t database, std::string_view name, std::span<const uint8_t> object, bool over_older) {
  if (name.empty()) raise_noroutine(name, __LINE__);
  if (object.size() > kMaxStringLength) rt_raise_kind(ek_maxobjcode, kModule, __LINE__);
  const RoutineCache& cache = db_rou_cache_open();
  const RoutineWriter writer;
  if (over_older) {
    std::vector<uint8_t> held;
    if (!db_rou_global_read(database, name, held) || kvr_routine_format(held.data(), held.size()) != rf_older)
      return false;
  }
  db_rou_global_write(database, name, object);
  free_routine(cache, database, name);
  if (name.size() > size_t(kRouNameLimit)) return true;
  // The object is stored whether or not the cache has room now: a load makes room or
  // reports DATABASE.
  RoutineInsertFailure failure;
  db_rou_insert(cache, database, name, object, failure);
  return true;
}

}  // namespace

std::optional<RoutineLoad> db_rou_load(int32_t database, std::string_view name, std::vector<uint8_t>& object,
                                       const RoutineStamp* unchanged_if) {
  if (name.empty()) raise_noroutine(name, 397);
  const RoutineCache& cache = db_rou_cache_open();
  if (name.size() > size_t(kRouNameLimit)) {
    // No slot holds a name this long: such a routine is read from the global each time.
    if (!db_rou_global_read(database, name, object)) return std::nullopt;
    return RoutineLoad{uint32_t(object.size()), true};
  }
  {
    RoutineReader reader;
    const int slot = find_for_reader(cache, reader, database, name);
    if (slot >= 0) return copy_out(cache, uint32_t(slot), object, unchanged_if);
  }
  const RoutineWriter writer;
  // Another process may have cached it while this one waited to become the writer.
  int slot = db_rou_cache_find(cache, database, name);
  if (slot < 0) {
    std::vector<uint8_t> read;
    if (!db_rou_global_read(database, name, read)) return std::nullopt;
    RoutineInsertFailure failure;
    slot = db_rou_insert(cache, database, name, read, failure);
    if (slot < 0) rt_raise_kind(ek_database, kModule, failure == RoutineInsertFailure::no_slot ? 1186 : 1233);
  }
  return copy_out(cache, uint32_t(slot), object, unchanged_if);
}

void db_rou_store(int32_t database, std::string_view name, std::span<const uint8_t> object) {
  store(database, name, object, false);
}

bool db_rou_store_over_older(int32_t database, std::string_view name, std::span<const uint8_t> object) {
  return store(database, name, object, true);
}

void db_rou_invalidate(int32_t database, std::string_view name) {
  const RoutineCache& cache = db_rou_cache_open();
  const RoutineWriter writer;
  if (!name.empty()) {
    free_routine(cache, database, name);
    return;
  }
  for (uint32_t s = 0; s < cache.layout.slots; ++s)
    if (db_rou_slot_word(cache, s, offsetof(RoutineCacheSlot, in_use)) == 1 &&
        db_rou_slot_word(cache, s, offsetof(RoutineCacheSlot, database)) == database)
      db_rou_free_slot(cache, s);
}

void db_rou_clear_process(int32_t pid) {
  if (pid <= 0) return;
  const RoutineCache& cache = db_rou_cache_open();
  mutex_acquire(mutex_routine_common);
  for (int i = 0; i < kRouReaders; ++i) {
    uint8_t* entry = cache.base + cache.layout.readers + 4 * i;
    if (db_rou_word(entry) == pid) db_rou_set_word(entry, 0);
  }
  mutex_release(mutex_routine_common);
  // Entering drops the slots busy for any process that is gone; these go whatever the
  // liveness test can see.
  const RoutineWriter writer;
  for (uint32_t s = 0; s < cache.layout.slots; ++s)
    if (db_rou_slot_word(cache, s, offsetof(RoutineCacheSlot, busy)) != 0 &&
        db_rou_slot_word(cache, s, offsetof(RoutineCacheSlot, busy_owner)) == pid)
      db_rou_free_slot(cache, s);
}

}  // namespace kovra
