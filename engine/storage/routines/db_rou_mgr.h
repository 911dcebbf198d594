// Loading, storing and dropping compiled routines through the shared routine cache
// (db_rou_cache.h): a load copies the object from the cache, or on a miss reads
// ^rOBJ(name) of the routine's database and caches it; a store writes the global and
// replaces the cached copy. Readers of all processes copy concurrently; a writer waits
// until no reader is registered and changes the cache alone.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace kovra {

// The header words of an object that tell one compile from another.
struct RoutineStamp {
  uint32_t compile_day = 0;
  uint32_t compile_seconds = 0;
  uint32_t checksum = 0;
};

struct RoutineLoad {
  uint32_t length = 0;  // bytes of the object, always given
  bool copied = false;  // false: `unchanged_if` matched and `object` was left as it was
};

// The object of routine `name` of database `database` (an index in the DatabaseTable)
// into `object`. With `unchanged_if` given and equal to the cached object's stamp, the
// bytes are not copied. Nothing, and no error recorded, when ^rOBJ(name) is undefined:
// asking whether a routine exists is no error. NOROUTINE when the name is empty;
// DATABASE when the cache cannot make room.
[[nodiscard]] std::optional<RoutineLoad> db_rou_load(int32_t database, std::string_view name,
                                                     std::vector<uint8_t>& object, const RoutineStamp* unchanged_if);

// SETs ^rOBJ(name) of the database to `object` and puts it into the cache in place of
// any copy there. The caller refreshes its own routine slots.
void db_rou_store(int32_t database, std::string_view name, std::span<const uint8_t> object);

// As db_rou_store, but only while ^rOBJ(name) holds an object of an earlier build's
// format (kvr_routine_object.h), judged under the writer's hold: false, nothing written,
// when another process has stored a new object first or the node is gone.
bool db_rou_store_over_older(int32_t database, std::string_view name, std::span<const uint8_t> object);

// Drops the routine from the cache (after a KILL of its node or a recompile). An empty
// name drops every routine of the database.
void db_rou_invalidate(int32_t database, std::string_view name);

// The clean-up of a dead process: its reader entry and the busy marks it left on slots.
// Also what writers do on their own when they meet entries of processes that are gone.
void db_rou_clear_process(int32_t pid);

}  // namespace kovra
