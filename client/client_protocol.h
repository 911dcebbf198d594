// The client protocol as both clients speak it: request frames, the markers of server
// messages and how a marker and a count are read out of a header, the error codes with
// their texts, and the error a client raises.
#pragma once

#include "client/binstring.h"

namespace kovra::client {

enum TConnectError {
  ceNoJob = 0,
  ceBadFormat = 1,
  ceNotConnected = 2,
  ceCannotChangeProperty = 3,
  ceInvalidType = 4,
  ceNoSession = 6,
  ceSocketNotConnected = 7,
  ceDataNotSended = 8,
  ceUnknown = 9,
  ceServerError = 10,  // "<ERROR>:" and the server's text
};

// The text of a code; empty for a code without one (ceServerError carries the server's).
const char* connect_error_text(TConnectError code);

struct kvrconnecterror {
  TConnectError code;
  binstring text;
};

// Throws the error of `code` with its text.
[[noreturn]] void HandleError(TConnectError code);

// The framing state of a connection: a header awaited, or the counted payload of the
// last header (wsTerminal is never entered).
enum TWaitState { wsCommand = 0, wsLength = 1, wsTerminal = 2 };

enum class ClientCommand : char {
  read = 'r',
  write = 'w',
  exec = 'x',
  kill = 'k',
  terminal = 't',
  callback = 'c',
};

inline constexpr char kMarkerOk[] = "<OK>";
inline constexpr char kMarkerGoOn[] = "<GO ON>";
inline constexpr char kMarkerCallback[] = "<CALLBACK>";
inline constexpr char kMarkerTerminal[] = "<TERMINAL>";
inline constexpr char kMarkerInvalidType[] = "<INVALID TYPE>";
inline constexpr char kMarkerNoJob[] = "<NO JOB>";
inline constexpr char kMarkerNoSession[] = "<NO SESSION>";
inline constexpr char kMarkerConnect[] = "<CONNECT>";
inline constexpr char kMarkerError[] = "<ERROR>";

// The letter, 0x00, the payload's decimal length, 0x00 and the payload.
binstring request_frame(ClientCommand command, const binstring& payload);
// A write: the name as the frame's payload, then the value's decimal length, 0x00 and
// the value, which the frame's length does not cover.
binstring write_frame(const binstring& name, const binstring& value);
// The command that switches to a namespace: zn "name", quotes inside doubled.
binstring namespace_switch(const binstring& name_space);

// The marker of a message as the client library reads it: from the first "<" over the
// distance to the first ">" plus one, with the bound of `Copy` (a header ending right at
// its ">" gives the marker cut by one byte). Empty without "<" or ">".
binstring message_marker(const binstring& message);
// The decimal count after the first ":" that follows the first ">"; 0 without digits.
uint32_t message_count(const binstring& message);
// The bytes after the message's first 0x00.
binstring message_payload(const binstring& message);
// For a message "<ERROR>:text": true, and the text up to the header's 0x00 in `text`.
bool server_error(const binstring& message, binstring& text);

}  // namespace kovra::client
