#include "engine/devices/rt_dev_tnt_input.h"

namespace kovra {

int rt_dev_tnt_input_byte(TelnetInput& in, unsigned char byte) {
  switch (in.state) {
    case TelnetInput::data:
      if (byte != kTelnetIac) return byte;
      in.state = TelnetInput::command;
      return kTelnetNoData;
    case TelnetInput::command:
      in.state = TelnetInput::data;
      if (byte == kTelnetIac) return kTelnetIac;
      if (byte >= kTelnetWill) {
        in.state = TelnetInput::option;
      } else if (byte == kTelnetSb) {
        in.state = TelnetInput::sub;
      } else if (byte == kTelnetIp) {
        return kTelnetInterrupt;
      }
      return kTelnetNoData;  // the other two-byte commands: NOP, GA, AYT, ...
    case TelnetInput::option:
      in.state = TelnetInput::data;
      return kTelnetNoData;
    case TelnetInput::sub:
      if (byte == kTelnetIac) in.state = TelnetInput::sub_command;
      return kTelnetNoData;
    case TelnetInput::sub_command:
      // IAC IAC inside is payload; IAC SE ends it; anything else is malformed, and the
      // payload goes on until IAC SE.
      in.state = byte == kTelnetSe ? TelnetInput::data : TelnetInput::sub;
      return kTelnetNoData;
  }
  return kTelnetNoData;
}

bool rt_dev_tnt_line_end_partner(bool& after_cr, unsigned char byte, bool text_mode) {
  const bool partner = text_mode && after_cr && (byte == '\n' || byte == 0);
  after_cr = text_mode && byte == '\r';
  return partner;
}

}  // namespace kovra
