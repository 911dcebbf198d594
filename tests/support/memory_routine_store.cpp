/*
 * Keeps routine objects in a two-level map, namespace name first and routine name second. Tests
 * change it with put, remove and clear, and the RoutineStore interface reads it back through fetch
 * and names. An unknown namespace or routine gives an empty answer, not an error.
 */
#include "tests/support/memory_routine_store.h"

#include <algorithm>
#include <utility>

#include "engine/core/rt_compare.h"

namespace kovra::test {

void MemoryRoutineStore::put(std::string_view nspace, std::string_view routine, std::vector<uint8_t> object) {
  routines_[std::string(nspace)][std::string(routine)] = std::move(object);
}

void MemoryRoutineStore::remove(std::string_view nspace, std::string_view routine) {
  const auto space = routines_.find(nspace);
  // Only the outer map compares with std::less<>, so a lookup in the inner one needs a std::string
  // built from the view.
  if (space != routines_.end()) space->second.erase(std::string(routine));
}

void MemoryRoutineStore::clear() { routines_.clear(); }

std::span<const uint8_t> MemoryRoutineStore::fetch(const NamespaceId& nspace, std::string_view routine) {
  const auto space = routines_.find(nspace.name);
  if (space == routines_.end()) return {};
  const auto found = space->second.find(std::string(routine));
  if (found == space->second.end()) return {};
  // The span views the stored vector without a copy, so replacing or removing this routine, or
  // clearing the store, ends its validity.
  return found->second;
}

std::vector<std::string> MemoryRoutineStore::names(const NamespaceId& nspace, std::string_view prefix) {
  std::vector<std::string> found;
  const auto space = routines_.find(nspace.name);
  if (space == routines_.end()) return found;
  // Names with a common beginning lie together in byte order; the answer is in collation order.
  for (auto at = space->second.lower_bound(std::string(prefix));
       at != space->second.end() && at->first.starts_with(prefix); ++at)
    found.push_back(at->first);
  std::sort(found.begin(), found.end(), [](const std::string& a, const std::string& b) {
    return rt_compare_bytes(a.data(), a.size(), b.data(), b.size()) < 0;
  });
  return found;
}

MemoryRoutineStore& memory_routine_store() {
  static MemoryRoutineStore store;
  return store;
}

}  // namespace kovra::test
