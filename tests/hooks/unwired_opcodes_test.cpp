#include <gtest/gtest.h>

#include <initializer_list>
#include <utility>
#include <vector>

#include "engine/runtime/interp/kvr_runtime.h"

namespace kovra {
namespace {

// Codes from a list of single codes and inclusive ranges.
std::vector<int> codes(std::initializer_list<std::pair<int, int>> ranges) {
  std::vector<int> all;
  for (const auto& [first, last] : ranges)
    for (int c = first; c <= last; ++c) all.push_back(c);
  return all;
}

// The opcodes whose work is not built yet, read from the dispatch tables. Whoever wires
// some takes them off this list.
TEST(UnwiredOpcodes, ListIsExactlyWhatIsStillMissing) {
  const UnwiredOpcodes unwired = kvr_runtime_unwired_opcodes();
  const std::vector<int> main = codes({
  });
  EXPECT_EQ(unwired.main, main);
  const std::vector<int> extended = codes({
  });
  EXPECT_EQ(unwired.extended, extended);
}

}  // namespace
}  // namespace kovra
