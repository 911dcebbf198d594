// The routines an engine runs: the objects in ^rOBJ of each namespace's database, read
// through the instance's shared routine cache. The engine program installs this store
// at start; a routine recompiled by another process is seen at the next call into it.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/runtime/interp/kvr_routine_loader.h"

namespace kovra {

class CachedRoutineStore final : public RoutineStore {
 public:
  // Empty when ^rOBJ has no such routine, or the namespace no database yet.
  std::span<const uint8_t> fetch(const NamespaceId& nspace, std::string_view routine) override;
  // Compares the held object's stamp inside the cache: an unchanged routine is not copied.
  std::optional<std::span<const uint8_t>> fetch_changed(const NamespaceId& nspace, std::string_view routine,
                                                        std::span<const uint8_t> held) override;
  // Walks ^rOBJ of the namespace; the naked indicator is left as it was.
  std::vector<std::string> names(const NamespaceId& nspace, std::string_view prefix) override;
  // An older object replaced by the compile of the namespace's ^ROUTINE source
  // (rt_compile_routine_again): stored into ^rOBJ and the cache under the writer's hold.
  bool compile_again(const NamespaceId& nspace, std::string_view routine) override;

 private:
  std::vector<uint8_t> object_;
};

CachedRoutineStore& kvr_routine_cache_store();

// A routine's object left ^rOBJ (a KILL, a recompile): it leaves the shared cache and
// this process's routine slots; a null routine is every routine of the namespace. A null
// namespace does nothing.
void kvr_routine_cache_drop(const Value* nspace, const Value* routine);

}  // namespace kovra
