/*
 * Holds stateless helpers for output: callers pass in the column they keep, and only
 * rt_dev_count_output updates it.
 */
#include "engine/devices/rt_dev_write.h"

#include <algorithm>

#include "engine/devices/rt_dev_param.h"

namespace kovra {

std::size_t rt_dev_tab_blanks(int64_t column, int64_t from) {
  // Capped before the subtraction: column 40000 from 32760 gives 7 blanks.
  const int64_t target = std::min<int64_t>(column, kMaxStringLength);
  return target > from ? std::size_t(target - from) : 0;
}

bool rt_dev_char_byte(const Value* code, char& byte) {
  const int64_t n = rt_dev_param_int64(code);
  if (n < 0) return false;
  byte = char(n & 0xFF);
  return true;
}

std::string_view rt_dev_line_end(bool text) { return text ? "\r\n" : "\n"; }

// CR LF counts as two: "ab", CR, LF, "c" returns 2 and leaves column 1.
int64_t rt_dev_count_output(std::string_view bytes, int64_t& column) {
  int64_t line_ends = 0;
  for (const char c : bytes) {
    if (c == '\r' || c == '\n') {
      ++line_ends;
      column = 0;
    } else {
      ++column;
    }
  }
  return line_ends;
}

}  // namespace kovra
