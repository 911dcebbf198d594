/*
 * Turns readings of a replaceable clock into day, second and elapsed-time values. Wall time is
 * split into seconds and milliseconds, shifted by the zone where local time is wanted, then
 * formatted as text or returned as integers. Elapsed time uses the counter instead, measured
 * against the base kept in the server block. Every reading goes through rt_horolog_clock(), so
 * replacing that source changes all of them.
 */
#include "engine/storage/shared/rt_horolog.h"

#include <charconv>
#include <cinttypes>
#include <cstdio>

#include "engine/storage/shared/db_server_block.h"
#include "platform/clock.h"

namespace kovra {

namespace {

constexpr int64_t kSecondsPerDay = 86400;

// Division that rounds toward minus infinity, so moments before 1970 fall on the
// day they belong to.
int64_t floor_div(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0)) ? 1 : 0); }
// The result takes the sign of b: floor_mod(-1, 1000) is 999, so milliseconds and seconds of the
// day never come out negative.
int64_t floor_mod(int64_t a, int64_t b) { return a - floor_div(a, b) * b; }

// On false both outputs are left untouched.
bool server_counter_base(int64_t* frequency, int64_t* at_creation) {
  const ServerBlock* block = shm_server_block_held();
  if (block == nullptr) return false;
  *frequency = block->counter_frequency;
  *at_creation = block->counter_at_creation;
  return true;
}

// Universal seconds since 1970 and their milliseconds.
void wall_now(int64_t& seconds, int64_t& millis) {
  const int64_t ms = rt_horolog_clock().wall_ms();
  seconds = floor_div(ms, 1000);
  millis = floor_mod(ms, 1000);
}

// Day and second come from one clock reading, so they cannot straddle midnight.
void local_now(int64_t& day, int64_t& seconds) {
  int64_t t = 0, millis = 0;
  wall_now(t, millis);
  int minutes_west = 0, dst = 0;
  rt_horolog_clock().local_zone(t, &minutes_west, &dst);
  // West counts positive, hence the subtraction: with minutes_west -60 and dst 1, local is t +
  // 7200.
  const int64_t local = t - 60 * int64_t(minutes_west) + (dst != 0 ? 3600 : 0);
  day = floor_div(local, kSecondsPerDay) + kHorologDayOf1970;
  seconds = floor_mod(local, kSecondsPerDay);
}

// Removes "0" characters from the end; every text given here has a decimal point,
// which stops the walk and stays.
std::size_t trim_zeros(const char* text, std::size_t length) {
  while (length > 0 && text[length - 1] == '0') --length;
  return length;
}

}  // namespace

ClockSource& rt_horolog_clock() {
  // Set on the first call; callers get a reference, so an assignment through it holds for later
  // readings.
  static ClockSource source = rt_horolog_system_clock();
  return source;
}

ClockSource rt_horolog_system_clock() {
  return ClockSource{platform_wall_ms, platform_local_zone, platform_counter, server_counter_base};
}

const Value* rt_horolog_push() {
  int64_t day = 0, seconds = 0;
  local_now(day, seconds);
  char text[48];
  const int length = std::snprintf(text, sizeof text, "%" PRId64 ",%" PRId64, day, seconds);
  return rt_var_push_bytes(std::size_t(length), text);
}

const Value* rt_horolog_utc() {
  int64_t t = 0, millis = 0;
  wall_now(t, millis);
  char text[48];
  // %03d keeps leading zeros: 5 ms gives ".005", and 500 ms gives ".500", trimmed to ".5".
  const int length = std::snprintf(text, sizeof text, "%" PRId64 ",%" PRId64 ".%03d",
                                   floor_div(t, kSecondsPerDay) + kHorologDayOf1970, floor_mod(t, kSecondsPerDay),
                                   int(millis));
  return rt_var_push_bytes(trim_zeros(text, std::size_t(length)), text);
}

const Value* rt_horolog_zone() {
  int64_t t = 0, millis = 0;
  wall_now(t, millis);
  int minutes_west = 0, dst = 0;
  rt_horolog_clock().local_zone(t, &minutes_west, &dst);
  // The standard offset alone is pushed; dst does not alter it.
  return rt_var_push_int(minutes_west);
}

const Value* rt_zhorolog() {
  const ClockSource& clock = rt_horolog_clock();
  int64_t now = 0, frequency = 0, at_creation = 0;
  // The frequency test comes last, once counter_base has filled it, and keeps the division below
  // from a zero divisor.
  if (!clock.counter(&now) || !clock.counter_base(&frequency, &at_creation) || frequency <= 0)
    return rt_var_push_int(0);
  // The tick difference is taken exactly before it becomes a double.
  const double elapsed = double(now - at_creation) / double(frequency);
  char text[64];  // |elapsed| < 1e19: at most 20 digits, the point and 6 decimals
  const auto [end, error] = std::to_chars(text, text + sizeof text, elapsed, std::chars_format::fixed, 6);
  if (error != std::errc{}) return rt_var_push_int(0);
  // 12.500000 becomes "12.5" and 3.000000 becomes "3.".
  return rt_var_push_bytes(trim_zeros(text, std::size_t(end - text)), text);
}

void rt_horolog_now(int32_t& day, int32_t& seconds) {
  int64_t d = 0, s = 0;
  local_now(d, s);
  day = int32_t(d);
  seconds = int32_t(s);
}

}  // namespace kovra
