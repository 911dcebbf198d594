/*
 * Serves one telnet connection as the principal device. Opening it starts the watcher thread on
 * the socket, fills the operation slots and sends the negotiation. Output goes through
 * rt_dev_tnt_send, which doubles the byte 255 and counts the cursor position, or through
 * rt_dev_tnt_send_raw, which leaves the position alone. Input comes from the watcher's queue,
 * which rt_dev_tnt_next_byte empties in slices. Both directions share TelnetState: once its live
 * flag is false, sends do nothing and a wait for input ends the process.
 */
#include "engine/devices/rt_dev_tnt.h"

#include <algorithm>
#include <utility>
#include <string>

#include "engine/core/kvr_scope_guard.h"
#include "engine/devices/rt_dev_timed.h"
#include "engine/devices/rt_dev_tnt_state.h"
#include "engine/devices/rt_dev_write.h"
#include "engine/core/rt_error.h"
#include "engine/storage/shared/db_terminate.h"
#include "engine/storage/shared/db_wait_checks.h"
#include "engine/storage/base/db_settings.h"
#include "engine/core/rt_var.h"
#include "platform/clock.h"
#include "platform/session_socket.h"
#include "platform/unix_socket.h"

namespace kovra {

namespace {

constexpr int kLineSocketQuery = 495;
constexpr int kLineWriteChar = 2116;
constexpr int kLineSetX = 2225;
constexpr int kLineSetY = 2252;
// IAC DO NAWS, IAC WILL SGA, IAC DONT ECHO, IAC WILL ECHO, then NUL CR LF.
constexpr char kNegotiation[] = "\xFF\xFD\x21\xFF\xFB\x03\xFF\xFE\x01\xFF\xFB\x01";

// The peer is gone: the process ends through the terminate path, and the socket is
// never tried again.
[[noreturn]] void peer_gone(TelnetState& s) {
  // Cleared before the raise, which does not return: output attempted while the process ends then
  // stops at the live check in rt_dev_tnt_send_raw.
  s.live = false;
  rt_raise_terminate();
}

void count_byte(TelnetState& s, unsigned char c) {
  if (s.escape) {
    // Digits and the listed signs keep the sequence open; any other byte ends it uncounted. In ESC
    // [ 3 ; 5 H the H is the last byte left out. The flag lives in the state, so a sequence may be
    // split over several sends.
    s.escape = (c >= '0' && c <= '9') || c == ';' || c == '=' || c == '?' || c == '[';
    return;
  }
  switch (c) {
    case 27: s.escape = true; break;
    case 8: s.x = std::max<int64_t>(0, s.x - 1); break;
    case 9: s.x = (s.x + 7) / 8 * 8; break;
    case 10: case 11: ++s.y; break;
    default:
      if (c >= 32) ++s.x;
  }
}

void newline(TelnetState& s) {
  // Sent raw because the position is set here; counting the LF as well would move $Y twice. $Y
  // stops at `lines`: with 25 it goes from 24 to 25 and stays there.
  rt_dev_tnt_send_raw(s, "\r\n");
  s.x = 0;
  s.y = std::min(s.y + 1, s.lines);
}

int64_t integer_of(const Value* v) {
  const StringStackMark mark;
  return rt_var_int64(rt_var_int64_of(v));
}

void write_string(DeviceRecord* dev, const char* bytes, std::size_t length) {
  rt_dev_tnt_send(tnt_state(dev), {bytes, length});
}

void write_char(DeviceRecord* dev, const Value* code) {
  const int64_t n = integer_of(code);
  if (n == -1) return;  // a flush: every send has gone out already
  if (n < 0) rt_raise_kind(ek_command, kTelnetModule, kLineWriteChar, code);
  // Only the low byte is sent: 321 gives 65, an "A".
  const char byte = char(n % 256);
  rt_dev_tnt_send(tnt_state(dev), {&byte, 1});
}

void write_tab(DeviceRecord* dev, int64_t column) {
  TelnetState& s = tnt_state(dev);
  // From $X 3 to column 10 this sends 7 blanks, and the counting in rt_dev_tnt_send brings $X to
  // 10. A column already reached sends nothing.
  if (const std::size_t n = rt_dev_tab_blanks(column, s.x); n > 0) rt_dev_tnt_send(s, std::string(n, ' '));
}

void write_newline(DeviceRecord* dev) { newline(tnt_state(dev)); }

void write_formfeed(DeviceRecord* dev) {
  TelnetState& s = tnt_state(dev);
  // Cursor home, then erase to the end of the screen; the raw send counts nothing, so both
  // coordinates are reset by hand.
  rt_dev_tnt_send_raw(s, "\x1b[H\x1b[J");
  s.x = 0;
  s.y = 0;
}

void close(DeviceRecord* dev, const DeviceParam*, int) {
  TelnetState& s = tnt_state(dev);
  // The watcher receives on this descriptor, so its thread must have ended before the descriptor
  // is closed and its number can be used again.
  rt_dev_tnt_watch_stop(s.watch);
  if (s.fd >= 0) platform_socket_close(s.fd);
  s.fd = -1;
  s.live = false;
  s.term.clear();
}

int64_t get_x(DeviceRecord* dev) { return tnt_state(dev).x; }
int64_t get_y(DeviceRecord* dev) { return tnt_state(dev).y; }

void move_cursor(TelnetState& s) {
  // Terminals count rows and columns from 1: $X 4 and $Y 2 send ESC [ 3 ; 5 H. The sequence passes
  // through the counter without changing either coordinate.
  rt_dev_tnt_send(s, "\x1b[" + std::to_string(s.y + 1) + ";" + std::to_string(s.x + 1) + "H");
}

int64_t position_of(int64_t n, int line) {
  if (n < 0) {
    const StringStackMark mark;
    rt_raise_mcode(43, ek_illegal_value, kTelnetModule, line, rt_var_push_int64(n));
  }
  return n;
}

void set_x(DeviceRecord* dev, int64_t x) {
  TelnetState& s = tnt_state(dev);
  // A negative value raises before the assignment, so $X keeps its old value and no cursor
  // sequence goes out.
  s.x = position_of(x, kLineSetX);
  move_cursor(s);
}

void set_y(DeviceRecord* dev, int64_t y) {
  TelnetState& s = tnt_state(dev);
  s.y = position_of(y, kLineSetY);
  move_cursor(s);
}

const Value* get_key(DeviceRecord* dev) {
  const std::string& key = tnt_state(dev).key;
  return rt_var_push_bytes(key.size(), key.data());
}

void set_key(DeviceRecord* dev, const Value* key) {
  tnt_state(dev).key = rt_dev_param_text(key).substr(0, kTelnetKeySize);
}

const Value* get_za(DeviceRecord*) { return rt_var_push_bytes(0, ""); }

// A parameter that yields null leaves its setting as it was. CTRLC and MODE are atomics because
// the watcher thread reads them while it sorts incoming bytes.
void use(DeviceRecord* dev, const DeviceParam* params, int count, const Value*) {
  TelnetState& s = tnt_state(dev);
  const StringStackMark mark;
  if (const Value* v = rt_dev_param_setting(params, 1, "COLUMNS", count); v != nullptr) s.columns = integer_of(v);
  if (const Value* v = rt_dev_param_setting(params, 2, "LINES", count); v != nullptr) s.lines = integer_of(v);
  if (const Value* v = rt_dev_param_setting(params, 3, "ECHO", count); v != nullptr) s.echo = integer_of(v) != 0;
  if (const Value* v = rt_dev_param_value(params, "CTRLC", count); v != nullptr) s.watch.ctrlc = integer_of(v) != 0;
  if (const Value* v = rt_dev_param_value(params, "TERM", count); v != nullptr) s.term = rt_dev_param_text(v);
  if (const Value* v = rt_dev_param_value(params, "DELIM", count); v != nullptr) s.delim = rt_dev_param_text(v);
  if (const Value* v = rt_dev_param_value(params, "MODE", count); v != nullptr) {
    const std::string mode = rt_dev_param_text(v);
    // Only the first letter counts, in either case; an empty or different text keeps the current
    // mode.
    if (!mode.empty() && (mode[0] == 'B' || mode[0] == 'b')) s.watch.text = false;
    if (!mode.empty() && (mode[0] == 'T' || mode[0] == 't')) s.watch.text = true;
  }
}

void use_echo_on(DeviceRecord* dev) { tnt_state(dev).echo = true; }

}  // namespace

void rt_dev_tnt_send_raw(TelnetState& s, std::string_view bytes) {
  if (!s.live || bytes.empty()) return;
  if (!platform_session_send(s.fd, bytes.data(), bytes.size())) peer_gone(s);
}

void rt_dev_tnt_send(TelnetState& s, std::string_view bytes) {
  if (bytes.find(char(kTelnetIac)) == std::string_view::npos) {
    rt_dev_tnt_send_raw(s, bytes);
  } else {
    std::string doubled;
    for (const char c : bytes) {
      if (c == char(kTelnetIac)) doubled += c;
      doubled += c;
    }
    rt_dev_tnt_send_raw(s, doubled);
  }
  // Counts the caller's bytes, not the doubled ones: "A" and a byte 255 go out as three bytes but
  // add 2 to $X.
  for (const char c : bytes) count_byte(s, static_cast<unsigned char>(c));
}

void rt_dev_tnt_interrupt(TelnetState& s) {
  s.watch.client_interrupt.store(false);
  s.key.assign(1, char(3));
  // The interrupt is raised directly here, so the pending flag is cleared first; left set, it
  // would raise a second INTERRUPT at the next check.
  interrupt_flag().store(false);
  rt_dev_raise_interrupt();
}

int rt_dev_tnt_next_byte(TelnetState& s, int64_t deadline_ms) {
  if (s.pushed >= 0) return std::exchange(s.pushed, -1);
  // At least 1 ms, since a step of 0 would make the loop spin without sleeping.
  const int64_t step = std::max<int32_t>(1, settings_spin_timeout());
  for (bool first = true;; first = false) {
    {
      const OnError undo([&] {
        if (s.watch.client_interrupt.exchange(false)) s.key.assign(1, char(3));  // the client's Ctrl-C
      });
      db_wait_checks();
    }
    // Nothing more can ever come: waiting would never end.
    if (!s.live) peer_gone(s);
    int64_t wait = step;
    if (deadline_ms >= 0) {
      const int64_t left = deadline_ms - platform_monotonic_ms();
      // The first pass goes on even when the deadline has passed, with a wait of 0, so a READ with
      // time-out 0 still gets a byte that is already queued.
      if (left <= 0 && !first) return -1;
      wait = std::clamp<int64_t>(left, 0, step);
    }
    unsigned char byte = 0;
    switch (rt_dev_tnt_watch_take(s.watch, wait, byte)) {
      case WatchTake::byte:
        if (!rt_dev_tnt_line_end_partner(s.after_cr, byte, s.watch.text)) return byte;
        first = true;  // a dropped line-end byte is not the end of the wait
        break;
      case WatchTake::none:
        break;
      case WatchTake::closed:
        peer_gone(s);
      case WatchTake::failed:
        // DEVICE is raised once for the failure; a later read finds the connection no longer live
        // and ends the process instead.
        s.live = false;
        rt_raise_kind(ek_device, kTelnetModule, kLineSocketQuery);
    }
  }
}

DeviceRecord* rt_dev_tnt_open_principal(int fd, const TelnetSetup& setup) {
  if (!platform_socket_set_blocking(fd)) return nullptr;
  auto state = std::make_unique<TelnetState>();
  if (!rt_dev_tnt_watch_start(state->watch, fd)) return nullptr;
  state->fd = fd;
  rt_recall_init(setup.recall_count, setup.recall_size, state->recall);
  const std::string name = "|TNT|" + std::to_string(fd);
  DeviceRecord* dev = rt_dev_alloc_principal(name.c_str());
  // The watcher thread already holds a reference into this state. Moving the unique_ptr hands over
  // ownership without moving the object, so the reference stays valid.
  dev->state = std::move(state);
  rt_dev_keep_space(dev, setup.mnemonic_space);
  DeviceOps& ops = dev->ops;
  ops.read_string = rt_dev_tnt_read_string;
  ops.read_char = rt_dev_tnt_read_char;
  ops.write_string = write_string;
  ops.write_char = write_char;
  ops.write_tab = write_tab;
  ops.write_newline = write_newline;
  ops.write_formfeed = write_formfeed;
  ops.close = close;
  ops.get_x = get_x;
  ops.get_y = get_y;
  ops.set_x = set_x;
  ops.set_y = set_y;
  ops.get_key = get_key;
  ops.set_key = set_key;
  ops.get_za = get_za;
  ops.get_zb = get_key;
  ops.use = use;
  ops.use_echo_on = use_echo_on;
  rt_dev_set_principal(dev);
  TelnetState& s = tnt_state(dev);
  // The explicit length leaves out the array's closing NUL; the NUL of the opening is sent by the
  // next call. Doubling the 255 bytes here would turn the commands into data.
  rt_dev_tnt_send_raw(s, std::string_view(kNegotiation, sizeof kNegotiation - 1));
  rt_dev_tnt_send_raw(s, std::string_view("\0", 1));
  newline(s);
  return dev;
}

}  // namespace kovra
