// The instance settings that the shared utilities read. Once a process holds the
// ServerBlock they come from it (its fields handed over by shared/db_server_block as it
// takes the block up); before that (and in programs without an instance) the
// process-local record stands in, filled with the defaults.
#pragma once

#include <cstdint>
#include <string>

namespace kovra {

struct LocalSettings {
  std::string log_path;       // default: installation folder + "kovra.log"
  uint32_t log_file_chunk;    // bytes above which the log is switched
  int32_t spin_timeout;       // milliseconds slept between two attempts of a poll loop
  char day_names[7][40];          // Sunday first
  char short_day_names[7][10];
  char month_names[12][40];       // January first
  char short_month_names[12][10];
};

// The process-local record; tests and programs without an instance may change it.
LocalSettings& settings_local();

// The same settings in the instance's shared block, pointing into it.
struct SharedSettings {
  char* log_path;  // NUL-terminated within log_path_size bytes
  size_t log_path_size;
  uint32_t* log_file_chunk;
  int32_t* spin_timeout;
  char (*day_names)[40];
  char (*short_day_names)[10];
  char (*month_names)[40];
  char (*short_month_names)[10];
};
// Makes the settings at these places (the held ServerBlock's) the ones read and changed;
// null puts the process-local record back. Called as the process takes up and gives up
// its ServerBlock.
void settings_use_shared(const SharedSettings* shared);

std::string settings_log_path();
uint32_t settings_log_file_chunk();
int32_t settings_spin_timeout();
// The locale's names, NUL-terminated.
const char* settings_day_name(int day);            // 0 = Sunday
const char* settings_short_day_name(int day);
const char* settings_month_name(int month);        // 0 = January
const char* settings_short_month_name(int month);
// Moves the log at run time, the caller holding the log mutex: a relative path is made
// absolute against the installation folder. False, nothing changed, for an empty path,
// one that holds a NUL byte, or one of more than 250 bytes as given or made absolute.
bool settings_set_log_path(std::string_view path);
// The size above which the log is switched, the caller holding the log mutex.
void settings_set_log_file_chunk(uint32_t bytes);

}  // namespace kovra
