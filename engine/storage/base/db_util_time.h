// Wall-clock times for values shown to people and M code (deadlines use the monotonic clock).
#pragma once

#include <cstdint>
#include <ctime>
#include <string>

namespace kovra {

int64_t util_time();            // seconds since 1970
int64_t util_local_time_ms();   // local time as milliseconds since 1601
// "%s %d %s %d %02d:%02d:%02d" of the local time: weekday, day, month, year, time,
// with the abbreviated names of the instance's locale.
std::string util_log_time_stamp(time_t when);
std::string util_log_time_stamp();  // now

}  // namespace kovra
