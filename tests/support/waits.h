// Waits for a state that another thread or process makes true.
#pragma once

#include <cstdint>
#include <functional>

#include "platform/clock.h"

namespace kovra::test {

// The bound of a wait for a state that a correct run reaches: only a hang comes near it,
// also on a loaded 2-core machine. It stays below ctest's bound of a test, so that the
// wait that hung is the one reported.
inline constexpr int64_t kHangMs = 100000;

// Polls `condition` until it holds (true) or `limit_ms` has passed (false).
inline bool eventually(const std::function<bool()>& condition, int64_t limit_ms = kHangMs) {
  return platform_poll_wait(limit_ms, 5, condition, nullptr);
}

}  // namespace kovra::test
