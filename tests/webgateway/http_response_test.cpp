// The gateway's HTTP response as the exact bytes SendResponse writes into a pipe.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "webgateway/wa_http_response.h"

namespace kovra {
namespace {

// What SendResponse writes for `response` and `page`, read back from a pipe by a thread
// while it writes.
std::string sent(HttpResponse response, const std::string& page) {
  int ends[2];
  if (pipe2(ends, O_CLOEXEC) != 0) return "no pipe";
  std::string bytes;
  // The reader has to run beside the writer because a pipe holds a limited amount. A page of
  // 100000 bytes would fill a default Linux pipe and block SendResponse for good if nobody were
  // draining it.
  std::thread reader([&] {
    char buffer[4096];
    for (ssize_t n; (n = read(ends[0], buffer, sizeof buffer)) > 0;) bytes.append(buffer, size_t(n));
  });
  SendResponse(response, page, ends[1]);
  // Closing the write end is what ends the reader's loop, since read returns 0 only once no writer
  // is left. It must come before the join, or the join would wait forever.
  close(ends[1]);
  reader.join();
  close(ends[0]);
  return bytes;
}

const std::string kCacheLines = "Pragma: no-cache\r\nCache-Control: no-cache\r\nExpires: 0\r\n";

// Stops short of the blank line that ends the headers, so a case can put its custom lines after
// the cache lines and then add "\r\n" and the page itself.
std::string head(const std::string& status, const std::string& length, const std::string& type = "text/html") {
  return status + "\r\nContent-type: " + type + "\r\nContent-length: " + length + "\r\n" + kCacheLines;
}

struct ResponseCase {
  std::string name;
  std::function<void(HttpResponse&)> change;
  std::string page;
  std::string bytes;
};

TEST(HttpResponse, ExactBytes) {
  const std::vector<ResponseCase> cases = {
      {"unchanged", [](HttpResponse&) {}, "abc", head("HTTP/1.0 200 OK", "3") + "\r\nabc"},
      {"code 0",
       [](HttpResponse& r) {
         // A code of 0 or below falls back to "200 OK" as a whole: the reason "Gone" set beside it
         // does not reach the status line.
         r.status_code = 0;
         r.reason = "Gone";
       },
       "", head("HTTP/1.0 200 OK", "0") + "\r\n"},
      {"code -1",
       [](HttpResponse& r) {
         r.status_code = -1;
         r.reason = "Gone";
       },
       "x", head("HTTP/1.0 200 OK", "1") + "\r\nx"},
      {"code 299 without reason",
       [](HttpResponse& r) {
         // With neither a reason nor a listed phrase, the status line still keeps the space after
         // the code, giving "HTTP/1.0 299 " before the line end.
         r.status_code = 299;
         r.reason.clear();
       },
       "", head("HTTP/1.0 299 ", "0") + "\r\n"},
      {"empty reason takes the phrase",
       [](HttpResponse& r) {
         r.status_code = 503;
         r.reason.clear();
       },
       "", head("HTTP/1.0 503 Service Unavailable", "0") + "\r\n"},
      {"404", [](HttpResponse& r) { http_set_status_code(r, 404); }, "", head("HTTP/1.0 404 Not Found", "0") + "\r\n"},
      {"same code keeps its reason",
       [](HttpResponse& r) {
         http_set_status_code(r, 404);
         r.reason = "Gone";
         // Setting the code it already has changes nothing, so the "Gone" put in between survives.
         // A real change of code would replace the reason.
         http_set_status_code(r, 404);
       },
       "", head("HTTP/1.0 404 Gone", "0") + "\r\n"},
      {"406", [](HttpResponse& r) { http_set_status_code(r, 406); }, "", head("HTTP/1.0 406 None Acceptable", "0") + "\r\n"},
      {"unlisted code has no phrase", [](HttpResponse& r) { http_set_status_code(r, 299); }, "",
       head("HTTP/1.0 299 ", "0") + "\r\n"},
      {"empty content type", [](HttpResponse& r) { r.content_type.clear(); }, "ab", head("HTTP/1.0 200 OK", "2") + "\r\nab"},
      {"own content type", [](HttpResponse& r) { r.content_type = "image/png"; }, "",
       head("HTTP/1.0 200 OK", "0", "image/png") + "\r\n"},
      {"custom lines in order, no second length",
       [](HttpResponse& r) {
         // Both length lines are dropped whatever their case, and the counted length of 3 stays
         // the only one, while X-A and X-B keep their order.
         r.custom_headers = {{"X-A", "1"}, {"content-length", "99"}, {"X-B", "2"}, {"CONTENT-LENGTH", "7"}};
       },
       "abc", head("HTTP/1.0 200 OK", "3") + "X-A: 1\r\nX-B: 2\r\n\r\nabc"},
  };
  for (const ResponseCase& c : cases) {
    HttpResponse response;
    c.change(response);
    EXPECT_EQ(sent(response, c.page), c.bytes) << c.name;
  }
}

TEST(HttpResponse, PageBeyondOnePieceGoesWhole) {
  std::string page(100000, 'p');
  // A letter every 997 bytes ('a' at 0, 'j' at 997) makes the page uneven, so a piece that is
  // lost, repeated or out of place shows up in the comparison.
  for (size_t i = 0; i < page.size(); i += 997) page[i] = char('a' + i % 26);
  const std::string bytes = sent(HttpResponse{}, page);
  EXPECT_EQ(bytes, head("HTTP/1.0 200 OK", "100000") + "\r\n" + page);
}

// A reader that has left ends the output; SIGPIPE does not end the process.
TEST(HttpResponse, ClosedReaderEndsTheOutput) {
  int ends[2];
  ASSERT_EQ(pipe2(ends, O_CLOEXEC), 0);
  // With the read end closed before anything is written, the first write already meets a broken
  // pipe.
  close(ends[0]);
  HttpResponse response;
  SendResponse(response, std::string(200000, 'x'), ends[1]);
  close(ends[1]);
  EXPECT_EQ(response.status_code, 200);  // still here
}

}  // namespace
}  // namespace kovra
