// Time values of M code: $HOROLOG, $ZTIMESTAMP, $ZTIMEZONE, $ZHOROLOG, and the local
// day and second that stamp compiled routines.
#pragma once

#include <cstdint>

#include "engine/core/rt_var.h"

namespace kovra {

// Day 0 is 31 December 1840, so 1 January 1970 is day 47117.
inline constexpr int32_t kHorologDayOf1970 = 47117;

// Where the time values come from. The engine reads the system; tests put their own
// functions in place to see every edge at a chosen moment.
struct ClockSource {
  int64_t (*wall_ms)();  // universal milliseconds since 1970
  // The zone at a moment (universal seconds since 1970): the standard offset in
  // minutes west of universal time, and 1 while daylight saving is in effect.
  void (*local_zone)(int64_t unix_seconds, int* minutes_west, int* dst);
  bool (*counter)(int64_t* ticks);  // the high-resolution counter; false when unreadable
  // The instance's counter frequency and its counter at creation; false when the
  // process holds no instance.
  bool (*counter_base)(int64_t* frequency, int64_t* at_creation);
};

// The source in use (the system's until a test replaces it) and the system's own.
ClockSource& rt_horolog_clock();
ClockSource rt_horolog_system_clock();

// $HOROLOG: "day,seconds" of local time.
const Value* rt_horolog_push();
// $ZTIMESTAMP: "day,seconds.milliseconds" of universal time, trailing zeros removed
// but the point kept.
const Value* rt_horolog_utc();
// $ZTIMEZONE: int32 minutes west of universal time (negative east of Greenwich).
const Value* rt_horolog_zone();
// $ZHOROLOG: seconds since the instance was created, up to 6 decimals, trailing zeros
// removed but the point kept; int32 0 when the counter cannot be read.
const Value* rt_zhorolog();
// The local day count and seconds of the day, pushing nothing.
void rt_horolog_now(int32_t& day, int32_t& seconds);

}  // namespace kovra
