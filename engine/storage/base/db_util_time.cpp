/*
 * Turns the platform's wall clock into seconds, local milliseconds since 1601 and log time stamps.
 * The stamps take their day and month names from the settings in force at the call.
 */
#include "engine/storage/base/db_util_time.h"

#include <cstdio>

#include "engine/storage/base/db_settings.h"
#include "platform/clock.h"

namespace kovra {

namespace {
// Seconds from 1601-01-01 to 1970-01-01.
constexpr int64_t kSeconds1601To1970 = 11644473600;
}  // namespace

int64_t util_time() { return platform_wall_ms() / 1000; }

int64_t util_local_time_ms() {
  const int64_t now = platform_wall_ms();
  // At 1970 with an offset of 3600 seconds this gives (11644473600 + 3600) * 1000 =
  // 11644477200000.
  return now + platform_local_time(now / 1000).offset_seconds * 1000 + kSeconds1601To1970 * 1000;
}

std::string util_log_time_stamp(time_t when) {
  const LocalTime local = platform_local_time(int64_t(when));
  char text[96];
  // The precision caps each name at 10 bytes, which bounds the text within the buffer.
  std::snprintf(text, sizeof text, "%.10s %d %.10s %d %02d:%02d:%02d", settings_short_day_name(local.weekday),
                local.day, settings_short_month_name(local.month), local.year, local.hour, local.minute,
                local.second);
  return text;
}

std::string util_log_time_stamp() { return util_log_time_stamp(time_t(util_time())); }

}  // namespace kovra
