/*
 * Turns optional time-outs into absolute monotonic deadlines and cuts waits into slices, so that a
 * waiting loop can run its checks between them.
 */
#include "engine/devices/rt_dev_timed.h"

#include <algorithm>

#include "engine/core/rt_error.h"
#include "engine/devices/rt_dev_param.h"
#include "engine/storage/shared/db_wait_checks.h"
#include "platform/clock.h"

namespace kovra {

void rt_dev_raise_interrupt() { rt_raise_kind(ek_interrupt, "rt_dev_con", 199); }

// The exchange reads and clears the flag in one step, so one Ctrl-C raises once.
void rt_dev_check_interrupt() {
  if (interrupt_flag().exchange(false)) rt_dev_raise_interrupt();
}

int64_t rt_dev_deadline(const Value* timeout) {
  if (timeout == nullptr) return -1;
  return platform_monotonic_ms() + std::max<int64_t>(0, rt_dev_timeout_ms(timeout));
}

int64_t rt_dev_timed_deadline(const Value* timeout) {
  if (timeout != nullptr) rt_dev_set_test(true);
  return rt_dev_deadline(timeout);
}

// With 250 ms left and `most` 100 the slice is 100; with 30 left it is 30.
bool rt_dev_wait_slice(int64_t deadline, int64_t most, int64_t& slice) {
  slice = most;
  if (deadline < 0) return true;
  const int64_t left = deadline - platform_monotonic_ms();
  if (left <= 0) return false;
  slice = std::min(left, most);
  return true;
}

}  // namespace kovra
