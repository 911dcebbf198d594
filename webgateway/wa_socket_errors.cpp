/*
 * Translates errno values into the component's numeric codes and the codes into messages, both
 * from one constant table. An error normally passes through in two steps: socket_error_code turns
 * errno into a code, then socket_error_text builds the line to show. Nothing here keeps state.
 */
#include "webgateway/wa_socket_errors.h"

#include <cerrno>

namespace kovra {

namespace {

// One row serves both look-ups: errno_value to code, and code to message. Codes have to stay
// distinct, because the first match ends a search.
struct SocketErrorEntry {
  int errno_value;
  int code;
  const char* message;
};

// errno value 0: a code that no errno value gives.
constexpr SocketErrorEntry kSocketErrors[] = {
    {EINTR, 10004, "Interrupted function call."},
    {EACCES, 10013, "Permission denied."},
    {EFAULT, 10014, "Bad address."},
    {EINVAL, 10022, "Invalid argument."},
    {EMFILE, 10024, "Too many open files."},
    {EAGAIN, 10035, "Resource temporarily unavailable."},
    {EINPROGRESS, 10036, "Operation now in progress."},
    {EALREADY, 10037, "Operation already in progress."},
    {ENOTSOCK, 10038, "Socket operation on non-socket."},
    {EDESTADDRREQ, 10039, "Destination address required."},
    {EMSGSIZE, 10040, "Message too long."},
    {EPROTOTYPE, 10041, "Protocol wrong type for socket."},
    {ENOPROTOOPT, 10042, "Bad protocol option."},
    {EPROTONOSUPPORT, 10043, "Protocol not supported."},
    {ESOCKTNOSUPPORT, 10044, "Socket type not supported."},
    {EOPNOTSUPP, 10045, "Operation not supported."},
    {EPFNOSUPPORT, 10046, "Protocol family not supported."},
    {EAFNOSUPPORT, 10047, "Address family not supported by protocol family."},
    {EADDRINUSE, 10048, "Address already in use."},
    {EADDRNOTAVAIL, 10049, "Cannot assign requested address."},
    {ENETDOWN, 10050, "Network is down."},
    {ENETUNREACH, 10051, "Network is unreachable."},
    {ENETRESET, 10052, "Network dropped connection on reset."},
    {ECONNABORTED, 10053, "Software caused connection abort."},
    {ECONNRESET, 10054, "Connection reset by peer."},
    {ENOBUFS, 10055, "No buffer space available."},
    {EISCONN, 10056, "Socket is already connected."},
    {ENOTCONN, 10057, "Socket is not connected."},
    {EPIPE, 10058, "Cannot send after socket shutdown."},
    {ETIMEDOUT, 10060, "Connection timed out."},
    {ECONNREFUSED, 10061, "Connection refused. Can't establish connection with database.\rCheck server is running."},
    {EHOSTDOWN, 10064, "Host is down."},
    {EHOSTUNREACH, 10065, "No route to host."},
    {0, 10067, "Too many processes."},
    {0, 10091, "Network subsystem is unavailable."},
    {0, 10092, "WINSOCK.DLL version out of range."},
    {0, kSocketErrorHostNotFound, "Host not found."},
    {0, 11002, "Non-authoritative host not found."},
};

}  // namespace

int socket_error_code(int errno_value) {
  for (const SocketErrorEntry& entry : kSocketErrors) {
    // Rows with 0 are passed over, so errno 0 comes back as 0 and not as 10067, the first such
    // row's code.
    if (entry.errno_value != 0 && entry.errno_value == errno_value) return entry.code;
  }
  return errno_value;
}

std::string SocketErrorCodeToMessage(int code) {
  for (const SocketErrorEntry& entry : kSocketErrors) {
    // Rows with errno value 0 do count here: 10091 finds its message although socket_error_code
    // has no errno that maps to it.
    if (entry.code == code) return entry.message;
  }
  return "Unknown error code.";
}

// Takes a code, not a raw errno. ETIMEDOUT has to become 10060 first, which gives "Socket error.
// Code 10060: Connection timed out."
std::string socket_error_text(int code) {
  return "Socket error. Code " + std::to_string(code) + ": " + SocketErrorCodeToMessage(code);
}

}  // namespace kovra
