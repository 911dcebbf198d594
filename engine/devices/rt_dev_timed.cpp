#include "engine/devices/rt_dev_timed.h"

#include <algorithm>

#include "engine/devices/rt_dev_param.h"
#include "platform/clock.h"

namespace kovra {

int64_t rt_dev_deadline(const Value* timeout) {
  if (timeout == nullptr) return -1;
  return platform_monotonic_ms() + std::max<int64_t>(0, rt_dev_timeout_ms(timeout));
}

int64_t rt_dev_timed_deadline(const Value* timeout) {
  if (timeout != nullptr) rt_dev_set_test(true);
  return rt_dev_deadline(timeout);
}

bool rt_dev_wait_slice(int64_t deadline, int64_t most, int64_t& slice) {
  slice = most;
  if (deadline < 0) return true;
  const int64_t left = deadline - platform_monotonic_ms();
  if (left <= 0) return false;
  slice = std::min(left, most);
  return true;
}

}  // namespace kovra
