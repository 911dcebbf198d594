// The gateway run's pieces in-process: HTML escaping, the form decoding, the request
// directory, the multipart line and search helpers, the connection limit's key, the
// request data against a recording writer (also 10000 mutated bodies), and the error
// page over a response that a page had changed.
#include <gtest/gtest.h>

#include <iostream>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "webgateway/wa_connection_limit.h"
#include "webgateway/wa_error_page.h"
#include "webgateway/wa_multipart.h"
#include "webgateway/wa_request_data.h"
#include "webgateway/wa_request_handling.h"

namespace kovra {
namespace {

using namespace std::string_literals;

// A request from a table of variables and a body.
struct PiecesRequest {
  // A name absent from this table reads as an unset variable (nullopt), which is distinct from one
  // set to an empty string.
  std::map<std::string, std::string> variables;
  std::string body;
  // How much of the body has been handed out. It belongs to the table, so a second request() would
  // go on reading where the first stopped.
  std::size_t at = 0;

  // Both callbacks capture this table by pointer, so it must stay in place for as long as the
  // returned request is used.
  CgiRequest request() {
    return CgiRequest(
        [this](const std::string& name) -> std::optional<std::string> {
          const auto found = variables.find(name);
          if (found == variables.end()) return std::nullopt;
          return found->second;
        },
        [this](char* buffer, std::size_t capacity) {
          // Bounded by what is left, so `at` never passes the end; once the body is used up the
          // count is 0, the end of input.
          const std::size_t count = std::min(capacity, body.size() - at);
          body.copy(buffer, count, at);
          at += count;
          return count;
        });
  }
};

using PiecesWrites = std::vector<std::pair<std::string, std::string>>;

// Control characters become decimal references (0x1f gives &#31;), while bytes from 0x80 up pass
// unchanged, even 0xff, which is not valid UTF-8.
TEST(GatewayPieces, HtmlEscape) {
  const std::pair<std::string, std::string> cases[] = {
      {"a<b>\t\r", "a&lt;b&gt;&#9;&#13;"},
      {"\"x\" & y", "&quot;x&quot; &amp; y"},
      {"\x01\x1f ", "&#1;&#31; "},
      {"\xc3\xa9\xff", "\xc3\xa9\xff"},
      {"", ""},
  };
  for (const auto& [text, escaped] : cases) EXPECT_EQ(HtmlEscape(text), escaped) << text;
}

TEST(GatewayPieces, UrlDecodeAndRequestDirectory) {
  // A broken or short escape stays as written, though "%%" gives a single "%". Decoding is one
  // pass: the plus that comes from %2B is not turned into a space. The s suffix keeps the zero
  // byte in the expected text.
  const std::pair<std::string, std::string> decoded[] = {
      {"a+b%21", "a b!"}, {"%zz", "%zz"},   {"100%%", "100%"}, {"%4", "%4"},
      {"%4a%4A", "JJ"},   {"%00x", "\0x"s}, {"%", "%"},       {"+%2B+", " + "},
  };
  for (const auto& [text, result] : decoded) EXPECT_EQ(url_decode(text), result) << text;

  // The result keeps its last separator and drops a drive letter. Length matters too: the
  // 259-character directory of b's comes back as its first 255 characters, the 302-character one
  // of a's as "/" alone.
  const std::pair<std::string, std::string> directories[] = {
      {"/shop/cart/view.kwa", "/shop/cart/"},
      {"/cgi-bin/nph-kovrawa", "/cgi-bin/"},
      {"view.kwa", ""},
      {"", ""},
      {"C:\\web\\x.kwa", "\\web\\"},
      {"/" + std::string(300, 'a') + "/x", "/"},
      {"/" + std::string(257, 'b') + "/x", "/" + std::string(254, 'b')},
  };
  for (const auto& [path, directory] : directories) EXPECT_EQ(request_directory(path), directory) << path;
}

TEST(GatewayPieces, MultipartHelpers) {
  ByteStream stream{"one\r\ntwo\nthree\r", 0};
  EXPECT_EQ(ReadStreamLine(stream), "one");
  EXPECT_EQ(ReadStreamLine(stream), "two");
  EXPECT_EQ(ReadStreamLine(stream), "three\r") << "a carriage return counts only before a line feed";
  // Reading at the end gives an empty string, just as a blank line would.
  EXPECT_EQ(ReadStreamLine(stream), "");

  // The bound counts the line without its line feed: 32768 bytes pass, 32769 throw.
  const std::string longest(32768, 'l'), longest_line = longest + "\n", too_long_line = longest + "l\n";
  ByteStream fits{longest_line, 0};
  EXPECT_EQ(ReadStreamLine(fits), longest);
  ByteStream too_long{too_long_line, 0};
  EXPECT_THROW(ReadStreamLine(too_long), ERequestData);

  EXPECT_EQ(FindBytes("abcabd", "abd"), 3);
  // An empty needle is not found, unlike with std::string::find, which would give 0.
  EXPECT_EQ(FindBytes("abc", ""), -1);
  EXPECT_EQ(FindBytes("ab", "abc"), -1);
  // The search starts at position 1, so the match at 0 is passed over; the next one lies at byte 3
  // and is told relative to the position, 3 - 1 = 2.
  EXPECT_EQ(FindInStream(ByteStream{"--B--B", 1}, "--B"), 2);

  const std::vector<std::string> headers = {"Content-Disposition: form-data", "name=\"x\"",
                                            "content-transfer-encoding: base64"};
  EXPECT_EQ(HeaderValue(headers, "Content-Transfer-Encoding"), "base64");
  EXPECT_EQ(HeaderValue(headers, "Content-Type"), "");
}

TEST(GatewayPieces, ConnectionLimitKeyIsFnv1a) {
  // With no bytes to hash, the key is the 32-bit FNV offset basis itself.
  EXPECT_EQ(connection_limit_key(""), 0x811c9dc5u);
  EXPECT_EQ(connection_limit_key("a"), 0xe40c292cu);
  EXPECT_EQ(connection_limit_key("foobar"), 0xbf9cf968u);
}

// The stage over a table request: the writes, or the refusal's status.
int pieces_store(PiecesRequest& table, PiecesWrites& writes, const std::string& settings = "/nonexistent/kwa.ini") {
  const CgiRequest request = table.request();
  std::string body;
  try {
    StoreRequestData(request, KwaSettings(settings), body,
                     [&](const std::string& reference, const std::string& value) { writes.emplace_back(reference, value); });
  } catch (const ERequestData& refused) {
    // Only a refusal is turned into a status; an exception of another type leaves this function
    // and fails the calling test.
    return refused.status();
  }
  // No HTTP status is 0, so it can stand for request data that was stored.
  return 0;
}

TEST(GatewayPieces, LongVariablesAreCut) {
  PiecesRequest table;
  table.variables = {{"REQUEST_METHOD", "GET"}, {"HTTP_COOKIE", std::string(300000, 'c')}, {"SERVER_PORT", "80x"}};
  PiecesWrites writes;
  ASSERT_EQ(pieces_store(table, writes), 0);
  std::map<std::string, std::string> cgi(writes.begin(), writes.end());
  EXPECT_EQ(cgi["%CGI(\"HTTP_COOKIE\")"], std::string(32767, 'c'));
  // A port that is not a number throughout is stored as -1; the leading 80 is not used.
  EXPECT_EQ(cgi["%CGI(\"SERVER_PORT\")"], "-1");
  EXPECT_EQ(cgi["%CGI(\"REQUEST_METHOD\")"], "GET");
}

TEST(GatewayPieces, ErrorPageReplacesWhatAPageSet) {
  PiecesRequest table;
  table.variables = {{"PATH_INFO", "/shop/view.kwa"}, {"SERVER_ADMIN", "a@b"}};
  const CgiRequest request = table.request();
  HttpResponse response;
  // Status, type and headers are all set beforehand, so the checks below show that each is
  // replaced, not merely filled in.
  http_set_status_code(response, 404);
  response.content_type = "text/plain";
  response.custom_headers = {{"X-Page", "1"}, {"Set-Cookie", "s=1"}};
  GatewayRun run(request, response, "/nonexistent/kwa.ini");
  run.page = "page output before the failure";
  SendErrorPage(run, 12, "bad <tag>", true, 500);
  EXPECT_TRUE(response.custom_headers.empty());
  EXPECT_EQ(response.status_code, 500);
  EXPECT_EQ(response.reason, "Internal Server Error");
  EXPECT_EQ(response.content_type, "text/html");
  EXPECT_EQ(run.page.find("page output"), std::string::npos);
  EXPECT_NE(run.page.find("An error occurred while processing the file /shop/view.kwa, line 12\r\n"), std::string::npos);
  EXPECT_NE(run.page.find("<B>Error:</B> bad &lt;tag&gt;\r\n"), std::string::npos);
  EXPECT_NE(run.page.find("Please, contact server administrator a@b\r\n"), std::string::npos);
  EXPECT_TRUE(run.page.starts_with("<html>\r\n<head>\r\n"));
  EXPECT_TRUE(run.page.ends_with("</td></tr></table>\r\n</body>\r\n</html>\r\n"));
  EXPECT_EQ(run.page.find("<table>"), std::string::npos) << "no settings file: the tables are off";

  // Called on the run that already holds an error page; without a server error to show, the page
  // tells of a broken connection.
  SendServerErrorPage(run, std::nullopt);
  EXPECT_NE(run.page.find("Failed to determine Kovra error, connection broken."), std::string::npos);
}

// Mutations of a multipart and an urlencoded body: every one ends in writes or in a
// refusal with a status of the error page table.
TEST(GatewayPieces, MutatedBodiesEndInWritesOrAnErrorPage) {
  // A fixed seed lets a failing body number be met again by running the same build.
  const unsigned seed = 20261216;
  std::cout << "fuzz seed " << seed << "\n";
  std::mt19937 random(seed);
  const std::string multipart =
      "--XyZ\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\nabc\r\n"
      "--XyZ\r\nContent-Disposition: form-data; name=\"f\"; filename=\"x\"\r\n"
      "Content-Transfer-Encoding: base64\r\n\r\nYWJjZA==\r\n--XyZ--\r\n";
  const std::string urlencoded = "a=1&b=%41%zz+&c&=d&%%=x&e=" + std::string(40000, 'e');
  const std::string pieces[] = {"--XyZ", "\r\n", "=", "&", "%", "\"", "--", ";", " name=", "==", "\n"};
  int refused = 0, stored = 0;
  for (int i = 0; i < 10000; ++i) {
    const bool is_multipart = i % 2 == 0;
    std::string body = is_multipart ? multipart : urlencoded;
    const int mutations = 1 + int(random() % 8);
    for (int m = 0; m < mutations; ++m) {
      // The empty case avoids a remainder by zero; erasing and inserting at 0 are still valid on
      // an empty body, so only the overwrite needs its own check.
      const std::size_t at = body.empty() ? 0 : random() % body.size();
      switch (random() % 4) {
        case 0:
          if (!body.empty()) body[at] = char(random() % 256);
          break;
        case 1:
          body.erase(at, random() % 16);
          break;
        case 2:
          body.insert(at, pieces[random() % std::size(pieces)]);
          break;
        default:
          // One time in three the run is 33000 bytes, more than the 32768 a multipart line may
          // have.
          body.insert(at, std::string(random() % 3 == 0 ? 33000 : 5, char(random() % 256)));
          break;
      }
    }
    PiecesRequest table;
    // The length is taken after the mutations, so it agrees with the body and refusals come from
    // the content.
    table.variables = {{"REQUEST_METHOD", "POST"},
                       {"CONTENT_TYPE", is_multipart ? "multipart/form-data; boundary=XyZ"
                                                     : "application/x-www-form-urlencoded"},
                       {"CONTENT_LENGTH", std::to_string(body.size())}};
    table.body = body;
    PiecesWrites writes;
    const int status = pieces_store(table, writes);
    if (status != 0) {
      ++refused;
      EXPECT_TRUE(status == 400 || status == 413) << "body " << i << " status " << status;
      continue;
    }
    ++stored;
    for (const auto& [reference, value] : writes) ASSERT_LE(value.size(), kNodeValueBytes) << reference;
    // back() below needs at least one write.
    ASSERT_FALSE(writes.empty());
    // AUTH_TYPE is the last node written, so finding it at the end shows that the storing ran to
    // completion.
    EXPECT_EQ(writes.back().first, "%CGI(\"AUTH_TYPE\")") << "body " << i;
  }
  // Both outcomes must occur, or the loop would have checked only one of its two branches.
  EXPECT_GT(refused, 0);
  EXPECT_GT(stored, 0);
}

}  // namespace
}  // namespace kovra
