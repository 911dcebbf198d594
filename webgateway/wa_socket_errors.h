// The connection component's socket error codes: a system error number becomes the code
// that the component reports, with its message.
#pragma once

#include <string>

namespace kovra {

// A host name that no look-up resolves.
inline constexpr int kSocketErrorHostNotFound = 11001;

// The code of an errno value (ECONNREFUSED gives 10061, ETIMEDOUT 10060, ...); an errno
// without a code of its own keeps its number.
int socket_error_code(int errno_value);
// The message of a code; "Unknown error code." for any other.
std::string SocketErrorCodeToMessage(int code);
// "Socket error. Code %d" and the message, joined by ": ".
std::string socket_error_text(int code);

}  // namespace kovra
