// The client protocol in the client library's strings: request frames, how a marker and
// a count are read out of a header, and the error a client raises. The markers and the
// error codes with their texts are protocol/protocol_codes.h.
#pragma once

#include "client/binstring.h"
#include "protocol/protocol_codes.h"

namespace kovra::client {

// The shared names, also for code that reaches them through this namespace.
using kovra::ClientCommand;
using kovra::connect_error_text;
using kovra::TConnectError;
using enum kovra::TConnectError;
using kovra::TWaitState;
using enum kovra::TWaitState;
using kovra::kMarkerCallback;
using kovra::kMarkerConnect;
using kovra::kMarkerError;
using kovra::kMarkerGoOn;
using kovra::kMarkerInvalidType;
using kovra::kMarkerNoJob;
using kovra::kMarkerNoSession;
using kovra::kMarkerOk;
using kovra::kMarkerTerminal;

struct kvrconnecterror {
  TConnectError code;
  binstring text;
};

// Throws the error of `code` with its text.
[[noreturn]] void HandleError(TConnectError code);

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
