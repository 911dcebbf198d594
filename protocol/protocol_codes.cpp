/*
 * Maps the client error codes to fixed texts through one switch. The texts are literals, so the
 * pointer stays valid and is not to be freed. ceServerError and numbers without an enumerator,
 * such as 5, give the empty default.
 */
#include "protocol/protocol_codes.h"

namespace kovra {

const char* connect_error_text(TConnectError code) {
  switch (code) {
    case ceNoJob:
      return "Can't create new job.";
    case ceBadFormat:
      return "Not compatible server data format.";
    case ceNotConnected:
      return "Connect does not exist.";
    case ceCannotChangeProperty:
      return "Can't change property.";
    case ceInvalidType:
      return "Invalid command type.";
    case ceNoSession:
      return "Can't create session.";
    case ceSocketNotConnected:
      return "Socket is not connected.";
    case ceDataNotSended:
      return "Socket data not sent.";
    case ceUnknown:
      return "Unknown error.";
    default:
      return "";
  }
}

}  // namespace kovra
