// Two whole EncodedKeys in key order, as the tests' models and the storage checker order
// them: the engine compares a key with a B-tree entry's two parts, and a key of one part
// is that comparison with no second part.
#pragma once

#include <cstdint>

#include "engine/core/rt_key.h"

namespace kovra::test {

// < 0, 0, > 0 as key a (na subscripts) orders before, equal to or after key b.
inline int key_compare(const uint8_t* a, int na, const uint8_t* b, int nb) {
  return rt_gbl_key_compare_split(a, na, b, nb, 0, nullptr);
}

}  // namespace kovra::test
