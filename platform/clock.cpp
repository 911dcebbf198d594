/*
 * Reads the system clocks as integers, splits a moment into local calendar fields, and sleeps or
 * polls. The poll loop takes its deadline from the monotonic clock, so setting the wall clock
 * neither shortens nor stretches a wait.
 */
#include "platform/clock.h"

#include <cerrno>
#include <ctime>

namespace kovra {

namespace {
int64_t read_clock_ns(clockid_t id) {
  timespec ts{};
  clock_gettime(id, &ts);
  return int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}
}  // namespace

int64_t platform_monotonic_ns() { return read_clock_ns(CLOCK_MONOTONIC); }
int64_t platform_monotonic_ms() { return platform_monotonic_ns() / 1000000; }
int64_t platform_wall_ms() { return read_clock_ns(CLOCK_REALTIME) / 1000000; }

LocalTime platform_local_time(int64_t unix_seconds) {
  const time_t t = time_t(unix_seconds);
  tm local{};
  LocalTime out;
  if (localtime_r(&t, &local) == nullptr) return out;
  out.year = local.tm_year + 1900;
  out.month = local.tm_mon;
  out.day = local.tm_mday;
  out.weekday = local.tm_wday;
  out.hour = local.tm_hour;
  out.minute = local.tm_min;
  out.second = local.tm_sec;
  out.offset_seconds = local.tm_gmtoff;
  out.daylight_saving = local.tm_isdst > 0;
  return out;
}

// Daylight saving is taken as one hour: an offset of 7200 with it in effect gives -(7200 - 3600) /
// 60 = -60 minutes west.
void platform_local_zone(int64_t unix_seconds, int* minutes_west, int* dst) {
  const LocalTime local = platform_local_time(unix_seconds);
  *dst = local.daylight_saving ? 1 : 0;
  *minutes_west = int(-(local.offset_seconds - 3600 * *dst) / 60);
}

bool platform_counter(int64_t* ticks) {
  timespec ts{};
  if (clock_gettime(CLOCK_MONOTONIC, &ts) != 0) return false;
  *ticks = int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
  return true;
}

void platform_sleep_ms(int64_t ms) {
  if (ms <= 0) return;
  timespec ts{time_t(ms / 1000), long(ms % 1000) * 1000000};
  // nanosleep stores the time left in ts, so after a signal only the rest is slept.
  while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
}

bool platform_poll_wait(int64_t timeout_ms, int step_ms, const std::function<bool()>& attempt,
                        const std::function<void()>& between) {
  const int64_t deadline = timeout_ms < 0 ? -1 : platform_monotonic_ms() + timeout_ms;
  for (;;) {
    if (attempt()) return true;
    if (between) between();
    int64_t sleep = step_ms;
    if (deadline >= 0) {
      const int64_t left = deadline - platform_monotonic_ms();
      // One last attempt catches a condition that came true during the final sleep; a time-out of
      // 0 therefore tries twice.
      if (left <= 0) return attempt();
      // With 20 ms left and a step of 50, it sleeps 20, not past the deadline.
      if (left < sleep) sleep = left;
    }
    platform_sleep_ms(sleep);
  }
}

}  // namespace kovra
