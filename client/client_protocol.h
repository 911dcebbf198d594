// The client protocol in the client library's strings: request frames, how a marker is
// read out of a message, and the error a client raises. The markers and the error codes
// with their texts are protocol/protocol_codes.h, the framing protocol/protocol_framing.h.
#pragma once

#include "client/binstring.h"
#include "protocol/protocol_codes.h"
#include "protocol/protocol_framing.h"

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

// The bytes of a binstring seen as a view, and bytes as a binstring.
inline std::string_view view(const binstring& bytes) { return std::string_view(bytes.data(), bytes.length()); }
inline binstring bytes_of(const std::string& bytes) { return binstring(bytes.data(), uint32_t(bytes.size())); }

// The command that switches to a namespace: zn "name", quotes inside doubled.
binstring namespace_switch(const binstring& name_space);

// The marker of a message as the client library reads it: from the first "<" over the
// distance to the first ">" plus one, with the bound of `Copy` (a header ending right at
// its ">" gives the marker cut by one byte). Empty without "<" or ">".
binstring message_marker(const binstring& message);
// The bytes after the message's first 0x00.
binstring message_payload(const binstring& message);
// For a message "<ERROR>:text": true, and the text up to the header's 0x00 in `text`.
bool server_error(const binstring& message, binstring& text);

}  // namespace kovra::client
