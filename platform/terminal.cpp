#include "platform/terminal.h"

#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <string>

#include "platform/std_handles.h"

namespace kovra {

namespace {

struct SavedMode {
  termios mode{};
  bool held = false;      // raw mode is on and `mode` is what comes back
  bool at_exit = false;   // the restore is registered for the process's exit
};

SavedMode& saved() {
  static SavedMode s;
  return s;
}

void restore_mode() {
  SavedMode& s = saved();
  if (!s.held) return;
  tcsetattr(STDIN_FILENO, TCSADRAIN, &s.mode);
  s.held = false;
}

// xterm's title stack: push the title the terminal shows, and pop it back.
constexpr std::string_view kTitlePush = "\x1b[22;0t";
constexpr std::string_view kTitlePop = "\x1b[23;0t";

// Whether the title is on the terminal's stack, and whether the exit takes it back.
struct TitleState {
  bool restored_at_exit = false;
  bool pushed = false;
};

TitleState& title_state() {
  static TitleState state;
  return state;
}

void restore_title_at_exit() { platform_terminal_title_restore(); }

constexpr char kEscape = 27;
// No key number is this large; longer digit runs stay at it.
constexpr int kNumberCap = 100000;

// The sequence of ESC [ n ~ in the console's form; empty for an unknown number.
std::string_view tilde_key(int n) {
  switch (n) {
    case 1: case 7: return "\x1b[1~";
    case 2: return "\x1b[2~";
    case 3: return "\x1b[3~";
    case 4: case 8: return "\x1b[4~";
    case 5: return "\x1b[5~";
    case 6: return "\x1b[6~";
    case 11: return "\x1bOP";
    case 12: return "\x1bOQ";
    case 13: return "\x1bOR";
    case 14: return "\x1bOS";
    case 15: return "\x1bOT";
    case 17: return "\x1bOU";
    case 18: return "\x1bOV";
    case 19: return "\x1bOW";
    case 20: return "\x1bOX";
    case 21: return "\x1bOY";
    case 23: return "\x1bOZ";
    case 24: return "\x1bOO";
    default: return {};
  }
}

// The sequence of ESC [ X or ESC O X in the console's form; empty for an unknown letter.
std::string_view letter_key(char final) {
  switch (final) {
    case 'A': return "\x1b[A";
    case 'B': return "\x1b[B";
    case 'C': return "\x1b[C";
    case 'D': return "\x1b[D";
    case 'H': return "\x1b[1~";
    case 'F': return "\x1b[4~";
    case 'P': return "\x1bOP";
    case 'Q': return "\x1bOQ";
    case 'R': return "\x1bOR";
    case 'S': return "\x1bOS";
    default: return {};
  }
}

// xterm's modifier parameter m: m - 1 holds Shift 1, Alt 2, Ctrl 4.
std::string_view modifier_letter(int m) {
  if (m < 2) return {};
  const int bits = m - 1;
  if ((bits & 2) != 0) return "a";
  if ((bits & 4) != 0) return "c";
  if ((bits & 1) != 0) return "s";
  return {};
}

std::size_t plain(int code, TerminalKey& key) {
  key.code = code;
  key.sequence.clear();
  return 1;
}

}  // namespace

bool platform_stdio_is_terminal() { return isatty(STDIN_FILENO) == 1 && isatty(STDOUT_FILENO) == 1; }

bool platform_terminal_size(int& columns, int& rows) {
  winsize size{};
  if (ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) != 0 || size.ws_col == 0 || size.ws_row == 0) return false;
  columns = size.ws_col;
  rows = size.ws_row;
  return true;
}

void platform_terminal_set_title(std::string_view title) {
  if (isatty(STDOUT_FILENO) != 1) return;
  TitleState& s = title_state();
  if (!s.restored_at_exit) s.restored_at_exit = std::atexit(restore_title_at_exit) == 0;
  std::string bytes;
  if (s.restored_at_exit && !s.pushed) bytes = kTitlePush;
  s.pushed = s.restored_at_exit;
  bytes += "\x1b]0;";
  for (const char c : title)
    if (static_cast<unsigned char>(c) >= 32 && c != 127) bytes += c;
  bytes += '\a';
  platform_std_write(bytes.data(), bytes.size());
}

void platform_terminal_title_restore() {
  TitleState& s = title_state();
  if (!s.pushed) return;
  s.pushed = false;
  if (isatty(STDOUT_FILENO) == 1) platform_std_write(kTitlePop.data(), kTitlePop.size());
}

TerminalRawMode::TerminalRawMode() {
  SavedMode& s = saved();
  if (s.held || tcgetattr(STDIN_FILENO, &s.mode) != 0) return;
  termios raw = s.mode;
  cfmakeraw(&raw);
  raw.c_cc[VMIN] = 1;
  raw.c_cc[VTIME] = 0;
  if (!s.at_exit) s.at_exit = std::atexit(restore_mode) == 0;
  s.held = tcsetattr(STDIN_FILENO, TCSADRAIN, &raw) == 0;
}

TerminalRawMode::~TerminalRawMode() { restore_mode(); }

std::size_t platform_terminal_decode(std::string_view bytes, bool more_may_come, TerminalKey& key) {
  if (bytes.empty()) return 0;
  const unsigned char first = static_cast<unsigned char>(bytes[0]);
  if (first == 127) return plain(8, key);
  if (first != kEscape) return plain(first, key);
  if (bytes.size() == 1) return more_may_come ? 0 : plain(kEscape, key);
  const char introducer = bytes[1];
  if (introducer != '[' && introducer != 'O') return plain(kEscape, key);
  // Parameters (digits and ';') up to the final byte.
  std::size_t at = 2;
  int numbers[2] = {0, 0};
  int count = 0;
  while (at < bytes.size() && ((bytes[at] >= '0' && bytes[at] <= '9') || bytes[at] == ';')) {
    if (bytes[at] == ';') {
      count = std::min(count + 1, 1);
    } else {
      numbers[count] = std::min(numbers[count] * 10 + (bytes[at] - '0'), kNumberCap);
    }
    ++at;
  }
  if (at == bytes.size()) return more_may_come ? 0 : plain(kEscape, key);
  const char final = bytes[at];
  const std::size_t taken = at + 1;
  const std::string_view base = final == '~' ? tilde_key(numbers[0]) : letter_key(final);
  key.code = kEscape;
  if (base.empty()) {
    key.sequence.assign(bytes.substr(0, taken));  // unknown: kept as sent, no editing key
    return taken;
  }
  key.sequence.assign(base);
  key.sequence += modifier_letter(count == 1 ? numbers[1] : 0);
  return taken;
}

}  // namespace kovra
