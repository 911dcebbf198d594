// Routines held in the test process's memory, by namespace name, in place of the routine
// cache that the engine program installs: objects are kept as given and judged only when
// loaded. The test isolation installs the one store before every case and empties it
// after.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/runtime/interp/kvr_routine_loader.h"

namespace kovra::test {

class MemoryRoutineStore final : public RoutineStore {
 public:
  void put(std::string_view nspace, std::string_view routine, std::vector<uint8_t> object);
  void remove(std::string_view nspace, std::string_view routine);
  void clear();
  std::span<const uint8_t> fetch(const NamespaceId& nspace, std::string_view routine) override;
  std::vector<std::string> names(const NamespaceId& nspace, std::string_view prefix) override;

 private:
  std::map<std::string, std::map<std::string, std::vector<uint8_t>>, std::less<>> routines_;
};

// The process's memory store.
MemoryRoutineStore& memory_routine_store();

}  // namespace kovra::test
