// What every client of the server's client protocol shares whatever its string type:
// the markers of server messages, the error codes with their texts, the request letters
// and the framing states.
#pragma once

namespace kovra {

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
inline constexpr char kMarkerOnMsgCallback[] = "<ONMSGCALLBACK>";
inline constexpr char kMarkerError[] = "<ERROR>";

}  // namespace kovra
