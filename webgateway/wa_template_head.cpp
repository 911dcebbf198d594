/*
 * Applies the captured lines to the response one at a time, in order, so a later line overrides an
 * earlier one for the same field. A reason text should therefore follow the status code, since a
 * new code replaces it.
 */
#include "webgateway/wa_template_head.h"

#include <algorithm>
#include <climits>
#include <string>

#include "engine/storage/base/db_util_ini.h"
#include "webgateway/wa_settings.h"

namespace kovra {

namespace {

// The value's leading decimal number, 0 without one, held within an int.
int status_code_of(std::string_view value) {
  // Clamped before the cast because a long can be wider than an int: 3000000000 then becomes
  // INT_MAX instead of wrapping.
  return static_cast<int>(std::clamp<long>(settings_text_to_long(value), INT_MIN, INT_MAX));
}

void set_custom_header(HttpResponse& response, std::string_view name, std::string_view value) {
  auto& lines = response.custom_headers;
  const auto same = std::find_if(lines.begin(), lines.end(), [&](const auto& line) {
    return util_same_name(line.first, name);
  });
  // Removing a header that is not present does nothing.
  if (value.empty()) {
    if (same != lines.end()) lines.erase(same);
  } else if (same != lines.end()) {
    *same = {std::string(name), std::string(value)};
  } else {
    lines.emplace_back(std::string(name), std::string(value));
  }
}

void apply_line(HttpResponse& response, std::string_view line) {
  const std::size_t equals = line.find('=');
  if (equals == std::string_view::npos || equals == 0) return;
  const std::string_view name = line.substr(0, equals);
  const std::string_view value = line.substr(equals + 1);
  if (util_same_name(name, "StatusCode")) {
    http_set_status_code(response, status_code_of(value));
  } else if (util_same_name(name, "ReasonString")) {
    response.reason = value;
  } else if (util_same_name(name, "Content-Type")) {
    response.content_type = value;
  } else {
    set_custom_header(response, name, value);
  }
}

}  // namespace

void ApplyHeadFields(HttpResponse& response, std::string_view text) {
  while (!text.empty()) {
    // Without a line end the search gives npos, which the minimum turns into the rest of the text.
    const std::size_t end = std::min(text.find_first_of("\r\n"), text.size());
    apply_line(response, text.substr(0, end));
    text.remove_prefix(end);
    // Only one separator is removed, so CR LF yields an empty line in between, which apply_line
    // ignores for lack of "=".
    if (!text.empty()) text.remove_prefix(1);
  }
}

}  // namespace kovra
