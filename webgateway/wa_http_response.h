// The gateway's HTTP/1.0 response: the response object that the request handling, the
// templates and the error page fill, and SendResponse, which writes the complete
// response (status line included) as a non-parsed-header program does.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/output_write.h"

namespace kovra {

struct HttpResponse {
  int status_code = 200;
  std::string reason = "OK";
  std::string content_type = "text/html";
  std::vector<std::pair<std::string, std::string>> custom_headers;  // (name, value) in order
};

// The standard phrase of an HTTP status code; empty for a code without one.
std::string_view http_status_phrase(int code);

// Sets the status code; a code different from the current one also takes its phrase as
// the reason text.
void http_set_status_code(HttpResponse& response, int code);

// Writes the status line, the header lines, an empty line and `page` to `fd`. Nothing is
// reported: a reader that stops taking bytes cuts the page short after 32 fruitless
// writes, and one that has left ends the output. An empty reason text is first set to
// the code's phrase.
void SendResponse(HttpResponse& response, std::string_view page, int fd = kStdOutputFd);

}  // namespace kovra
