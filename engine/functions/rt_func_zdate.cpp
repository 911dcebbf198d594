/*
 * Converts day numbers and second counts to text and back, with a DateTimeRecord as the form in
 * between. For output the number is split into the record's fields and formatted writes them by a
 * pattern; for input parsed fills the record by the same pattern tables and the number is computed
 * from it. A format code out of range raises FUNCTION, a number out of range or a text that does
 * not fit ILLEGAL VALUE.
 */
#include "engine/functions/rt_func_zdate.h"

#include <string>
#include <string_view>

#include "engine/core/rt_error.h"
#include "engine/functions/rt_date_format.h"
#include "engine/functions/rt_func_string.h"

namespace kovra {

namespace {

constexpr const char* kModule = "rt_func_zdate";
enum Line : int {
  line_date_format = 110,
  line_day_range = 120,
  line_format_text = 130,
  line_dateh_format = 210,
  line_dateh_text = 220,
  line_time_format = 310,
  line_seconds = 320,
  line_timeh_text = 420,
};

// Indexed by the format code, so the order is fixed; code 15 is one past the end and takes its
// pattern from the caller.
constexpr std::string_view kDateFormats[] = {
    "%d %b %Y", "%m/%d/%Y", "%d %b %Y",  "%Y-%m-%d",  "%d/%m/%Y", "%b %#d, %Y", "%b %#d %Y", "%b %d %Y",
    "%Y%m%d",   "%B %#d, %Y", "%w",     "%a",        "%A",        "%#d %B %Y", "%d.%m.%Y",
};
constexpr int kFormatGiven = 15;
constexpr std::string_view kTimeFormats[] = {"%H:%M:%S", "%H:%M", "%I:%M:%S%p", "%I:%M%p"};
constexpr int32_t kSecondsOfDay = 86400;
// No date or time text is longer.
constexpr std::size_t kLongestDateText = 120;

int32_t format_arg(const Value* f, int32_t low, int32_t high, int line) {
  const int32_t n = f ? rt_func_int_arg(f) : 1;
  if (n < low || n > high) rt_raise_kind(ek_function, kModule, line);
  return n;
}

void rt_func_zdate_split_date(int32_t day, DateTimeRecord& r) {
  if (day < kFirstDayNumber || day > kLastDayNumber) rt_raise_kind(ek_illegal_value, kModule, line_day_range);
  rt_date_from_day_number(day, r);
}

// The end of the day is allowed and wraps to midnight: 86400 gives 1440 - 24 * 60 = 0 minutes and
// 24 - 24 = 0 hours. 3661 gives hour 1, minute 1 and second 1.
void rt_func_zdate_split_time(int32_t seconds, DateTimeRecord& r) {
  if (seconds < 0 || seconds > kSecondsOfDay) rt_raise_kind(ek_illegal_value, kModule, line_seconds);
  r.second = seconds % 60;
  r.minute = seconds / 60 - seconds / 3600 * 60;
  r.hour = seconds / 3600 - seconds / kSecondsOfDay * 24;
}

// The seconds after the first comma of a "day,seconds" text; 0 when there is no comma.
int32_t seconds_of_horolog(const Value* h) {
  const std::string_view text = rt_func_text_arg(h);
  const std::size_t comma = text.find(',');
  if (comma == std::string_view::npos) return 0;
  const std::string_view rest = text.substr(comma + 1);
  return rt_func_int_arg(rt_var_push_bytes(rest.size(), rest.data()));
}

// Two passes over the same record and pattern: one without a buffer to measure, one into a string
// of just that length. The length is checked before the string is allocated.
const Value* formatted(const DateTimeRecord& r, std::string_view format) {
  const std::size_t length = rt_date_format(r, format, nullptr);
  rt_func_check_length(length, kModule, line_format_text);
  Value* v = rt_var_alloc_string(length);
  rt_date_format(r, format, rt_var_string_bytes(v));
  return v;
}

// The text read in the format; ILLEGAL VALUE when it does not fit.
DateTimeRecord parsed(const Value* text, std::string_view format, int line) {
  const std::string_view s = rt_func_text_arg(text);
  DateTimeRecord r;
  if (s.size() > kLongestDateText || !rt_date_parse(s, format, r)) rt_raise_kind(ek_illegal_value, kModule, line);
  return r;
}

}  // namespace

const Value* rt_func_zdate_date(const Value* h, const Value* f, const Value* text) {
  const int32_t format = format_arg(f, 0, kFormatGiven, line_date_format);
  DateTimeRecord r{};
  rt_func_zdate_split_date(rt_func_int_arg(h), r);
  if (format < kFormatGiven) return formatted(r, kDateFormats[format]);
  if (text == nullptr) rt_raise_kind(ek_function, kModule, line_date_format);
  // Only here is the part after the comma read; the patterns in the table show no time.
  rt_func_zdate_split_time(seconds_of_horolog(h), r);
  return formatted(r, rt_func_text_arg(text));
}

const Value* rt_func_zdate_dateh(const Value* text, const Value* f) {
  const int32_t format = format_arg(f, 0, kFormatGiven - 1, line_dateh_format);
  // These patterns hold only a weekday, which does not determine a day number.
  if (format >= 10 && format <= 12) rt_raise_kind(ek_function, kModule, line_dateh_format);
  const DateTimeRecord r = parsed(text, kDateFormats[format], line_dateh_text);
  if (!rt_date_validate(r)) rt_raise_kind(ek_illegal_value, kModule, line_dateh_text);
  // The record counts months from 0, rt_date_to_day_number from 1.
  return rt_var_push_int(rt_date_to_day_number(r.month + 1, r.day, r.year));
}

const Value* rt_func_zdate_time(const Value* s, const Value* f) {
  const int32_t format = format_arg(f, 1, 4, line_time_format);
  DateTimeRecord r{};
  rt_func_zdate_split_time(rt_func_int_arg(s), r);
  // Codes start at 1, the table at 0.
  return formatted(r, kTimeFormats[format - 1]);
}

const Value* rt_func_zdate_timeh(const Value* text, const Value* f) {
  const int32_t format = format_arg(f, 1, 4, line_time_format);
  const DateTimeRecord r = parsed(text, kTimeFormats[format - 1], line_timeh_text);
  return rt_var_push_int(r.second + r.minute * 60 + r.hour * 3600);
}

}  // namespace kovra
