// The output rules the device kinds share: the blanks of WRITE ?n, the byte of WRITE *n,
// the line end of WRITE ! and the column and line counts of what is written.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "engine/core/rt_var.h"

namespace kovra {

// The blanks WRITE ?n writes from column `from` (0 for a kind that keeps no column) to
// column n, a column beyond one string's worth (32767) taken as 32767; 0 when n is not
// beyond `from`.
std::size_t rt_dev_tab_blanks(int64_t column, int64_t from);
// The byte WRITE *n writes, the code's low eight bits; false for a negative code, which
// writes nothing.
bool rt_dev_char_byte(const Value* code, char& byte);
// WRITE !: CR LF in text mode, LF in binary mode.
std::string_view rt_dev_line_end(bool text);
// Counts written bytes into the column: CR and LF start it again, any other byte adds 1.
// Returns the CRs and LFs met.
int64_t rt_dev_count_output(std::string_view bytes, int64_t& column);

}  // namespace kovra
