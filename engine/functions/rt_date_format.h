// Dates and times as text: a %-directive formatter and parser in the manner of strftime
// and strptime, with the day and month names of the instance's locale and the fixed
// markers "AM" and "PM".
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

#include "engine/functions/rt_date.h"

namespace kovra {

// Writes the record as the format says into `out`, or with `out` null only measures;
// the length of the text either way. Directives: A a B b h C d H I j M m p S U W w Y y
// %%, "%#d" (the day without a leading zero); any other directive writes "00".
std::size_t rt_date_format(const DateTimeRecord& r, std::string_view format, char* out);

// Reads the text as the format says into a cleared record: the offset where reading
// ended, or nothing when the text does not fit the format. Numbers read at most their
// directive's width (4 digits for %Y, 3 for %j, 2 for the others).
std::optional<std::size_t> rt_date_parse(std::string_view text, std::string_view format, DateTimeRecord& r);

}  // namespace kovra
