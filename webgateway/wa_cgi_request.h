// The gateway's CGI request: the variables the web server puts in the environment, read
// by name, and the request body on standard input. Tests give both from their own tables.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>

namespace kovra {

class CgiRequest {
 public:
  // A variable's value, or nothing when it is not set.
  using Lookup = std::function<std::optional<std::string>(const std::string& name)>;
  // Reads up to `capacity` body bytes: the count, 0 at the end of the body.
  using BodyReader = std::function<std::size_t(char* buffer, std::size_t capacity)>;

  // The program's own request: the process environment and standard input.
  CgiRequest();
  CgiRequest(Lookup lookup, BodyReader body) : lookup_(std::move(lookup)), body_(std::move(body)) {}

  // A variable as the request gives it: when it is empty and its name begins with
  // "HTTP_", the name without that prefix is read instead.
  std::string Variable(const std::string& name) const;
  // A numeric variable ("HTTP_CONTENT_LENGTH", "SERVER_PORT"): -1 when absent or not a
  // decimal number.
  long IntegerVariable(const std::string& name) const;
  // A variable read straight, without the fallback; empty when absent.
  std::string Environment(const std::string& name) const;
  std::size_t ReadBody(char* buffer, std::size_t capacity) const { return body_(buffer, capacity); }

 private:
  Lookup lookup_;
  BodyReader body_;
};

// The variables that the request gives as numbers.
bool cgi_numeric_variable(const std::string& name);
// A request variable as %CGI and the error page show it: numbers in decimal.
std::string cgi_variable_text(const CgiRequest& request, const std::string& name);

// The request variables that %CGI and the error page list first, in their order.
inline constexpr const char* kCgiRequestVariables[] = {
    "REQUEST_METHOD",      "SERVER_PROTOCOL",      "QUERY_STRING",         "PATH_INFO",
    "PATH_TRANSLATED",     "HTTP_CACHE_CONTROL",   "HTTP_ACCEPT",          "HTTP_FROM",
    "HTTP_HOST",           "HTTP_REFERER",         "HTTP_USER_AGENT",      "HTTP_CONTENT_ENCODING",
    "HTTP_CONTENT_TYPE",   "HTTP_CONTENT_LENGTH",  "HTTP_CONTENT_VERSION", "HTTP_DERIVED_FROM",
    "HTTP_TITLE",          "REMOTE_ADDR",          "REMOTE_HOST",          "SCRIPT_NAME",
    "SERVER_PORT",         "HTTP_CONNECTION",      "HTTP_COOKIE",          "HTTP_AUTHORIZATION"};

// The gateway's version, shown after the web server's software.
inline constexpr char kGatewaySoftware[] = " Kovra Web Access/1.32";

}  // namespace kovra
