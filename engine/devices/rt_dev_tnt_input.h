// The telnet protocol on input: what the client sends, with its commands taken out. The
// state lives between calls, so a command or a sub-negotiation split over any number
// of receives is still taken out whole.
#pragma once

namespace kovra {

inline constexpr unsigned char kTelnetIac = 255;
inline constexpr unsigned char kTelnetDont = 254;
inline constexpr unsigned char kTelnetDo = 253;
inline constexpr unsigned char kTelnetWont = 252;
inline constexpr unsigned char kTelnetWill = 251;
inline constexpr unsigned char kTelnetSb = 250;
inline constexpr unsigned char kTelnetIp = 244;
inline constexpr unsigned char kTelnetSe = 240;

// What a byte of input gives besides a data byte.
inline constexpr int kTelnetNoData = -1;
inline constexpr int kTelnetInterrupt = -2;  // IAC IP: what a client sends for Ctrl-C

struct TelnetInput {
  enum State { data, command, option, sub, sub_command };
  State state = data;
};

// Feeds one received byte: the data byte it gives (0..255), kTelnetInterrupt when it
// ends an IAC IP, or kTelnetNoData when it belongs to another command (IAC and a command
// byte; IAC, WILL/WONT/DO/DONT and an option; IAC SB up to IAC SE). IAC IAC gives the
// byte 255. The same in either MODE.
int rt_dev_tnt_input_byte(TelnetInput& in, unsigned char byte);

// Text MODE's line ends, on the data bytes in order: true for the LF or NUL right after
// a CR (CR LF and CR NUL are CR alone), which is dropped. `after_cr` carries the state.
bool rt_dev_tnt_line_end_partner(bool& after_cr, unsigned char byte, bool text_mode);

}  // namespace kovra
