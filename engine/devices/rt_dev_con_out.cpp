/*
 * Sends output to the terminal and works out from the same bytes where its cursor must stand. Each
 * byte either extends an escape sequence, completes it and applies its move, or counts as a
 * control or printable character. The state of an unfinished sequence stays in ConOutput between
 * calls, so output for the terminal has to pass through here in order.
 */
#include "engine/devices/rt_dev_con_out.h"

#include <algorithm>
#include <charconv>

#include "platform/std_handles.h"

namespace kovra {

namespace {

// A longer sequence is no sequence: collecting stops and the bytes count as text.
constexpr std::size_t kMaxSequence = 127;

// The n-th number of the collected parameters; 0 when missing.
int parameter(std::string_view params, int n) {
  if (!params.empty() && (params[0] == '[' || params[0] == '?' || params[0] == '=')) params.remove_prefix(1);
  // For "[12;40", number 0 is 12 and number 1 is 40.
  for (int i = 0; i < n; ++i) {
    const std::size_t semi = params.find(';');
    if (semi == std::string_view::npos) return 0;
    params.remove_prefix(semi + 1);
  }
  int value = 0;
  // Parsing stops at the next semicolon; a missing or overflowing number leaves the 0.
  std::from_chars(params.data(), params.data() + params.size(), value);
  return value;
}

int at_least_one(int n) { return n == 0 ? 1 : n; }

void down_one(ConOutput& out) { out.y = std::min(out.y + 1, std::max(out.lines - 1, 0)); }

// The cursor after a complete sequence ESC <params> <final>.
void interpret(ConOutput& out, std::string_view params, char final) {
  const int n = at_least_one(parameter(params, 0));
  switch (final) {
    case 'A': out.y = std::max(out.y - n, 0); break;
    case 'B': if (out.y + n <= out.lines - 1) out.y += n; break;
    case 'C': if (out.x + n <= out.columns) out.x += n; break;
    case 'D': out.x = std::max(out.x - n, 0); break;
    case 'E': out.x = 0; down_one(out); break;
    // Sequences count from 1 and the model from 0: ESC [ 12 ; 40 H gives y 11, x 39, and ESC [ H
    // gives 0, 0.
    case 'H': case 'f':
      out.y = at_least_one(parameter(params, 0)) - 1;
      out.x = at_least_one(parameter(params, 1)) - 1;
      break;
    case 's': out.saved_x = out.x; out.saved_y = out.y; break;
    case 'u': out.x = out.saved_x; out.y = out.saved_y; break;
    default: break;  // erasing, colours, modes: the cursor stays
  }
}

bool is_parameter(char c) { return (c >= '0' && c <= '9') || c == ';' || c == '=' || c == '?' || c == '['; }

void track_byte(ConOutput& out, char c) {
  if (out.collecting) {
    if (is_parameter(c) && out.sequence.size() < kMaxSequence) {
      out.sequence += c;
      return;
    }
    out.collecting = false;
    if (out.sequence.size() < kMaxSequence) return interpret(out, out.sequence, c);
  }
  switch (c) {
    case '\x1b': out.collecting = true; out.sequence.clear(); return;
    case '\b': out.x = std::max(out.x - 1, 0); return;
    // The next multiple of 8: from 5 to 8, from 8 to 16.
    case '\t': out.x = (out.x / 8 + 1) * 8; return;
    case '\n': case '\v': down_one(out); return;
    case '\f': out.x = 0; out.y = 0; return;
    case '\r': out.x = 0; return;
    default: break;
  }
  // Other control bytes, such as BEL, take no column. The cast makes bytes from 128 up count as
  // one column each, where a signed char would be negative.
  if (static_cast<unsigned char>(c) < 32) return;
  // At 80 columns, a character written at x 79 leaves x 0 one row down.
  if (++out.x >= out.columns && out.columns > 0) {  // the terminal wraps at COLUMNS
    out.x = 0;
    down_one(out);
  }
}

}  // namespace

void rt_con_out_track(ConOutput& out, std::string_view bytes) {
  for (const char c : bytes) track_byte(out, c);
}

void rt_con_out_write(ConOutput& out, std::string_view bytes) {
  rt_con_out_track(out, bytes);
  platform_std_write(bytes.data(), bytes.size());
}

void rt_con_out_newline(ConOutput& out) { rt_con_out_write(out, "\r\n"); }

void rt_con_out_move(ConOutput& out, int64_t x, int64_t y) {
  if (x < 0 || y < 0 || x > 9999 || y > 9999) return;
  // No field is set here: the tracker reads this sequence back and arrives at the same x and y.
  rt_con_out_write(out, "\x1b[" + std::to_string(y + 1) + ";" + std::to_string(x + 1) + "H");
}

}  // namespace kovra
