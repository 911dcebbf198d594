/*
 * Builds an HTTP/1.0 response and writes it to a file descriptor. SendResponse has response_head
 * turn the HttpResponse into the status line and headers, then passes the head and the page in
 * turn to write_whole, which copes with slow or departed readers. The status table supplies the
 * reason text, both when a code is set and when the head finds the text empty.
 */
#include "webgateway/wa_http_response.h"

#include "engine/storage/base/db_util_ini.h"

#include <algorithm>
#include <cstddef>

namespace kovra {

namespace {

struct StatusPhrase {
  int code;
  std::string_view phrase;
};

constexpr StatusPhrase kPhrases[] = {
    {100, "Continue"},
    {101, "Switching Protocols"},
    {200, "OK"},
    {201, "Created"},
    {202, "Accepted"},
    {203, "Non-Authoritative Information"},
    {204, "No Content"},
    {205, "Reset Content"},
    {206, "Partial Content"},
    {300, "Multiple Choices"},
    {301, "Moved Permanently"},
    {302, "Moved Temporarily"},
    {303, "See Other"},
    {304, "Not Modified"},
    {305, "Use Proxy"},
    {400, "Bad Request"},
    {401, "Unauthorized"},
    {402, "Payment Required"},
    {403, "Forbidden"},
    {404, "Not Found"},
    {405, "Method Not Allowed"},
    {406, "None Acceptable"},
    {407, "Proxy Authentication Required"},
    {408, "Request Timeout"},
    {409, "Conflict"},
    {410, "Gone"},
    {411, "Length Required"},
    {412, "Unless True"},
    {500, "Internal Server Error"},
    {501, "Not Implemented"},
    {502, "Bad Gateway"},
    {503, "Service Unavailable"},
    {504, "Gateway Timeout"},
};

constexpr std::size_t kPieceSize = 32767;
constexpr int kFruitlessWrites = 32;
// How long one write waits for a pipe that is full before it counts as fruitless.
constexpr int kWritableWaitMs = 1000;

// A status code below 1 gives a plain 200 line and ignores the reason. Otherwise an empty reason
// is filled in and stays in the caller's response: 404 gives "HTTP/1.0 404 Not Found".
std::string response_head(HttpResponse& response, std::size_t page_size) {
  std::string head;
  if (response.status_code < 1) {
    head = "HTTP/1.0 200 OK\r\n";
  } else {
    if (response.reason.empty()) response.reason = http_status_phrase(response.status_code);
    head = "HTTP/1.0 " + std::to_string(response.status_code) + " " + response.reason + "\r\n";
  }
  head += "Content-type: " + (response.content_type.empty() ? std::string("text/html") : response.content_type) +
          "\r\n";
  head += "Content-length: " + std::to_string(page_size) + "\r\n";
  head += "Pragma: no-cache\r\nCache-Control: no-cache\r\nExpires: 0\r\n";
  // The gateway's own length is the true one: a second Content-Length line of another
  // value makes browsers refuse the page.
  for (const auto& [name, value] : response.custom_headers) {
    if (!util_same_name(name, "Content-Length")) head += name + ": " + value + "\r\n";
  }
  head += "\r\n";
  return head;
}

// Writes all of `bytes`; false when the output ended (the reader left, or 32 writes in a
// row took nothing).
bool write_whole(int fd, std::string_view bytes) {
  int fruitless = 0;
  while (!bytes.empty()) {
    std::size_t written = 0;
    // If each write takes all it is offered, 70000 bytes go out as 32767, 32767 and 4466.
    const std::size_t piece = std::min(bytes.size(), kPieceSize);
    switch (platform_output_write(fd, bytes.data(), piece, kWritableWaitMs, written)) {
      case OutputWrite::taken:
        // Progress resets the count, so a slow reader that keeps taking bytes is not cut off.
        fruitless = 0;
        bytes.remove_prefix(written);
        break;
      case OutputWrite::nothing:
        if (++fruitless == kFruitlessWrites) return false;
        break;
      case OutputWrite::gone:
        return false;
    }
  }
  return true;
}

}  // namespace

std::string_view http_status_phrase(int code) {
  for (const StatusPhrase& p : kPhrases) {
    if (p.code == code) return p.phrase;
  }
  return {};
}

// Setting the current code again changes nothing, so a reason text of the caller's own survives.
void http_set_status_code(HttpResponse& response, int code) {
  if (code == response.status_code) return;
  response.status_code = code;
  response.reason = http_status_phrase(code);
}

void SendResponse(HttpResponse& response, std::string_view page, int fd) {
  // Must come before the first write: by default on POSIX, writing to a pipe without a reader
  // raises SIGPIPE and ends the process.
  platform_ignore_broken_pipe();
  // After a failed head the page is not tried.
  if (!write_whole(fd, response_head(response, page.size()))) return;
  write_whole(fd, page);
}

}  // namespace kovra
