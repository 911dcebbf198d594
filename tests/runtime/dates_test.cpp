// The calendar, the date texts and $ZDATE, $ZDATEH, $ZTIME and $ZTIMEH against the
// value API. No instance: the locale's names are the process's English defaults.
#include <gtest/gtest.h>

#include <ctime>
#include <functional>
#include <string>

#include "engine/functions/rt_date.h"
#include "engine/functions/rt_date_format.h"
#include "engine/functions/rt_func_zdate.h"
#include "tests/support/value_helpers.h"

namespace kovra {
namespace {

using test::raised;
using test::show;

// Checks the date code from the bottom up: day numbers against calendar fields, then formatting
// and parsing of DateTimeRecord, then the $Z functions that take and return Value pointers. The
// lower tests work on plain records and texts, while the function tests push their arguments on
// the value stack, which is shared by the process. The fixture therefore resets that stack before
// and after a test, so that no test starts on values left by another. Most tests are tables run by
// one loop at the end, and the calendar test instead walks the whole day range.
struct DatesTest : testing::Test {
  void SetUp() override { rt_var_stack_reset(); }
  void TearDown() override { rt_var_stack_reset(); }
};

// A null text gives a null pointer, which is how the tables leave an optional argument out, as in
// $ZD(0) without a format.
const Value* arg(const char* written) { return written ? test::make(written) : nullptr; }

// Formats in two passes: a null buffer asks for the length alone, then a string of just that size
// is filled. The second length must equal the first, otherwise the buffer would be too small or
// keep stray zero bytes at its end.
std::string formatted(const DateTimeRecord& r, std::string_view format) {
  std::string out(rt_date_format(r, format, nullptr), '\0');
  EXPECT_EQ(rt_date_format(r, format, out.data()), out.size()) << "measured and written lengths agree";
  return out;
}

// Joins the eight fields into one text, so a single comparison covers the record and a mismatch
// prints all of it. The order is that of the positional initialisers in the tables: second,
// minute, hour, day, month, year, weekday, yday.
std::string fields(const DateTimeRecord& r) {
  std::string out;
  for (const int32_t f : {r.second, r.minute, r.hour, r.day, r.month, r.year, r.weekday, r.yday})
    out += std::to_string(f) + " ";
  return out;
}

// Every day of the range: to the date and back, and the date against the C library's
// proleptic Gregorian calendar (timegm works in 64-bit seconds over these years).
TEST_F(DatesTest, EveryDayOfTheRangeGoesToItsDateAndBack) {
  std::tm tm{};
  // tm counts years from 1900, so 1 - 1900 is year 1; the month stays 0, which makes the start 1
  // January of year 1, the date expected for kFirstDayNumber.
  tm.tm_year = 1 - 1900;
  tm.tm_mday = 1;
  const int64_t first_seconds = int64_t(timegm(&tm));
  int failures = 0;
  // The walk stops after five bad days, since one calendar mistake could otherwise report a
  // failure for millions of them.
  for (int32_t day = kFirstDayNumber; day <= kLastDayNumber && failures < 5; ++day) {
    DateTimeRecord r{};
    rt_date_from_day_number(day, r);
    const time_t seconds = time_t(first_seconds + int64_t(day - kFirstDayNumber) * 86400);
    std::tm expected{};
    gmtime_r(&seconds, &expected);
    // The record keeps the full year but counts months from 0 as tm does, so only the year needs
    // the 1900 added. rt_date_to_day_number counts months from 1, hence the month + 1 on the way
    // back.
    const bool same = r.year == expected.tm_year + 1900 && r.month == expected.tm_mon && r.day == expected.tm_mday &&
                      r.weekday == expected.tm_wday && r.yday == expected.tm_yday && rt_date_validate(r) &&
                      rt_date_to_day_number(r.month + 1, r.day, r.year) == day;
    if (!same) {
      ++failures;
      ADD_FAILURE() << "day " << day << ": " << r.year << "-" << r.month + 1 << "-" << r.day << " weekday "
                    << r.weekday << " yday " << r.yday;
    }
  }
  EXPECT_EQ(failures, 0);
}

TEST_F(DatesTest, CalendarEdges) {
  EXPECT_TRUE(rt_date_is_leap_year(2000));
  EXPECT_FALSE(rt_date_is_leap_year(1900));
  EXPECT_TRUE(rt_date_is_leap_year(2024));
  EXPECT_FALSE(rt_date_is_leap_year(2023));
  DateTimeRecord r{};
  // The day before the range, -672046, is still converted, and yields year 0; it is the validation
  // that rejects it.
  rt_date_from_day_number(kFirstDayNumber - 1, r);
  EXPECT_EQ(r.year, 0);
  EXPECT_FALSE(rt_date_validate(r));
  // Month 1 is February here because months count from 0; the next two cases use the same rule,
  // with month 3 for April.
  EXPECT_FALSE(rt_date_validate({0, 0, 0, 29, 1, 2001, 0, 0})) << "29 February 2001";
  EXPECT_TRUE(rt_date_validate({0, 0, 0, 29, 1, 2000, 0, 0}));
  EXPECT_FALSE(rt_date_validate({0, 0, 0, 31, 3, 2000, 0, 0})) << "31 April";
  // 1 January 10000, one day past the last valid year.
  EXPECT_FALSE(rt_date_validate({0, 0, 0, 1, 0, 10000, 0, 0}));
}

TEST_F(DatesTest, FormatDirectives) {
  DateTimeRecord r{};
  // Day 47117 is 1 January 1970, so 47120 is the 4th, a Sunday. That choice separates the two week
  // numbers: %U starts weeks on Sunday and gives 01, while %W waits for the first Monday, the 5th,
  // and gives 00.
  rt_date_from_day_number(47120, r);  // Sunday 1970-01-04
  r.hour = 13;
  r.minute = 5;
  r.second = 9;
  const struct {
    const char* format;
    const char* text;
  } cases[] = {
      {"%A %a %B %b %h", "Sunday Sun January Jan Jan"},
      {"%C %y %Y %m %d %#d %j", "19 70 1970 01 04 4 004"},
      {"%H %I %M %S %p", "13 01 05 09 PM"},
      {"%w %U %W", "0 01 00"},
      {"100%% %q %#x|%", "100% 00 00|00"},
      {"%", "00"},
      {"plain", "plain"},
  };
  // Unknown directives such as %q and %#x, and a lone % at the end, are expected to print 00 and
  // not to fail.
  for (const auto& c : cases) EXPECT_EQ(formatted(r, c.format), c.text) << c.format;
  DateTimeRecord early{};
  // Forty days after 1 January is 10 February of year 1, which shows the zero padding of small
  // years: %Y gives 0001, %C 00 and %y 01.
  rt_date_from_day_number(kFirstDayNumber + 40, early);
  EXPECT_EQ(formatted(early, "%Y %C %y %I%p"), "0001 00 01 12AM") << "years in four digits, hour 0 as 12";
}

TEST_F(DatesTest, ParseDirectives) {
  const struct {
    const char* text;
    const char* format;
    // Text left over after the last directive is no misfit: "12345" read with %Y takes four
    // digits, gives year 1234 and reports 4.
    int consumed;  // -1: the text does not fit
    // Fields that no directive sets are expected to be 0. Months count from 0, so "2/9/2000" gives
    // month 1, but %j is kept as written, so 366 stays 366. The hour is on the 24-hour clock:
    // 12:30am gives 0 and 01:00pm gives 13.
    DateTimeRecord r;
  } cases[] = {
      {"19700101", "%Y%m%d", 8, {0, 0, 0, 1, 0, 1970, 0, 0}},
      {"19700131", "%Y%m%d", 8, {0, 0, 0, 31, 0, 1970, 0, 0}},
      {"2/9/2000", "%m/%d/%Y", 8, {0, 0, 0, 9, 1, 2000, 0, 0}},
      {"  Mar   5 1999", " %b %#d %Y", 14, {0, 0, 0, 5, 2, 1999, 0, 0}},
      {"DECEMBER 25, 2001", "%B %d, %Y", 17, {0, 0, 0, 25, 11, 2001, 0, 0}},
      {"dec 25", "%b %d", -1, {}},  // short names match exactly
      {"12:30:15PM", "%I:%M:%S%p", 10, {15, 30, 12, 0, 0, 0, 0, 0}},
      {"12:30am", "%I:%M%p", 7, {0, 30, 0, 0, 0, 0, 0, 0}},
      {"01:00pm", "%I:%M%p", 7, {0, 0, 13, 0, 0, 0, 0, 0}},
      {"12:00AMX", "%I:%M%p", -1, {}},
      {"23:59", "%H:%M", 5, {0, 59, 23, 0, 0, 0, 0, 0}},
      {"24:00", "%H:%M", -1, {}},
      {"12345", "%Y", 4, {0, 0, 0, 0, 0, 1234, 0, 0}},
      {"366 99", "%j %y", 6, {0, 0, 0, 0, 0, 99, 0, 366}},
      {"19 7", "%C %Om", 4, {0, 0, 0, 0, 6, 1900, 0, 0}},
      {"20", "%EC", 2, {0, 0, 0, 0, 0, 2000, 0, 0}},
      {"5", "%Ed", -1, {}},
      {"53 40", "%U %W", 5, {}},
      {"54", "%U", -1, {}},
      {"05%", "%d%%", 3, {0, 0, 0, 5, 0, 0, 0, 0}},
      {"50%", "%d%%", -1, {}},
      {"Sunday", "%A", -1, {}},
      {"0/1/2000", "%m/%d/%Y", -1, {}},
      {"x", "%", -1, {}},
      {"", "%d", -1, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.text) + " as " + c.format);
    DateTimeRecord r;
    const auto end = rt_date_parse(c.text, c.format, r);
    if (c.consumed < 0) {
      EXPECT_FALSE(end.has_value());
      continue;
    }
    // An ASSERT and not an EXPECT, because the next line dereferences the optional. A failure here
    // leaves the whole test, so the later cases do not run.
    ASSERT_TRUE(end.has_value());
    EXPECT_EQ(int(*end), c.consumed);
    EXPECT_EQ(fields(r), fields(c.r));
  }
}

// Formatting then parsing gives the day back, for every format $ZDATEH reads.
TEST_F(DatesTest, FormatsRoundTrip) {
  // Both ends of the range, the days around day 0 (31 December 1840), 1 January 1970, and 58133,
  // which is 29 February 2000.
  const int32_t days[] = {kFirstDayNumber, -1, 0, 1, 47117, 47177, 58133, 66000, 73000, kLastDayNumber};
  // Formats 10 to 12 print the weekday alone, from which no date can be regained, and 15 takes its
  // layout from a third argument; the Errors test expects FUNCTION for 10, 12 and 15 in $ZDATEH.
  const int formats[] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 13, 14};
  for (const int format : formats) {
    for (const int32_t day : days) {
      const Value* text = rt_func_zdate_date(rt_var_push_int(day), rt_var_push_int(format), nullptr);
      EXPECT_EQ(show(rt_func_zdate_dateh(text, rt_var_push_int(format))), "i:" + std::to_string(day))
          << "format " << format << ": " << show(text);
    }
  }
}

