// One run of the gateway program nph-kovrawa, from the settings to the response: the
// settings section of the request's directory, the connection limit, the connect and
// namespace switch, the request data, the page, and a fixed clean-up that always sends
// one response. Every failure becomes the error page with its status.
#pragma once

#include <string>
#include <string_view>

#include "webgateway/wa_cgi_request.h"
#include "webgateway/wa_http_response.h"

namespace kovra {

// Where a run finds its settings and its connection limit, and where it writes.
struct GatewayPlace {
  std::string settings_path;  // kwa.ini
  std::string program_path;   // names the connection limit
  int output_fd = kStdOutputFd;
};
// The running program's: kwa.ini beside it, its own path, standard output.
GatewayPlace gateway_place();

// The directory of a request path (PATH_INFO, else SCRIPT_NAME): of its first 260
// characters, the text up to and including the last "/" or "\" (at most 255, a leading
// drive letter and colon dropped); empty without a separator.
std::string request_directory(std::string_view path);

// The whole run; nothing escapes, every outcome is the response written.
void HandleRequest(const CgiRequest& request, HttpResponse& response, const GatewayPlace& place = gateway_place());

}  // namespace kovra
