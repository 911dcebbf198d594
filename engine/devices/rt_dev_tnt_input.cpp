#include "engine/devices/rt_dev_tnt_input.h"

namespace kovra {

int rt_dev_tnt_input_byte(TelnetInput& in, unsigned char byte, bool text_mode) {
  switch (in.state) {
    case TelnetInput::data:
      break;
    case TelnetInput::command:
      if (byte == kTelnetIac) {
        in.state = TelnetInput::data;
        in.after_cr = false;
        return kTelnetIac;
      }
      if (byte >= kTelnetWill) {
        in.state = TelnetInput::option;
      } else if (byte == kTelnetSb) {
        in.state = TelnetInput::sub;
      } else {
        in.state = TelnetInput::data;  // a two-byte command: NOP, GA, IP, AYT, ...
      }
      return -1;
    case TelnetInput::option:
      in.state = TelnetInput::data;
      return -1;
    case TelnetInput::sub:
      if (byte == kTelnetIac) in.state = TelnetInput::sub_command;
      return -1;
    case TelnetInput::sub_command:
      // IAC IAC inside is payload; IAC SE ends it; anything else is malformed, and the
      // payload goes on until IAC SE.
      in.state = byte == kTelnetSe ? TelnetInput::data : TelnetInput::sub;
      return -1;
  }
  if (byte == kTelnetIac) {
    in.state = TelnetInput::command;
    return -1;
  }
  const bool partner = in.after_cr && (byte == '\n' || byte == 0);
  in.after_cr = text_mode && byte == '\r';
  if (text_mode && partner) return -1;
  return byte;
}

}  // namespace kovra