TEST_F(DatesTest, DateAndTimeFunctions) {
  const struct {
    const char* what;
    // The call is wrapped so that its arguments are pushed when the loop reaches the case, not
    // while the table is being built.
    std::function<const Value*()> call;
    // The prefix shows the type of the result as well: s: for a string, i: for an integer.
    // $ZTH("12:34:56") is 12*3600 + 34*60 + 56, so i:45296.
    const char* shown;
  } cases[] = {
      {"$ZD(0)", [] { return rt_func_zdate_date(arg("i:0"), nullptr, nullptr); }, "s:12/31/1840"},
      {"$ZD(47117,0)", [] { return rt_func_zdate_date(arg("i:47117"), arg("i:0"), nullptr); }, "s:01 Jan 1970"},
      {"$ZD(47117,5)", [] { return rt_func_zdate_date(arg("i:47117"), arg("i:5"), nullptr); }, "s:Jan 1, 1970"},
      {"$ZD(47117,9)", [] { return rt_func_zdate_date(arg("i:47117"), arg("i:9"), nullptr); }, "s:January 1, 1970"},
      {"$ZD(47120,10)", [] { return rt_func_zdate_date(arg("i:47120"), arg("i:10"), nullptr); }, "s:0"},
      {"$ZD(47117,11)", [] { return rt_func_zdate_date(arg("i:47117"), arg("i:11"), nullptr); }, "s:Thu"},
      {"$ZD(47117,12)", [] { return rt_func_zdate_date(arg("i:47117"), arg("i:12"), nullptr); }, "s:Thursday"},
      {"$ZD(47117,13)", [] { return rt_func_zdate_date(arg("i:47117"), arg("i:13"), nullptr); }, "s:1 January 1970"},
      {"$ZD(47117,14)", [] { return rt_func_zdate_date(arg("i:47117"), arg("i:14"), nullptr); }, "s:01.01.1970"},
      {"$ZD(\"47117,3723\",15,...)",
       [] { return rt_func_zdate_date(arg("47117,3723"), arg("i:15"), arg("%Y%m%d %H:%M:%S %C|%q")); },
       "s:19700101 01:02:03 19|00"},
      {"$ZD(90000,15,...)", [] { return rt_func_zdate_date(arg("i:90000"), arg("i:15"), arg("%Y %H")); }, "s:2087 00"},
      {"$ZD(\"1,86400\",15,...)", [] { return rt_func_zdate_date(arg("1,86400"), arg("i:15"), arg("%H%M%S")); },
       "s:000000"},
      {"$ZD(1,3,\"ignored\")", [] { return rt_func_zdate_date(arg("i:1"), arg("i:3"), arg("%A")); }, "s:1841-01-01"},
      {"$ZDH(\"02/29/2000\")", [] { return rt_func_zdate_dateh(arg("02/29/2000"), nullptr); }, "i:58133"},
      {"$ZDH(\"19700131\",8)", [] { return rt_func_zdate_dateh(arg("19700131"), arg("i:8")); }, "i:47147"},
      {"$ZT(0)", [] { return rt_func_zdate_time(arg("i:0"), nullptr); }, "s:00:00:00"},
      {"$ZT(86400)", [] { return rt_func_zdate_time(arg("i:86400"), nullptr); }, "s:00:00:00"},
      {"$ZT(86399,2)", [] { return rt_func_zdate_time(arg("i:86399"), arg("i:2")); }, "s:23:59"},
      {"$ZT(45296,3)", [] { return rt_func_zdate_time(arg("i:45296"), arg("i:3")); }, "s:12:34:56PM"},
      {"$ZTH(\"12:34:56\")", [] { return rt_func_zdate_timeh(arg("12:34:56"), nullptr); }, "i:45296"},
      {"$ZTH(\"11:59PM\",4)", [] { return rt_func_zdate_timeh(arg("11:59PM"), arg("i:4")); }, "i:86340"},
      {"$ZTH(\"12:00AM\",4)", [] { return rt_func_zdate_timeh(arg("12:00AM"), arg("i:4")); }, "i:0"},
  };
  // The time cases include the upper limit: 86400 seconds is accepted and shown as 00:00:00, while
  // 86401 is among the errors below.
  for (const auto& c : cases) EXPECT_EQ(show(c.call()), c.shown) << c.what;
}

