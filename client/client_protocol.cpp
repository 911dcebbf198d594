/*
 * Builds the namespace command, throws coded errors, and splits a message into the marker in its
 * header and the payload behind the first 0x00, with server_error resting on message_marker.
 */
#include "client/client_protocol.h"

#include <cstdint>
#include <cstring>

namespace kovra::client {

void HandleError(TConnectError code) { throw kvrconnecterror{code, binstring(connect_error_text(code))}; }

binstring namespace_switch(const binstring& name_space) {
  binstring command("zn \"");
  for (uint32_t i = 0; i < name_space.length(); ++i) {
    command.add_byte(name_space.data()[i]);
    // A name a"b gives zn "a""b".
    if (name_space.data()[i] == '"') command.add_byte('"');
  }
  command.add_byte('"');
  return command;
}

binstring message_marker(const binstring& message) {
  const uint32_t open = Pos('<', message), close = Pos('>', message);
  // A ">" ahead of the first "<" also gives the empty marker, as in "a>b<c>".
  if (open == 0 || close == 0 || close < open) return {};
  return Copy(message, open, close - open + 1);
}

binstring message_payload(const binstring& message) {
  // strlen finds the first 0x00; when that is only the terminator behind the last byte, there is
  // no payload.
  const uint32_t end = uint32_t(std::strlen(message.data()));
  if (end >= message.length()) return {};
  return binstring(message.data() + end + 1, message.length() - end - 1);
}

bool server_error(const binstring& message, binstring& text) {
  if (message_marker(message) != binstring(kMarkerError)) return false;
  const char* marker = std::strstr(message.data(), kMarkerError);
  const char* start = marker + sizeof kMarkerError - 1;
  // Without the colon, text is left untouched.
  if (*start != ':') return false;
  text = binstring(start + 1);
  return true;
}

}  // namespace kovra::client
