/*
 * Reads routine objects through the shared cache into one buffer per store, and lists routine
 * names by walking the global. A fetch returns a view of that buffer, so the next load through the
 * same store replaces the bytes. Every entry that takes a database index checks it first.
 */
#include "engine/runtime/interp/kvr_routine_cache_store.h"

#include "engine/runtime/vars/kvr_global_ref.h"
#include "engine/storage/routines/kvr_routine_object.h"
#include "engine/runtime/interp/kvr_runtime_util.h"
#include "engine/runtime/interp/rt_compile_routine.h"
#include "engine/core/rt_error.h"
#include "engine/runtime/vars/rt_naked.h"
#include "engine/runtime/vars/kvr_global.h"
#include "engine/storage/files/db_config_local.h"
#include "engine/storage/routines/db_rou_mgr.h"

namespace kovra {

namespace {

constexpr std::string_view kObjectGlobal = "rOBJ";

// A namespace the database table does not know has no routines; loading from it must
// not reach a database by a stale index.
bool known(const NamespaceId& nspace) { return nspace.index >= 0; }

RoutineStamp stamp_of(std::span<const uint8_t> object) {
  const RoutineHeader h = kvr_routine_header(object.data());
  return {h.compile_day, h.compile_seconds, h.checksum};
}

}  // namespace

std::span<const uint8_t> CachedRoutineStore::fetch(const NamespaceId& nspace, std::string_view routine) {
  if (!known(nspace) || !db_rou_load(nspace.index, routine, object_, nullptr)) return {};
  return object_;
}

std::optional<std::span<const uint8_t>> CachedRoutineStore::fetch_changed(const NamespaceId& nspace,
                                                                          std::string_view routine,
                                                                          std::span<const uint8_t> held) {
  // An object shorter than a header has no stamp to compare, so it gets a plain fetch.
  if (held.size() < kRoutineHeaderSize || !known(nspace)) return fetch(nspace, routine);
  const RoutineStamp stamp = stamp_of(held);
  const std::optional<RoutineLoad> load = db_rou_load(nspace.index, routine, object_, &stamp);
  // The empty span says the routine is gone; nullopt would tell the loader to keep the held
  // object.
  if (!load) return std::span<const uint8_t>();
  if (load->copied) return std::span<const uint8_t>(object_);
  // Same stamp, other length: not the held object after all.
  if (load->length != held.size()) return fetch(nspace, routine);
  return std::nullopt;
}

std::vector<std::string> CachedRoutineStore::names(const NamespaceId& nspace, std::string_view prefix) {
  const NakedSave naked;
  const StringStackMark mark;
  const Value* space = rt_var_push_bytes(nspace.name.size(), nspace.name.data());
  std::vector<std::string> found;
  std::string name(prefix);
  RefRecord& exact = kvr_global_ref(space, kObjectGlobal, {rt_var_push_bytes(name.size(), name.data())});
  // $DATA is 1 or 11 for a node with a value, hence the odd test. The $ORDER walk starts after the
  // prefix, so a routine named exactly like it must be added here.
  if (!name.empty() && rt_var_integer(kvr_global_access(vo_data, exact, nullptr, nullptr)) % 2 == 1)
    found.push_back(name);
  for (;;) {
    // Releases each step's pushed values, so a long walk does not pile them up on the string
    // stack; the name survives in its own string.
    const StringStackMark step;
    RefRecord& ref = kvr_global_ref(space, kObjectGlobal, {rt_var_push_bytes(name.size(), name.data())});
    const Value* next = rt_var_string_of(kvr_global_access(vo_order, ref, nullptr, nullptr));
    name.assign(rt_var_string_view(next));
    // Names come in collation order, so the first one without the prefix ends the walk.
    if (name.empty() || !name.starts_with(prefix)) return found;
    found.push_back(name);
  }
}

bool CachedRoutineStore::compile_again(const NamespaceId& nspace, std::string_view routine) {
  return known(nspace) && rt_compile_routine_again(nspace.name, nspace.index, routine);
}

CachedRoutineStore& kvr_routine_cache_store() {
  static CachedRoutineStore store;
  return store;
}

void kvr_routine_cache_drop(const Value* nspace, const Value* routine) {
  if (nspace == nullptr) return;
  // Done before the database lookup, so this process's slots are cleared even when the namespace
  // has no known database.
  kvr_runtime_util_drop_routine(nspace, routine);
  const int database = db_config_namespace_index(nspace);
  if (database < 0) return;
  const StringStackMark mark;
  db_rou_invalidate(database, routine ? rt_var_string_view(rt_var_string_of(routine)) : std::string_view());
}

}  // namespace kovra
