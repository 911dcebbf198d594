// What the files of the routine cache manager share: word access to the shared area,
// the reader and writer registration, and the slot operations a writer runs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "engine/storage/routines/db_rou_cache.h"

namespace kovra {

// ---- words of the area ---------------------------------------------------------------

// An int32 at any even or odd offset: the descriptors follow each other every 182 bytes
// and the use order comes after them, so half of these words are not 4-byte aligned.
// Aligned words are atomic; the others are copied whole between two fences. Only words
// that a single process owns at a time, or whose torn read only costs a retry, are
// left unaligned by the layout.
int32_t db_rou_word(const uint8_t* at);
void db_rou_set_word(uint8_t* at, int32_t value);

inline uint8_t* db_rou_slot(const RoutineCache& cache, uint32_t slot) {
  return cache.base + cache.layout.descriptors + slot * uint32_t(sizeof(RoutineCacheSlot));
}
inline uint8_t* db_rou_field(const RoutineCache& cache, uint32_t slot, size_t offset) {
  return db_rou_slot(cache, slot) + offset;
}
inline int32_t db_rou_slot_word(const RoutineCache& cache, uint32_t slot, size_t offset) {
  return db_rou_word(db_rou_field(cache, slot, offset));
}
inline void db_rou_set_slot_word(const RoutineCache& cache, uint32_t slot, size_t offset, int32_t value) {
  db_rou_set_word(db_rou_field(cache, slot, offset), value);
}
inline int32_t db_rou_page_of(const RoutineCache& cache, uint32_t slot, int k) {
  return db_rou_slot_word(cache, slot, offsetof(RoutineCacheSlot, pages) + 4 * size_t(k));
}

// ---- the routine global ----------------------------------------------------------------

// ^rOBJ(name) of the database, read without changing the naked indicator and counted as
// a routine read; false when the node has no value. M26 for a database outside the table.
bool db_rou_global_read(int32_t database, std::string_view name, std::vector<uint8_t>& object);
// SET ^rOBJ(name) of the database to the object.
void db_rou_global_write(int32_t database, std::string_view name, std::span<const uint8_t> object);

// ---- liveness ------------------------------------------------------------------------

// True while process `pid` lives (its liveness lock is held). This process is always
// alive; without a usable run folder every process counts as alive, so that nothing is
// taken from a process only because its state cannot be seen.
bool db_rou_process_alive(int32_t pid);

// ---- registration --------------------------------------------------------------------

// Readers: an entry of the reader table, waiting while all 32 are taken by live
// processes. Leaving clears the own entry without a lock.
void db_rou_reader_enter();
void db_rou_reader_leave();
// Writers: mutex_routine_writer, then mutex_routine_common once no live process is
// registered as a reader; both are held until the writer leaves, so no reader can come
// in meanwhile. Entering also drops the slots that stale busy marks protect.
void db_rou_writer_enter();
void db_rou_writer_leave();

class RoutineReader {
 public:
  RoutineReader() { db_rou_reader_enter(); }
  ~RoutineReader() {
    if (inside_) db_rou_reader_leave();
  }
  RoutineReader(const RoutineReader&) = delete;
  RoutineReader& operator=(const RoutineReader&) = delete;
  void leave() {
    db_rou_reader_leave();
    inside_ = false;
  }
  void enter() {
    db_rou_reader_enter();
    inside_ = true;
  }

 private:
  bool inside_ = true;
};

class RoutineWriter {
 public:
  RoutineWriter() { db_rou_writer_enter(); }
  ~RoutineWriter() { db_rou_writer_leave(); }
  RoutineWriter(const RoutineWriter&) = delete;
  RoutineWriter& operator=(const RoutineWriter&) = delete;
};

// ---- slots ---------------------------------------------------------------------------

// The slot in use holding routine `name` of `database`, or -1.
int db_rou_cache_find(const RoutineCache& cache, int32_t database, std::string_view name);

// Writer only. Puts the object into a free slot, freeing the least recently used slots
// that are not busy as room is needed. The slot, or -1 when no room could be made (the
// slots freed on the way stay free).
enum class RoutineInsertFailure { none, no_slot, no_page };
int db_rou_insert(const RoutineCache& cache, int32_t database, std::string_view name,
                  std::span<const uint8_t> object, RoutineInsertFailure& failure);

// Writer only. Removes the slot from the use order, clears the bits of the pages in its
// page list and leaves it free.
void db_rou_free_slot(const RoutineCache& cache, uint32_t slot);

// Writer only. Frees every slot marked busy by this process or by a process that is
// gone: with the reader table empty, no one else can be copying from it.
void db_rou_drop_stale(const RoutineCache& cache);

// Moves the slot to the front of the use order (under mutex_routine_lru).
void db_rou_touch(const RoutineCache& cache, uint32_t slot);

}  // namespace kovra
