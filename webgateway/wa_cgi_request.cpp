/*
 * Answers for one CGI request through two functions, one looking up a variable and one reading
 * body bytes; the default constructor binds them to the process environment and standard input.
 * Lookups build on each other: IntegerVariable parses what Variable gives, and Variable tries
 * Environment once or twice.
 */
#include "webgateway/wa_cgi_request.h"

#include <cctype>

#include "platform/environment.h"
#include "platform/std_handles.h"

namespace kovra {

namespace {

std::optional<std::string> process_variable(const std::string& name) {
  const char* value = platform_env_get(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

// Standard input to its end; a wait for more bytes goes on as long as the web server
// keeps the pipe open.
std::size_t standard_input(char* buffer, std::size_t capacity) {
  for (;;) {
    const long count = platform_std_read(buffer, capacity, 60000);
    // Other counts below 1 become 0, so a failed read looks like the end of the body.
    if (count != kStdReadWaiting) return count > 0 ? std::size_t(count) : 0;
  }
}

}  // namespace

CgiRequest::CgiRequest() : lookup_(process_variable), body_(standard_input) {}

std::string CgiRequest::Environment(const std::string& name) const { return lookup_(name).value_or(std::string()); }

std::string CgiRequest::Variable(const std::string& name) const {
  std::string value = Environment(name);
  // HTTP_CONTENT_LENGTH, for example, falls back to CONTENT_LENGTH, the name CGI itself uses.
  if (value.empty() && name.starts_with("HTTP_")) value = Environment(name.substr(5));
  return value;
}

long CgiRequest::IntegerVariable(const std::string& name) const {
  const std::string text = Variable(name);
  // Eighteen digits fit a 64-bit long, so stol cannot overflow there. A sign or a space also gives
  // -1.
  if (text.empty() || text.size() > 18) return -1;
  for (const char c : text)
    if (!std::isdigit(static_cast<unsigned char>(c))) return -1;
  return std::stol(text);
}

bool cgi_numeric_variable(const std::string& name) { return name == "HTTP_CONTENT_LENGTH" || name == "SERVER_PORT"; }

std::string cgi_variable_text(const CgiRequest& request, const std::string& name) {
  return cgi_numeric_variable(name) ? std::to_string(request.IntegerVariable(name)) : request.Variable(name);
}

}  // namespace kovra
