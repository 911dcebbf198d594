/*
 * Answers each setting from the ServerBlock when the hook supplies one, otherwise from defaults
 * private to the process. The block is asked for on every call, so answers switch source as soon
 * as it appears, and a log path set locally before that is not carried over. The setter follows
 * the same choice.
 */
#include "engine/storage/db_settings.h"

#include <cstring>

#include "engine/storage/db_hooks.h"
#include "platform/folders.h"

namespace kovra {

namespace {

// Where these settings stand in the ServerBlock.
constexpr size_t kLogPathOffset = 312;
constexpr size_t kLogPathField = 256;
constexpr size_t kLogFileChunkOffset = 824;
constexpr size_t kShortDayNamesOffset = 3812;
constexpr size_t kShortMonthNamesOffset = 4362;
constexpr size_t kShortNameField = 10;
constexpr size_t kSpinTimeoutOffset = 79380;
constexpr size_t kLogPathLimit = 250;

template <typename T>
T read_field(const unsigned char* block, size_t offset) {
  T value;
  // Copied bytewise, so the offset need not be aligned for T.
  std::memcpy(&value, block + offset, sizeof value);
  return value;
}

}  // namespace

LocalSettings& settings_local() {
  static LocalSettings local = [] {
    LocalSettings s{platform_install_folder() + "kovra.log", 100000, 2, {}, {}};
    const char* days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    for (int i = 0; i < 7; ++i) std::strcpy(s.short_day_names[i], days[i]);
    for (int i = 0; i < 12; ++i) std::strcpy(s.short_month_names[i], months[i]);
    return s;
  }();
  return local;
}

std::string settings_log_path() {
  if (const unsigned char* block = hooks().server_block()) {
    const char* path = reinterpret_cast<const char*>(block + kLogPathOffset);
    // The bound keeps a field without a terminating zero from being read past its 256 bytes.
    return std::string(path, strnlen(path, kLogPathField));
  }
  return settings_local().log_path;
}

uint32_t settings_log_file_chunk() {
  if (const unsigned char* block = hooks().server_block())
    return read_field<uint32_t>(block, kLogFileChunkOffset);
  return settings_local().log_file_chunk;
}

int32_t settings_spin_timeout() {
  if (const unsigned char* block = hooks().server_block())
    return read_field<int32_t>(block, kSpinTimeoutOffset);
  return settings_local().spin_timeout;
}

// Days count from 0 for Sunday and the index is not checked, so it must be 0 to 6. Day 3 is read
// at 3812 + 30 = 3842. With a block the pointer leads into shared memory, not to a copy.
const char* settings_short_day_name(int day) {
  if (const unsigned char* block = hooks().server_block())
    return reinterpret_cast<const char*>(block + kShortDayNamesOffset + kShortNameField * size_t(day));
  return settings_local().short_day_names[day];
}

// Months count from 0, so December is 11, read at 4362 + 110 = 4472; the range is the caller's to
// keep.
const char* settings_short_month_name(int month) {
  if (const unsigned char* block = hooks().server_block())
    return reinterpret_cast<const char*>(block + kShortMonthNamesOffset + kShortNameField * size_t(month));
  return settings_local().short_month_names[month];
}

void settings_set_log_path(std::string_view path) {
  // A longer path is cut without an error: 300 bytes become 250, and the zero at index 250 still
  // lies inside the 256-byte field.
  const size_t n = path.size() < kLogPathLimit ? path.size() : kLogPathLimit;
  if (unsigned char* block = hooks().server_block()) {
    char* field = reinterpret_cast<char*>(block + kLogPathOffset);
    std::memcpy(field, path.data(), n);
    field[n] = '\0';
    return;
  }
  settings_local().log_path.assign(path.data(), n);
}

}  // namespace kovra
