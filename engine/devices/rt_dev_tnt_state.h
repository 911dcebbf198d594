// The telnet device's state and its byte traffic, shared by its output and read slots.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "engine/devices/rt_dev.h"
#include "engine/devices/rt_dev_recall.h"
#include "engine/devices/rt_dev_tnt_watch.h"

namespace kovra {

struct TelnetState : DeviceKindState {
  int fd = -1;          // -1 once closed; closed by the close slot only
  bool live = true;     // false once the connection was found closed or broken
  int64_t x = 0;        // counted from what was sent
  int64_t y = 0;
  std::string key;      // $KEY and $ZB: at most 8 bytes
  TelnetWatch watch;    // the client's input; MODE and CTRLC
  bool after_cr = false;  // text MODE: the LF or NUL of a CR LF / CR NUL is dropped
  int pushed = -1;      // a data byte read ahead behind a lone ESC
  std::string delim = "\r\n";
  LineRecall recall;
  int64_t columns = 80;
  int64_t lines = 25;
  bool echo = true;
  std::string term;     // empty: none
  bool escape = false;  // output: inside an escape sequence, which is not counted
};

inline TelnetState& tnt_state(DeviceRecord* dev) { return static_cast<TelnetState&>(*dev->state); }

inline constexpr const char* kTelnetModule = "rt_dev_tnt";
inline constexpr std::size_t kTelnetKeySize = 8;

// Sends data bytes (the byte 255 doubled, as telnet wants it) and counts them into $X
// and $Y. A closed peer ends the process (the terminate path) the first time; after
// that nothing is sent.
void rt_dev_tnt_send(TelnetState& s, std::string_view bytes);
// Sends as they stand, without counting: commands and cursor sequences.
void rt_dev_tnt_send_raw(TelnetState& s, std::string_view bytes);
// The next data byte, waiting until `deadline_ms` on the monotonic clock (negative: no
// limit) with the safe point and the Ctrl-C check served; -1 at the deadline. A closed
// peer ends the process; a socket that fails raises DEVICE.
int rt_dev_tnt_next_byte(TelnetState& s, int64_t deadline_ms);
// Ctrl-C from the client: $KEY becomes it and INTERRUPT is raised at once, as the
// Ctrl-C check raises it.
[[noreturn]] void rt_dev_tnt_interrupt(TelnetState& s);

// The read slots (rt_dev_tnt_read.cpp).
const Value* rt_dev_tnt_read_string(DeviceRecord* dev, const Value* max_length, const Value* timeout);
const Value* rt_dev_tnt_read_char(DeviceRecord* dev, const Value* timeout);

}  // namespace kovra
