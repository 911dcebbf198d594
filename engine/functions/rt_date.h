// The calendar of $H day numbers: proleptic Gregorian, day 0 is 1840-12-31, day
// -672045 is 0001-01-01 and day 2980013 is 9999-12-31.
#pragma once

#include <cstdint>

namespace kovra {

inline constexpr int32_t kFirstDayNumber = -672045;
inline constexpr int32_t kLastDayNumber = 2980013;

// A broken-down date and time.
struct DateTimeRecord {
  int32_t second;
  int32_t minute;
  int32_t hour;
  int32_t day;      // 1-31
  int32_t month;    // 0-11
  int32_t year;     // the full year, 1-9999
  int32_t weekday;  // 0 Sunday to 6 Saturday
  int32_t yday;     // day of the year, 0-based
};

bool rt_date_is_leap_year(int32_t year);
// The days of a month (0-11) of a year.
int32_t rt_date_month_length(int32_t month, int32_t year);
// The date fields of a day number (time fields untouched); a day before 0001-01-01
// sets year, month and day to 0 and nothing else.
void rt_date_from_day_number(int32_t day, DateTimeRecord& r);
// The day number of a date: month 1-12, day of month, year.
int32_t rt_date_to_day_number(int32_t month, int32_t day, int32_t year);
// Day 1-31, month 0-11, year 1-9999 and the day within its month.
bool rt_date_validate(const DateTimeRecord& r);

}  // namespace kovra
