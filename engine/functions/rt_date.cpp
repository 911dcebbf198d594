/*
 * Converts between signed day numbers and calendar dates by integer arithmetic.
 * rt_date_from_day_number peels off spans of 400, 100, 4 and 1 years, then months;
 * rt_date_to_day_number adds up days and the leap days before the year. Months run 0-11 in the
 * record and the length table but 1-12 as an argument of rt_date_to_day_number.
 */
#include "engine/functions/rt_date.h"

namespace kovra {

namespace {

constexpr int32_t kMonthLengths[2][12] = {
    {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31},
    {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31},
};
constexpr int32_t kDaysOf400Years = 146097;
constexpr int32_t kDaysOf100Years = 36524;
constexpr int32_t kDaysOf4Years = 1461;
constexpr int32_t kDayNumberOfYear1 = 672046;  // added to a day number: 1 on 0001-01-01

int32_t days_before_month(int32_t month, int32_t year) {
  int32_t days = 0;
  for (int32_t m = 0; m < month; ++m) days += rt_date_month_length(m, year);
  return days;
}

}  // namespace

bool rt_date_is_leap_year(int32_t year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

int32_t rt_date_month_length(int32_t month, int32_t year) { return kMonthLengths[rt_date_is_leap_year(year)][month]; }

void rt_date_from_day_number(int32_t day, DateTimeRecord& r) {
  int32_t d = day + kDayNumberOfYear1;
  if (d <= 0) {
    r.year = r.month = r.day = 0;
    return;
  }
  d -= 1;  // days since 0001-01-01
  int32_t y = 1;
  if (d >= kDaysOf400Years) {
    y += d / kDaysOf400Years * 400;
    d %= kDaysOf400Years;
  }
  int32_t c = d / kDaysOf100Years;
  d %= kDaysOf100Years;
  // Four centuries of 36524 days leave one of the 146097 over: d = 146096 gives c = 4, and is put
  // back as day 36524 of the fourth century, 31 December of year 400.
  if (c == 4) {  // the last day of a 400-year cycle
    c = 3;
    d += kDaysOf100Years;
  }
  const int32_t q = d / kDaysOf4Years;
  d %= kDaysOf4Years;
  y += c * 100 + q * 4;
  int32_t k = d / 365;
  d %= 365;
  if (k == 4) {  // the last day of a leap year
    k = 3;
    d += 365;
  }
  y += k;
  const int32_t yday = d;
  int32_t month = 0;
  while (d >= rt_date_month_length(month, y)) d -= rt_date_month_length(month++, y);
  r.year = y;
  r.month = month;
  r.day = d + 1;
  // % keeps a negative sign, hence the second step: day -5 gives -1, then 6.
  r.weekday = ((day + 4) % 7 + 7) % 7;  // day 0 was a Thursday
  r.yday = yday;
}

int32_t rt_date_to_day_number(int32_t month, int32_t day, int32_t year) {
  const int32_t days = day + days_before_month(month - 1, year);
  // For 1840-12-31: 366 + 671600 + 4 + 459 - 18 - 672411 = 0.
  return days + 365 * year + (year - 1) / 400 + (year - 1) / 4 - (year - 1) / 100 - 672411;
}

bool rt_date_validate(const DateTimeRecord& r) {
  // The month is range-checked before it indexes the length table.
  if (r.day < 1 || r.day > 31 || r.month < 0 || r.month > 11 || r.year < 1 || r.year > 9999) return false;
  return r.day <= rt_date_month_length(r.month, r.year);
}

}  // namespace kovra
