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

// The local calendar time at a moment (seconds since 1970); universal time when the
// system cannot say.
struct LocalTime {
  int year = 1970;   // e.g. 2026
  int month = 0;     // 0 to 11
  int day = 1;       // 1 to 31
  int weekday = 4;   // 0 Sunday to 6
  int hour = 0, minute = 0, second = 0;
  int64_t offset_seconds = 0;  // east of universal time, daylight saving included
  bool daylight_saving = false;
};
LocalTime platform_local_time(int64_t unix_seconds);

// The local zone at a moment (seconds since 1970): the standard offset in minutes west
// of universal time and 1 while daylight saving is in effect, else 0. Universal time
// (0 and 0) when the system cannot say.
void platform_local_zone(int64_t unix_seconds, int* minutes_west, int* dst);

// The high-resolution counter behind elapsed-time values: CLOCK_MONOTONIC in
// nanoseconds, one clock for every process of the machine. False when it cannot be read.
bool platform_counter(int64_t* ticks);
inline constexpr int64_t kPlatformCounterFrequency = 1000000000;  // ticks per second

// Polls `attempt` until it returns true or `timeout_ms` has passed on the monotonic
// clock (a negative time-out waits without limit). Between two attempts it runs
// `between` (the safe-point and interrupt checks; it may throw) and sleeps `step_ms`.
// Returns whether an attempt succeeded.
bool platform_poll_wait(int64_t timeout_ms, int step_ms, const std::function<bool()>& attempt,
                        const std::function<void()>& between);

}  // namespace kovra
