// Console output: bytes and VT100 sequences go to the terminal unchanged while this
// model follows the cursor for $X and $Y, COLUMNS and LINES (USE may set them).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace kovra {

struct ConOutput {
  int x = 0;  // $X, from 0
  int y = 0;  // $Y, from 0
  int columns = 80;
  int lines = 25;
  bool collecting = false;  // inside an escape sequence, which may span several writes
  std::string sequence;     // collected after ESC
  int saved_x = 0;          // ESC [ s
  int saved_y = 0;
};

// Follows the cursor over the bytes without writing them.
void rt_con_out_track(ConOutput& out, std::string_view bytes);
// Tracks and writes to the terminal.
void rt_con_out_write(ConOutput& out, std::string_view bytes);
// CR LF: column 0, one row down (not past LINES).
void rt_con_out_newline(ConOutput& out);
// The cursor to column x, row y (from 0); a negative one leaves the cursor alone.
void rt_con_out_move(ConOutput& out, int64_t x, int64_t y);

}  // namespace kovra
