#include "client/client_protocol.h"

#include <cstdint>
#include <cstring>

namespace kovra::client {

void HandleError(TConnectError code) { throw kvrconnecterror{code, binstring(connect_error_text(code))}; }

binstring request_frame(ClientCommand command, const binstring& payload) {
  binstring frame = Format("%c%c%u%c", char(command), 0, payload.length(), 0);
  frame.add(payload);
  return frame;
}

binstring write_frame(const binstring& name, const binstring& value) {
  binstring frame = request_frame(ClientCommand::write, name);
  frame.add(Format("%u%c", value.length(), 0));
  frame.add(value);
  return frame;
}

binstring namespace_switch(const binstring& name_space) {
  binstring command("zn \"");
  for (uint32_t i = 0; i < name_space.length(); ++i) {
    command.add_byte(name_space.data()[i]);
    if (name_space.data()[i] == '"') command.add_byte('"');
  }
  command.add_byte('"');
  return command;
}

binstring message_marker(const binstring& message) {
  const uint32_t open = Pos('<', message), close = Pos('>', message);
  if (open == 0 || close == 0 || close < open) return {};
  return Copy(message, open, close - open + 1);
}

uint32_t message_count(const binstring& message) {
  uint32_t count = 0;
  for (uint32_t i = PosAfter(':', '>', message); i > 0 && i < message.length(); ++i) {
    const char digit = message.data()[i];
    if (digit < '0' || digit > '9') break;
    if (count > 100000000) return UINT32_MAX;  // more than any buffer holds
    count = count * 10 + uint32_t(digit - '0');
  }
  return count;
}

binstring message_payload(const binstring& message) {
  const uint32_t end = uint32_t(std::strlen(message.data()));
  if (end >= message.length()) return {};
  return binstring(message.data() + end + 1, message.length() - end - 1);
}

bool server_error(const binstring& message, binstring& text) {
  if (message_marker(message) != binstring(kMarkerError)) return false;
  const char* marker = std::strstr(message.data(), kMarkerError);
  const char* start = marker + sizeof kMarkerError - 1;
  if (*start != ':') return false;
  text = binstring(start + 1);
  return true;
}

}  // namespace kovra::client
