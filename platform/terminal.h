// The terminal that stands in for the console: raw mode while a read runs, and the keys
// of the common terminals decoded into one form.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace kovra {

// True when standard input and standard output are both terminals (a console session).
bool platform_stdio_is_terminal();

// The size of the terminal on standard output in character cells; false, and both left
// as they were, when it is no terminal or tells no size.
bool platform_terminal_size(int& columns, int& rows);

// Shows `title` (control bytes left out) in the title bar of the terminal on standard
// output. The title it had is kept on the terminal's title stack and comes back at the
// process's exit. Nothing happens when standard output is no terminal.
void platform_terminal_set_title(std::string_view title);
// Gives the terminal its title back now, as the exit does; the next title is pushed anew.
void platform_terminal_title_restore();

// Standard input in raw mode (no line input, no echo, no signals from keys, no output
// post-processing) while the object lives; the saved mode comes back on its end and
// at the process's exit. Nothing happens when standard input is not a terminal.
class TerminalRawMode {
 public:
  TerminalRawMode();
  ~TerminalRawMode();
  TerminalRawMode(const TerminalRawMode&) = delete;
  TerminalRawMode& operator=(const TerminalRawMode&) = delete;
};

// One key: a byte, or for a special key code 27 with its sequence in the console's
// form (ESC [ A, ESC [ 1 ~, ESC O P ...) and the letter of a held modifier ("a" Alt,
// "c" Ctrl, "s" Shift, in that order of choice).
struct TerminalKey {
  int code = 0;
  std::string sequence;
};

// Decodes the key at the start of `bytes`: the bytes it took, or 0 when the key is not
// complete yet and `more_may_come`. Without more to come a lone ESC is the Escape key.
// The Backspace key's 127 is given as 8.
std::size_t platform_terminal_decode(std::string_view bytes, bool more_may_come, TerminalKey& key);

}  // namespace kovra
