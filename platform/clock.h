// Clocks, sleeps and the poll-wait loop every wait of the system is built on.
#pragma once

#include <cstdint>
#include <functional>

namespace kovra {

// Milliseconds on CLOCK_MONOTONIC: for deadlines and time-outs only.
int64_t platform_monotonic_ms();
// Nanoseconds on CLOCK_MONOTONIC.
int64_t platform_monotonic_ns();
// Wall-clock milliseconds since 1970: only for values shown to people and M code.
int64_t platform_wall_ms();
void platform_sleep_ms(int64_t ms);

// Polls `attempt` until it returns true or `timeout_ms` has passed on the monotonic
// clock (a negative time-out waits without limit). Between two attempts it runs
// `between` (the safe-point and interrupt checks; it may throw) and sleeps `step_ms`.
// Returns whether an attempt succeeded.
bool platform_poll_wait(int64_t timeout_ms, int step_ms, const std::function<bool()>& attempt,
                        const std::function<void()>& between);

}  // namespace kovra
