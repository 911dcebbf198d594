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
inline constexpr unsigned char kTelnetSe = 240;

struct TelnetInput {
  enum State { data, command, option, sub, sub_command };
  State state = data;
  bool after_cr = false;  // text MODE: the LF or NUL of a CR LF / CR NUL is dropped
};

// Feeds one received byte: the data byte it gives (0..255), or -1 when it belongs to a
// command (IAC and a command byte; IAC, WILL/WONT/DO/DONT and an option; IAC SB up to
// IAC SE) or is the line-end partner of a CR in text MODE. IAC IAC gives the byte 255.
int rt_dev_tnt_input_byte(TelnetInput& in, unsigned char byte, bool text_mode);

}  // namespace kovra
