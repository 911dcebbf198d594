// The working set of one gateway run: the request and the response that the program's
// entry made, the settings, the connection (absent until the settings are found), the
// page buffer and the page template's path.
#pragma once

#include <memory>
#include <string>

#include "webgateway/wa_cgi_request.h"
#include "webgateway/wa_http_response.h"
#include "webgateway/wa_kvrconnect.h"
#include "webgateway/wa_settings.h"

namespace kovra {

struct GatewayRun {
  GatewayRun(const CgiRequest& request, HttpResponse& response, std::string settings_path)
      : request(request), response(response), settings(std::move(settings_path)) {}

  const CgiRequest& request;
  HttpResponse& response;
  KwaSettings settings;
  std::unique_ptr<TKvrConnect> connection;
  // First the request body, then the page; the response sends what it holds.
  std::string page;
  std::string template_path;  // PATH_TRANSLATED
  std::string section;        // the settings section of the request's directory

  bool Connected() const { return connection != nullptr && connection->Active(); }
};

}  // namespace kovra
