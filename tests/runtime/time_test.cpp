/*
 * Checks the engine's date, time and elapsed-time values against a clock chosen by the test, and
 * its access to the process environment. FakeClock keeps the moment, zone and counter in static
 * fields; TimeTest installs it as the engine's clock source, so a test sets the fields, calls a
 * function and compares the shown value. The fields outlive a test: SetUp resets the zone and the
 * success flags, and tests set the moment or counter they use. Two tests install the system's
 * clock over the fake, one of them with an instance lock and server block that its fixture removes
 * afterwards. The environment tests set and unset variables of their own.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>

#include "engine/runtime/process/rt_env.h"
#include "engine/storage/shared/rt_horolog.h"
#include "engine/storage/shared/db_server_block.h"
#include "engine/storage/shared/db_shm.h"
#include "platform/clock.h"
#include "tests/support/installed_source.h"
#include "tests/support/test_installation.h"
#include "tests/support/value_helpers.h"
#include "tests/support/waits.h"
#include "tests/support/engine_probes.h"

namespace kovra {
namespace {

using test::make;
using test::raised;
using test::show;

// The moment and the zone a test chooses.
struct FakeClock {
  // Static, like the fields below, because the callbacks in source() capture nothing and can reach
  // no other state.
  static inline int64_t wall_ms = 0;
  // Positive to the west: 300 is five hours behind universal time, -60 one hour ahead. The
  // daylight hour is not included; `dst` tells of it separately.
  static inline int minutes_west = 0;
  static inline int dst = 0;
  static inline int64_t zone_asked_for = -1;
  static inline bool counter_ok = true;
  static inline int64_t counter = 0;
  static inline bool base_ok = true;
  // Ticks of the counter in one second; elapsed time is the counter less its value at creation,
  // divided by this.
  static inline int64_t frequency = 1000000000;
  static inline int64_t at_creation = 0;

  static ClockSource source() {
    return ClockSource{
        [] { return wall_ms; },
        [](int64_t t, int* west, int* d) {
          // Records the second for which the engine wants the zone, so a test can check that it
          // asks about the moment being converted.
          zone_asked_for = t;
          *west = minutes_west;
          *d = dst;
        },
        [](int64_t* ticks) {
          *ticks = counter;
          // The ticks are written even when this reports failure, so a caller that ignores the
          // result would show a plausible time instead of 0.
          return counter_ok;
        },
        [](int64_t* f, int64_t* c) {
          *f = frequency;
          *c = at_creation;
          return base_ok;
        },
    };
  }
};

struct TimeTest : testing::Test {
  void SetUp() override {
    rt_var_stack_reset();
    FakeClock::minutes_west = 0;
    FakeClock::dst = 0;
    FakeClock::counter_ok = true;
    FakeClock::base_ok = true;
  }
  void TearDown() override { rt_var_stack_reset(); }

  // Being a member, the fake is in place before SetUp runs; a test that needs another clock
  // installs it on top within its own scope.
  test::InstalledSource<ClockSource> clock_{rt_horolog_clock(), FakeClock::source()};
};

constexpr int64_t kDayMs = 86400000;

TEST_F(TimeTest, TimestampIsUniversalWithMillisecondsAndTrailingZerosRemoved) {
  // Day 47117 is 1 January 1970. The point stays when the milliseconds are zero ("0."), and a
  // moment before 1970 belongs to the day before: -1 ms is 86399.999 of day 47116. In the last row
  // 1700000000 s are 19675 days and 80000 s, so the day is 66792.
  const struct {
    int64_t wall_ms;
    const char* zts;
  } cases[] = {
      {5000, "47117,5."},        {5250, "47117,5.25"},          {5500, "47117,5.5"},
      {5001, "47117,5.001"},     {5010, "47117,5.01"},          {0, "47117,0."},
      {kDayMs + 10, "47118,0.01"}, {kDayMs - 1, "47117,86399.999"}, {-1, "47116,86399.999"},
      {int64_t(1700000000) * 1000 + 120, "66792,80000.12"},
  };
  FakeClock::minutes_west = -60;  // the zone does not move universal time
  FakeClock::dst = 1;
  for (const auto& c : cases) {
    FakeClock::wall_ms = c.wall_ms;
    EXPECT_EQ(show(rt_horolog_utc()), std::string("s:") + c.zts) << c.wall_ms;
  }
}

TEST_F(TimeTest, HorologIsLocalTimeOfTheZoneAtThatMoment) {
  // Local time is the universal second less 60 for each minute west, plus 3600 in daylight time.
  // In the fourth row 104400 - 18000 + 3600 is 86400, the first second of day 47118.
  const struct {
    int64_t seconds;  // universal, since 1970
    int minutes_west;
    int dst;
    const char* h;
  } cases[] = {
      {0, 0, 0, "47117,0"},
      {86400 + 18000, 300, 0, "47118,0"},      // local midnight five hours west
      {86400 + 18000 - 1, 300, 0, "47117,86399"},
      {86400 + 14400, 300, 1, "47118,0"},      // the same zone in summer: an hour earlier
      {0, -60, 1, "47117,7200"},               // an hour east with daylight saving: +2 h
      {79200, -60, 1, "47118,0"},
      {-1, 0, 0, "47116,86399"},               // before 1970
      {-3600, -60, 0, "47117,0"},
  };
  for (const auto& c : cases) {
    // For second -1 this makes -1 ms, which must still count as second -1; division that cuts
    // towards zero would make it 0.
    FakeClock::wall_ms = c.seconds * 1000 + 999;  // milliseconds never round up
    FakeClock::minutes_west = c.minutes_west;
    FakeClock::dst = c.dst;
    EXPECT_EQ(show(rt_horolog_push()), std::string("s:") + c.h) << c.seconds;
    EXPECT_EQ(FakeClock::zone_asked_for, c.seconds) << "the zone of that moment";
    // Values that no case expects, so an output left unwritten shows up.
    int32_t day = -1, seconds = -1;
    rt_horolog_now(day, seconds);
    EXPECT_EQ(std::to_string(day) + "," + std::to_string(seconds), c.h) << "the routine stamp agrees";
  }
}

TEST_F(TimeTest, TimezoneIsTheStandardOffsetInMinutesWest) {
  // Daylight time must not change the result: -60 stays -60 with `dst` set.
  const struct {
    int minutes_west;
    int dst;
    const char* ztz;
  } cases[] = {{-60, 0, "i:-60"}, {-60, 1, "i:-60"}, {300, 1, "i:300"}, {0, 0, "i:0"}, {-330, 0, "i:-330"}};
  FakeClock::wall_ms = 1234567;
  for (const auto& c : cases) {
    FakeClock::minutes_west = c.minutes_west;
    FakeClock::dst = c.dst;
    EXPECT_EQ(show(rt_horolog_zone()), c.ztz);
    EXPECT_EQ(FakeClock::zone_asked_for, 1234);
  }
}

TEST_F(TimeTest, SystemZoneComesFromTheTimeZoneRules) {
  // The rules stand in the TZ text itself. Its sign follows POSIX, positive to the west, so
  // "IST-5:30" is 330 minutes east and gives -330.
  const struct {
    const char* tz;
    int64_t seconds;
    int minutes_west;
    int dst;
  } cases[] = {
      {"CET-1CEST,M3.5.0,M10.5.0/3", 1704067200, -60, 0},  // 2024-01-01
      {"CET-1CEST,M3.5.0,M10.5.0/3", 1719792000, -60, 1},  // 2024-07-01
      {"EST5EDT,M3.2.0,M11.1.0", 1719792000, 300, 1},
      {"IST-5:30", 1719792000, -330, 0},
      {"UTC0", 1719792000, 0, 0},
  };
  for (const auto& c : cases) {
    // tzset() makes the C library take up the changed variable before the zone is asked for.
    setenv("TZ", c.tz, 1);
    tzset();
    int west = 99, dst = 99;
    platform_local_zone(c.seconds, &west, &dst);
    EXPECT_EQ(west, c.minutes_west) << c.tz;
    EXPECT_EQ(dst, c.dst) << c.tz;
  }
  // Through the system clock: two hours ahead in a CEST summer.
  setenv("TZ", "CET-1CEST,M3.5.0,M10.5.0/3", 1);
  tzset();
  // Just the wall time is replaced, so the zone still comes from the platform and the TZ rules set
  // above.
  ClockSource summer = rt_horolog_system_clock();
  summer.wall_ms = [] { return int64_t(1719792000) * 1000; };  // 2024-07-01 00:00 UTC
  const test::InstalledSource<ClockSource> clock(rt_horolog_clock(), summer);
  // 1719792000 s are exactly 19905 days, hence day 67022; the standard hour and the daylight hour
  // make 7200 s. The zone below gives the standard hour alone.
  EXPECT_EQ(show(rt_horolog_push()), "s:67022,7200");
  EXPECT_EQ(show(rt_horolog_zone()), "i:-60");
  // Ends the summer zone for the tests that run later in this process.
  unsetenv("TZ");
  tzset();
}

TEST_F(TimeTest, ZHorologIsSecondsSinceCreationWithUpToSixDecimals) {
  // In the first row 17000000000 - 5000000000 ticks at 10^9 a second are 12 s. Trailing zeros go
  // but the point stays. 3579545 is no power of ten, so the division cannot be a mere shift of the
  // point.
  const struct {
    int64_t frequency;
    int64_t at_creation;
    int64_t counter;
    const char* zh;
  } cases[] = {
      {1000000000, 5000000000, 17000000000, "s:12."},
      {1000000000, 5000000000, 17500000000, "s:12.5"},
      {1000000000, 0, 12345678000, "s:12.345678"},
      {1000000000, 0, 12345678900, "s:12.345679"},      // rounded to microseconds
      {1000000000, 100, 2100, "s:0.000002"},
      {1000000000, 7, 7, "s:0."},
      {1, 988, 1000, "s:12."},                          // a system without a fine counter
      {3579545, 0, 3579545 * 2, "s:2."},
      {1000000000, 0, 86400000000000, "s:86400."},
  };
  for (const auto& c : cases) {
    FakeClock::frequency = c.frequency;
    FakeClock::at_creation = c.at_creation;
    FakeClock::counter = c.counter;
    EXPECT_EQ(show(rt_zhorolog()), c.zh) << c.counter;
  }
}

// Failure gives the integer 0, which differs in kind from the string "0." of an instance created
// at this very tick. Each condition is broken alone, with the others restored.
TEST_F(TimeTest, ZHorologIsZeroWhenItCannotBeComputed) {
  FakeClock::counter = 5000000000;
  FakeClock::frequency = 1000000000;
  FakeClock::counter_ok = false;
  EXPECT_EQ(show(rt_zhorolog()), "i:0") << "counter unreadable";
  FakeClock::counter_ok = true;
  FakeClock::base_ok = false;
  EXPECT_EQ(show(rt_zhorolog()), "i:0") << "no instance";
  FakeClock::base_ok = true;
  FakeClock::frequency = 0;
  EXPECT_EQ(show(rt_zhorolog()), "i:0") << "no frequency to divide by";
}

// The real counter against the instance's block: it starts near 0 and never runs back.
struct ZHorologInstanceTest : TimeTest {
  // The lock goes last, so the instance is still held while its shared objects are removed.
  void TearDown() override {
    shm_server_block_close();
    shm_remove_instance_objects(test::test_installation().instance);
    shm_instance_lock_release();
    TimeTest::TearDown();
  }
};

TEST_F(ZHorologInstanceTest, SystemClockCountsFromTheInstancesCreation) {
  const test::InstalledSource<ClockSource> clock(rt_horolog_clock(), rt_horolog_system_clock());
  EXPECT_EQ(show(rt_zhorolog()), "i:0") << "no instance held yet";
  // The lock has to be held before the server block is fetched, and the rest of the test needs
  // both.
  ASSERT_TRUE(test::take_instance_lock());
  ASSERT_NE(shm_get_server_block(), nullptr);
  const std::string first = show(rt_zhorolog());
  // A string, not the integer 0 seen before the instance was held, so the value was really
  // computed.
  ASSERT_EQ(first.substr(0, 2), "s:");
  const double a = std::strtod(first.c_str() + 2, nullptr);
  // Counted from the creation a moment ago, not from any older point.
  EXPECT_GE(a, 0.0);
  EXPECT_LT(a, test::kHangMs / 1000.0);
  platform_sleep_ms(20);
  const double b = std::strtod(show(rt_zhorolog()).c_str() + 2, nullptr);
  // Asks for 15 ms after a sleep of 20, which leaves some slack between the two clocks.
  EXPECT_GE(b - a, 0.015);
}

// The value contains "=" itself, so a lookup that splits an entry at any but the first one would
// return the wrong text.
struct EnvTest : testing::Test {
  void SetUp() override {
    rt_var_stack_reset();
    setenv("KOVRA_TEST_ENV", "a=b=c", 1);
    unsetenv("KOVRA_TEST_UNSET");
  }
  void TearDown() override {
    unsetenv("KOVRA_TEST_ENV");
    rt_var_stack_reset();
  }
};

int32_t env_count() {
  StringStackMark mark;
  const Value* v = rt_env_count();
  EXPECT_EQ(rt_var_kind(v), vk_int32);
  return rt_var_int32(v);
}

TEST_F(EnvTest, CountAndEntriesWalkTheWholeEnvironment) {
  const int32_t count = env_count();
  ASSERT_GT(count, 0);
  int found = 0;
  for (int32_t n = 0; n < count; ++n) {
    StringStackMark mark;
    const std::string entry = show(rt_env_get_nth(rt_var_push_int(n)));
    // The search starts behind the "s:" tag, so the sign has to be found in the entry itself.
    EXPECT_NE(entry.find('=', 2), std::string::npos) << n << ": " << entry;
    if (entry == "s:KOVRA_TEST_ENV=a=b=c") ++found;
  }
  EXPECT_EQ(found, 1);
  // Entries count from 0, so the count itself is the first index past the end. 4294967296 is 2^32;
  // cut to 32 bits it would be 0 and wrongly give the first entry.
  for (const std::string& out : {"i:" + std::to_string(count), std::string("i:-1"), std::string("I:4294967296"),
                                 "s:" + std::to_string(count + 100)})
    EXPECT_EQ(show(rt_env_get_nth(make(out))), "s:") << out;
  EXPECT_EQ(show(rt_env_get_nth(make("d:0.9"))), show(rt_env_get_nth(make("i:0")))) << "the integer part";
  EXPECT_EQ(show(rt_env_get_nth(make("0"))), show(rt_env_get_nth(make("i:0"))));

  // The count follows a change at once, so it may not be kept from an earlier call.
  setenv("KOVRA_TEST_MORE", "1", 1);
  EXPECT_EQ(env_count(), count + 1);
  unsetenv("KOVRA_TEST_MORE");
  EXPECT_EQ(env_count(), count);
}

TEST_F(EnvTest, NamedLookupGivesTheValueOrEmpty) {
  setenv("12", "twelve", 1);
  const struct {
    const char* name;
    const char* value;
  } cases[] = {
      {"KOVRA_TEST_ENV", "s:a=b=c"},
      {"KOVRA_TEST_UNSET", "s:"},
      {"kovra_test_env", "s:"},            // names are case-sensitive
      {"KOVRA_TEST_ENV=a", "s:"},          // not a name: no prefix of an entry matches
      {"KOVRA_TEST", "s:"},
      {"", "s:"},
      {"i:12", "s:twelve"},                // a number names the variable of its text
  };
  for (const auto& c : cases) EXPECT_EQ(show(rt_env_get(make(c.name))), c.value) << c.name;
  // Fourteen letters, a NUL and an X. A name cut at the NUL would match the variable that is set
  // and return its value.
  EXPECT_EQ(show(rt_env_get(make(std::string("KOVRA_TEST_ENV\0X", 16)))), "s:") << "a NUL in the name";
  unsetenv("12");
}

TEST_F(EnvTest, AValueLongerThanAnMStringIsRefused) {
  // 32767 bytes is the longest value that comes back whole; one more raises the error instead of
  // being cut short.
  setenv("KOVRA_TEST_LONG", std::string(32767, 'v').c_str(), 1);
  EXPECT_EQ(rt_var_string_length(rt_env_get(make("KOVRA_TEST_LONG"))), 32767u);
  setenv("KOVRA_TEST_LONG", std::string(32768, 'v').c_str(), 1);
  EXPECT_EQ(raised([] { rt_env_get(make("KOVRA_TEST_LONG")); }), "MAXSTRING ,ZMAXSTRING, rt_env*24");
  unsetenv("KOVRA_TEST_LONG");
}

}  // namespace
}  // namespace kovra