TEST_F(DatesTest, Errors) {
  // A date that would be valid by itself, followed by 120 blanks, 130 characters in all. It must
  // outlive the table, whose lambda holds it by reference.
  const std::string long_date = "01/01/2000" + std::string(120, ' ');
  const struct {
    const char* what;
    std::function<void()> call;
    // The part of the error text before " ,". The two day numbers at the top of the table lie one
    // outside the range on either side: the last valid day is 2980013 and the first is -672045.
    const char* kind;
  } cases[] = {
      {"$ZD(2980014)", [] { rt_func_zdate_date(arg("i:2980014"), nullptr, nullptr); }, "ILLEGAL VALUE"},
      {"$ZD(-672046,3)", [] { rt_func_zdate_date(arg("i:-672046"), arg("i:3"), nullptr); }, "ILLEGAL VALUE"},
      {"$ZD(1,16)", [] { rt_func_zdate_date(arg("i:1"), arg("i:16"), nullptr); }, "FUNCTION"},
      {"$ZD(1,-1)", [] { rt_func_zdate_date(arg("i:1"), arg("i:-1"), nullptr); }, "FUNCTION"},
      {"$ZD(1,15)", [] { rt_func_zdate_date(arg("i:1"), arg("i:15"), nullptr); }, "FUNCTION"},
      {"$ZD(\"1,86401\",15,...)", [] { rt_func_zdate_date(arg("1,86401"), arg("i:15"), arg("%H")); }, "ILLEGAL VALUE"},
      {"$ZD(\"1,-1\",15,...)", [] { rt_func_zdate_date(arg("1,-1"), arg("i:15"), arg("%H")); }, "ILLEGAL VALUE"},
      {"$ZDH(\"02/30/2001\")", [] { rt_func_zdate_dateh(arg("02/30/2001"), nullptr); }, "ILLEGAL VALUE"},
      {"$ZDH(\"13/01/2001\")", [] { rt_func_zdate_dateh(arg("13/01/2001"), nullptr); }, "ILLEGAL VALUE"},
      {"$ZDH(x,10)", [] { rt_func_zdate_dateh(arg("0"), arg("i:10")); }, "FUNCTION"},
      {"$ZDH(x,12)", [] { rt_func_zdate_dateh(arg("Sunday"), arg("i:12")); }, "FUNCTION"},
      {"$ZDH(x,15)", [] { rt_func_zdate_dateh(arg("x"), arg("i:15")); }, "FUNCTION"},
      {"$ZDH(long)", [&] { rt_func_zdate_dateh(arg(long_date.c_str()), nullptr); }, "ILLEGAL VALUE"},
      {"$ZT(-1)", [] { rt_func_zdate_time(arg("i:-1"), nullptr); }, "ILLEGAL VALUE"},
      {"$ZT(86401)", [] { rt_func_zdate_time(arg("i:86401"), nullptr); }, "ILLEGAL VALUE"},
      {"$ZT(1,5)", [] { rt_func_zdate_time(arg("i:1"), arg("i:5")); }, "FUNCTION"},
      {"$ZTH(\"13:00PM\",4)", [] { rt_func_zdate_timeh(arg("13:00PM"), arg("i:4")); }, "ILLEGAL VALUE"},
      {"$ZTH(\"12:60\",2)", [] { rt_func_zdate_timeh(arg("12:60"), arg("i:2")); }, "ILLEGAL VALUE"},
      {"$ZTH(\"x\",0)", [] { rt_func_zdate_timeh(arg("x"), arg("i:0")); }, "FUNCTION"},
  };
  for (const auto& c : cases) {
    const std::string error = raised(c.call);
    // Cuts at " ,", not at the first blank, because a kind may hold a blank itself, as ILLEGAL
    // VALUE does.
    EXPECT_EQ(error.substr(0, error.find(" ,")), c.kind) << c.what << ": " << error;
    // Only the raising module is checked; the number after the asterisk is left open.
    EXPECT_NE(error.find("rt_func_zdate*"), std::string::npos) << c.what << ": " << error;
  }
}

TEST_F(DatesTest, FormatFifteenPastTheLongestStringIsMaxstring) {
  std::string format;
  // Day 1 is 1 January 1841, a Friday, so each %A adds six bytes to the result while the format
  // stays far shorter: the limit is hit by the output, not by the argument.
  for (int i = 0; i < 5462; ++i) format += "%A";  // "Friday": 32772 bytes for day 1
  EXPECT_EQ(raised([&] { rt_func_zdate_date(arg("i:1"), arg("i:15"), arg(format.c_str())); }),
            "MAXSTRING ,M75, rt_func_zdate*130");
  // Dropping one %A leaves 5461 * 6 = 32766 bytes, and the literal F brings the result to 32767,
  // the longest that is still accepted.
  format.resize(format.size() - 2);
  format += "F";  // 32767 bytes exactly
  EXPECT_EQ(rt_var_string_length(rt_func_zdate_date(arg("i:1"), arg("i:15"), arg(format.c_str()))), 32767u);
}

}  // namespace
}  // namespace kovra
