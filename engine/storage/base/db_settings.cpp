/*
 * Answers each settings question from one of two places: the shared block once settings_use_shared
 * has been given one, else a record local to the process. Getters and setters alike test g_shared
 * on every call, so a switch takes effect at once. Values are not carried from one place to the
 * other: a log path set locally reappears when the block is let go.
 */
#include "engine/storage/base/db_settings.h"

#include <cstring>

#include "engine/storage/base/db_util_path.h"
#include "platform/folders.h"

namespace kovra {

namespace {
// $VIEW may move the log; the field keeps room to spare.
constexpr size_t kLogPathLimit = 250;

// The held block's settings, or null for the process-local record.
const SharedSettings* g_shared = nullptr;
SharedSettings g_shared_fields{};
}  // namespace

void settings_use_shared(const SharedSettings* shared) {
  // The record is copied, so the caller's own may go away, but its pointers still lead into the
  // block, which must stay in place until null is passed here.
  if (shared) g_shared_fields = *shared;
  g_shared = shared ? &g_shared_fields : nullptr;
}

LocalSettings& settings_local() {
  static LocalSettings local = [] {
    LocalSettings s{platform_install_folder() + "kovra.log", 100000, 2, {}, {}, {}, {}};
    const char* days[] = {"Sunday", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday"};
    const char* months[] = {"January", "February", "March",     "April",   "May",      "June",
                            "July",    "August",   "September", "October", "November", "December"};
    for (int i = 0; i < 7; ++i) {
      std::strcpy(s.day_names[i], days[i]);
      // Three letters are copied without a terminator; the arrays were zeroed by the empty
      // initialisers above.
      std::memcpy(s.short_day_names[i], days[i], 3);
    }
    for (int i = 0; i < 12; ++i) {
      std::strcpy(s.month_names[i], months[i]);
      std::memcpy(s.short_month_names[i], months[i], 3);
    }
    return s;
  }();
  return local;
}

std::string settings_log_path() {
  if (const SharedSettings* block = g_shared)
    return std::string(block->log_path, strnlen(block->log_path, block->log_path_size));
  return settings_local().log_path;
}

uint32_t settings_log_file_chunk() {
  if (const SharedSettings* block = g_shared) return *block->log_file_chunk;
  return settings_local().log_file_chunk;
}

int32_t settings_spin_timeout() {
  if (const SharedSettings* block = g_shared) return *block->spin_timeout;
  return settings_local().spin_timeout;
}

const char* settings_day_name(int day) {
  // The index is not checked; in the local record 0 is Sunday and 6 is Saturday.
  if (const SharedSettings* block = g_shared) return block->day_names[day];
  return settings_local().day_names[day];
}

const char* settings_short_day_name(int day) {
  if (const SharedSettings* block = g_shared) return block->short_day_names[day];
  return settings_local().short_day_names[day];
}

const char* settings_month_name(int month) {
  // Months count from 0 too, so 11 is December in the local record.
  if (const SharedSettings* block = g_shared) return block->month_names[month];
  return settings_local().month_names[month];
}

const char* settings_short_month_name(int month) {
  if (const SharedSettings* block = g_shared) return block->short_month_names[month];
  return settings_local().short_month_names[month];
}

bool settings_set_log_path(std::string_view path) {
  // A NUL is refused because the shared reader stops at the first one and would see a shorter
  // path.
  if (path.empty() || path.size() > kLogPathLimit || path.find('\0') != std::string_view::npos) return false;
  std::string full(path);
  // The limit is tested again because resolving can lengthen a relative path: one of 240 bytes
  // passes the first test and may fail here, with the old path kept.
  if (!util_full_path(platform_install_folder(), full) || full.size() > kLogPathLimit) return false;
  if (const SharedSettings* block = g_shared) {
    std::memcpy(block->log_path, full.data(), full.size());
    block->log_path[full.size()] = '\0';
    return true;
  }
  settings_local().log_path = full;
  return true;
}

void settings_set_log_file_chunk(uint32_t bytes) {
  if (const SharedSettings* block = g_shared) {
    *block->log_file_chunk = bytes;
    return;
  }
  settings_local().log_file_chunk = bytes;
}

}  // namespace kovra
