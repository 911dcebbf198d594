/*
 * Formats a message in two passes, the first only to measure it, and hands the text to the log.
 */
#include "service/svc_log.h"

#include <cstdarg>
#include <cstdio>
#include <string>

#include "engine/storage/base/db_log.h"
#include "engine/storage/base/db_util_time.h"

namespace kovra {

void svc_log(const char* format, ...) {
  va_list args;
  va_start(args, format);
  va_list again;
  // The first pass uses up `args`, so the second needs its own copy.
  va_copy(again, args);
  const int length = std::vsnprintf(nullptr, 0, format, args);
  va_end(args);
  std::string text(length > 0 ? size_t(length) : 0, '\0');
  if (length > 0) std::vsnprintf(text.data(), text.size() + 1, format, again);
  va_end(again);
  try {
    // Passed through "%s", so a percent sign in the text is not read as a format.
    log_write_line("%s", text.c_str());
  } catch (const std::exception&) {
    // reported on standard error by the log itself
  }
}

}  // namespace kovra
