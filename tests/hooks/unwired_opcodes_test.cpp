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
      {81, 83},    // $ZCONVERT and the case functions
      {89, 90},    // pattern match
      {148, 148},  // JOB
      {234, 234},  // SET $BIT
  });
  EXPECT_EQ(unwired.main, main);
  const std::vector<int> extended = codes({
      {0, 9},      // $ZABS to $ZLOG
      {11, 20},    // $ZSEC to $ZWASCII
      {22, 22},    // $ZPI
      {25, 37},    // $ZCRC, $ZBIT functions
      {39, 41},    // $ZQCHAR, $ZQASCII
      {43, 50},    // dates
      {113, 119},  // $BIT functions
      {126, 127},  // $ZPCRE functions
      {138, 142},  // $ZPCREMATCH, $ZBIT*
      {155, 157},  // $BIT plain forms
      {169, 169},  // SSVN name error
  });
  EXPECT_EQ(unwired.extended, extended);
}

}  // namespace
}  // namespace kovra
