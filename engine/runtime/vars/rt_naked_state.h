// The naked indicator's state in this process, shared by rt_naked.cpp and the tests that
// look at it: whether settings take effect, the work buffer, and a setting from a key
// not made into the linear form yet.
#pragma once

#include <cstddef>
#include <cstdint>

#include "engine/core/rt_key.h"
#include "engine/core/rt_reftext.h"
#include "engine/core/rt_var.h"
#include "engine/runtime/vars/rt_naked.h"

namespace kovra {

// An indicator set from a global's name and encoded key (rt_naked_set_key) and not made
// into the linear form yet: it belongs to the copy of frame `level`, which still is
// `copy` (null: level 0 without one yet) while the frame lives; a frame that ended or
// was made again has another (or none).
struct NakedPendingKey {
  bool on = false;
  int level = 0;
  const Value* copy = nullptr;
  alignas(2) unsigned char name[2 + kMaxNameLength + 1];
  int count = 0;
  std::size_t length = 0;
  uint8_t key[kMaxKeyBytes];
};

struct NakedState {
  bool tracking = true;  // setting and resetting the indicator take effect
  NakedBuffer buffer{};
  NakedPendingKey pending;
};

inline NakedState& rt_naked_state() {
  static NakedState state;
  return state;
}

}  // namespace kovra
