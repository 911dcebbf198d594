// nph-kovrawa: the web gateway, a non-parsed-header CGI program that a web server starts
// once for every request. It writes the whole HTTP response itself and always exits 0.
#include "platform/output_write.h"
#include "platform/std_handles.h"
#include "webgateway/wa_cgi_request.h"
#include "webgateway/wa_http_response.h"
#include "webgateway/wa_request_handling.h"

int main() {
  kovra::platform_std_reserve();
  // A client that went away cuts the page, never the clean-up.
  kovra::platform_ignore_broken_pipe();
  const kovra::CgiRequest request;
  kovra::HttpResponse response;
  kovra::HandleRequest(request, response);
  return 0;
}
