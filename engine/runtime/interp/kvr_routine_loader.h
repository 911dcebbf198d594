// Where compiled routines come from, and loading them into the interpreter's routine
// slots: DO, $$, GOTO and the return to a caller make the routine they go to current,
// each object checked once when a slot takes it.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/core/rt_var.h"

namespace kovra {

// A namespace as the loader has resolved it: its upper-case name and its database index
// (-1 while the database table does not know it yet).
struct NamespaceId {
  std::string_view name;
  int index;
};

// The compiled objects of routines by namespace and name.
class RoutineStore {
 public:
  virtual ~RoutineStore() = default;
  // The object of the routine, or an empty span when the namespace has no routine of
  // that name: absence is an answer, not an error (the loader raises NOROUTINE where a
  // call needs the routine, $TEXT gives ""). The bytes stay valid until the store is
  // changed or fetched from again.
  virtual std::span<const uint8_t> fetch(const NamespaceId& nspace, std::string_view routine) = 0;
  // Asked again for a routine that a slot holds as `held`: nothing when the store's
  // object is that very one (same checksum, compile day, seconds and length), so that a
  // refresh copies nothing; else what fetch gives. This default always fetches and
  // leaves the comparison to the loader.
  virtual std::optional<std::span<const uint8_t>> fetch_changed(const NamespaceId& nspace, std::string_view routine,
                                                                std::span<const uint8_t> held);
  // The names of the namespace's routines that begin with `prefix`, in collation order.
  virtual std::vector<std::string> names(const NamespaceId& nspace, std::string_view prefix) = 0;
  // Asked for a routine whose object an earlier build stored: true when the store now
  // holds one compiled again from its source (fetch it anew). This default has no source.
  virtual bool compile_again(const NamespaceId& nspace, std::string_view routine);
};

// The store loads read from: the one installed, else one that holds no routine.
RoutineStore& kvr_routine_store();
// Makes `store` the one loads read from (null: none, so no routine is found); returns
// the one before.
RoutineStore* kvr_routine_store_install(RoutineStore* store);

// Makes a routine current in the routine slots and returns its CRC-32. `routine` and
// `nspace` may be null (not given). A "%" routine lives in "%SYS"; an empty or missing
// namespace is the current one. The current slot is kept, and nothing is fetched, for an
// empty routine name (result 0), and for a missing or equal name when the namespace is
// empty, equal to the slot's, or missing while the slot has one. Otherwise a slot that
// holds the routine is refreshed from the store, or the first free, else the least
// recently used, slot takes it; a new object is judged whole and its checksum compared
// (BYTECODE). NOROUTINE when the store has no such routine (or a kept slot is free),
// ,M26, NAMESPACE for an unknown namespace, and EDITED when `check` is set and the
// slot's CRC and `expected_crc`, neither 0, differ.
uint32_t kvr_runtime_load_routine(const Value* routine, const Value* nspace, bool check, uint32_t expected_crc);

// A copy of the compiled object of a routine, no slot taking it: empty when the store
// has no such routine or its object is not sound, with no error recorded. `nspace` empty
// is the current namespace; ,M26, NAMESPACE for an unknown one.
std::vector<uint8_t> kvr_runtime_routine_object(std::string_view nspace, std::string_view routine);

// The routine that handles a Z command or $Z function (`prefix` "%ZCMD" or "%ZFUNC"):
// the routine of that name, then the following ones in collation order while their names
// begin with it; the first whose label table holds `label`. Its name is pushed; none
// raises NOZROUTINE.
const Value* kvr_runtime_find_z_routine(const Value* prefix, const Value* label);

}  // namespace kovra
