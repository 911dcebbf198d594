// The gateway program nph-kovrawa run whole, with a CGI environment and a body on
// standard input, against the scripted fake server: the settings section it picks, the
// order of its requests, the request data in %KEY and %CGI, and its error pages.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/counting_limit.h"
#include "webgateway/wa_template_capture.h"
#include "tests/support/fake_server.h"
#include "tests/support/limit_calls.h"
#include "tests/support/loopback.h"
#include "tests/webgateway/gateway_fixture.h"

namespace kovra::test {
namespace {

using namespace std::string_literals;

// The GET test expects this text twice: at the start of the request data frame, followed by " S "
// and the sets, and alone as the last frame of the run.
const std::string kProgKill = "k %CGI,%KEY,^mtempKWA($j)";
// Without the C++ escapes this is an M close command with a condition: it closes the capture
// device when the $d test on that same device name is true. The text has to match the sent frame
// byte for byte.
const std::string kProgCloseCapture = "c:$d(^$d(\"|STORE|^mtempKWA(\"_$j_\",\"\"\"\")\")) \"|STORE|^mtempKWA(\"_$j_\",\"\"\"\")\"";

// SetUp writes the template but no settings file. A test writes the settings itself or through
// served(), because the section needs the port of a server that is already listening.
struct GatewayProgramTest : testing::Test {
  GwFolder folder;
  std::string page_path = folder.folder() + "page.kwa";

  // A template without tags comes back unchanged, so the page shows no effect of the request data.
  // Tests that need another template overwrite page_path before they run the program.
  void SetUp() override { GwFolder::write_file(page_path, "<html></html>"); }

  // A GET of /shop/page.kwa.
  GwEnvironment get(const std::string& query = "") const {
    // Callers change or erase entries of the returned map before the run. PATH_INFO decides the
    // settings section and PATH_TRANSLATED names the template file, so a test that moves the page
    // has to set both.
    return {{"REQUEST_METHOD", "GET"},          {"QUERY_STRING", query},
            {"PATH_INFO", "/shop/page.kwa"},    {"SCRIPT_NAME", "/cgi-bin/nph-kovrawa"},
            {"PATH_TRANSLATED", page_path},     {"SERVER_PROTOCOL", "HTTP/1.1"}};
  }
  // The length is passed apart from the body, which goes to gw_run separately. A caller that wants
  // the whole body read must pass its exact size.
  GwEnvironment post(const std::string& type, std::size_t length) const {
    GwEnvironment environment = get();
    environment["REQUEST_METHOD"] = "POST";
    environment["CONTENT_TYPE"] = type;
    environment["CONTENT_LENGTH"] = std::to_string(length);
    return environment;
  }

  // Runs the program against a server that answers everything; the frames it logged.
  std::vector<GwFrame> served(const GwEnvironment& environment, const std::string& body, GwResponse& response,
                              const std::string& more_settings = "") {
    // The server has to exist before the settings are written, because its port goes into the
    // section. The text in more_settings follows that section, so it starts with a section header
    // of its own.
    FakeServer server(gw_answering_script());
    folder.write_settings(gw_section("/shop/", server.port()) + more_settings);
    response = gw_run(folder, environment, body);
    // The frames are read after the server's script has ended; read earlier, the log could still
    // lack the last requests.
    server.wait_ended();
    return gw_frames(server.frames());
  }
};

// The nodes of the request data whose reference begins with `prefix`, as (reference,
// value): those the batched execute requests set and those written one by one.
std::vector<std::pair<std::string, std::string>> prog_writes(const std::vector<GwFrame>& frames,
                                                              const std::string& prefix) {
  // The order of the nodes is kept and repeated references stay separate entries, so a test can
  // compare the result with the exact list of writes it expects.
  std::vector<std::pair<std::string, std::string>> writes;
  for (auto& node : gw_request_nodes(frames))
    if (node.first.starts_with(prefix)) writes.push_back(std::move(node));
  return writes;
}

// Empty parts are kept: an empty text gives one empty part, and a comma at the end adds one. For
// "a,b" the loop takes "a" at 0 and "b" at 2, then stops at 4, past the size of 3.
std::vector<std::string> prog_split(const std::string& text) {
  std::vector<std::string> parts;
  for (std::size_t at = 0, comma; at <= text.size(); at = comma + 1) {
    // When no comma is left, find gives npos, and min turns it into the end of the text. Without
    // that, comma + 1 would wrap round to 0 and the loop would start over without end.
    comma = std::min(text.find(',', at), text.size());
    parts.push_back(text.substr(at, comma - at));
  }
  return parts;
}

// The prefix holds the closing quote and parenthesis, so HTTP_CONTENT_TYPE cannot match a longer
// name. The first write found is returned, and the fallback text keeps a variable that was not
// written apart from one written empty.
std::string prog_cgi(const std::vector<GwFrame>& frames, const std::string& name) {
  for (const auto& [reference, value] : prog_writes(frames, "%CGI(\"" + name + "\")")) return value;
  return "(not written)";
}

TEST_F(GatewayProgramTest, SectionIsTheLongestPrefixOfTheRequestDirectory) {
  // In turn: the longer prefix wins although it stands second in the file; letter case is ignored;
  // of two names equal but for case the first in the file wins; an empty PATH_INFO falls back to
  // the directory of SCRIPT_NAME, /cgi-bin/.
  const struct {
    std::string sections;  // each "name=Database" in file order
    std::string path_info;
    std::string database;  // of the section picked
  } cases[] = {
      {"/shop/=SHOP,/shop/cart/=CART", "/shop/cart/view.kwa", "CART"},
      {"/SHOP/=UPPER", "/shop/cart/view.kwa", "UPPER"},
      {"/shop/cart/=FIRST,/SHOP/CART/=SECOND", "/shop/cart/view.kwa", "FIRST"},
      {"/cgi-bin/=SCRIPT", "", "SCRIPT"},
  };
  for (const auto& c : cases) {
    FakeServer server(gw_answering_script());
    std::string settings;
    for (const std::string& section : prog_split(c.sections)) {
      const std::size_t equals = section.find('=');
      // The sections of a case all get the same port, so the database name in the first frame is
      // what tells which one was picked.
      settings += gw_section(section.substr(0, equals), server.port(), section.substr(equals + 1));
    }
    folder.write_settings(settings);
    GwEnvironment environment = get();
    environment["PATH_INFO"] = c.path_info;
    const GwResponse response = gw_run(folder, environment);
    server.wait_ended();
    const std::vector<GwFrame> frames = gw_frames(server.frames());
    // This has to stop the test, since front() on an empty vector is undefined. The raw response
    // is printed because it may say why no request came.
    ASSERT_FALSE(frames.empty()) << c.sections << "\n" << response.raw;
    EXPECT_EQ(frames.front(), (GwFrame{'x', "zn \"" + c.database + "\"", ""})) << c.sections;
    EXPECT_TRUE(response.exit.success());
  }

  // Nothing needs to listen here. The answer is a 404 and not the 503 of a refused connection, so
  // the section is looked up before the program connects.
  folder.write_settings(gw_section("/shop/", free_port()));
  GwEnvironment environment = get();
  environment["PATH_INFO"] = "/x/page.kwa";
  const GwResponse response = gw_run(folder, environment);
  EXPECT_EQ(response.status_line, "HTTP/1.0 404 Not Found");
  // "/x/page.kwa" gives the directory "/x/", which does not begin with "/shop/". The quotes round
  // it are escaped because the message is put into HTML.
  EXPECT_NE(response.page.find("Failed to determine KWA connection settings from kwa.ini file for &quot;/x/&quot; "
                               "virtual subdirectory."),
            std::string::npos)
      << response.page;
}

TEST_F(GatewayProgramTest, GetSendsItsRequestsInTheFixedOrder) {
  GwResponse response;
  GwEnvironment environment = get("a=1");
  environment["MY_VAR"] = "mine";
  // A key of the [:CGI:] section names one more environment variable to copy. Its value in the
  // settings is left empty; what reaches the server is the "mine" of the environment.
  const std::vector<GwFrame> frames = served(environment, "", response, "[[:CGI:]]\nMY_VAR=\n");

  // The kill and every node in one execute request, in their order: the keys, then the
  // CGI variables (empty ones too), the keys of "[:CGI:]" last.
  std::vector<std::string> expected_nodes = {"%KEY(\"a\",\"1\",1)"};
  for (const char* name : {"REQUEST_METHOD", "SERVER_PROTOCOL", "QUERY_STRING", "PATH_INFO", "PATH_TRANSLATED",
                           "HTTP_CACHE_CONTROL", "HTTP_ACCEPT", "HTTP_FROM", "HTTP_HOST", "HTTP_REFERER",
                           "HTTP_USER_AGENT", "HTTP_CONTENT_ENCODING", "HTTP_CONTENT_TYPE", "HTTP_CONTENT_LENGTH",
                           "HTTP_CONTENT_VERSION", "HTTP_DERIVED_FROM", "HTTP_TITLE", "REMOTE_ADDR", "REMOTE_HOST",
                           "SCRIPT_NAME", "SERVER_PORT", "HTTP_CONNECTION", "HTTP_COOKIE", "HTTP_AUTHORIZATION",
                           "SERVER_SOFTWARE", "HTTP_ACCEPT_CHARSET", "HTTP_ACCEPT_ENCODING", "HTTP_ACCEPT_LANGUAGE",
                           "AUTH_PASSWORD", "AUTH_TYPE", "MY_VAR"})
    expected_nodes.push_back("%CGI(\"" + std::string(name) + "\")");
  // The size is checked with an assert because the lines below index frames[1].
  ASSERT_EQ(frames.size(), 5u);
  EXPECT_EQ(frames[1].letter, 'x');
  EXPECT_TRUE(frames[1].text.starts_with(kProgKill + " S ")) << frames[1].text;
  std::vector<std::string> nodes;
  // The names and their order are compared here, the values left out. Two values, one from the
  // extra variable and one from the fixed list, are checked at the end.
  for (const auto& [reference, value] : gw_sets(frames[1].text)) nodes.push_back(reference);
  EXPECT_EQ(nodes, expected_nodes);
  std::vector<std::string> sent;
  for (const GwFrame& frame : frames) sent.push_back(std::string(1, frame.letter) + " " + frame.text);
  // The long data frame has been checked above, so a label replaces it and the five frames can be
  // compared as one list: database, request data, open capture, close capture, kill.
  sent[1] = "x (the request data)";
  EXPECT_EQ(sent, (std::vector<std::string>{"x zn \"USER\"", "x (the request data)", "x " + std::string(kCaptureOpen),
                                            "x " + kProgCloseCapture, "x " + kProgKill}));
  EXPECT_EQ(prog_cgi(frames, "MY_VAR"), "mine");
  EXPECT_EQ(prog_cgi(frames, "REQUEST_METHOD"), "GET");

  // The page: the template, which has no tags, as it stands.
  EXPECT_EQ(response.status_line, "HTTP/1.0 200 OK");
  EXPECT_EQ(response.page, "<html></html>");
  EXPECT_TRUE(response.exit.success());
}

// No listener on the section's port: the visitor's page names the settings section only;
// the address, the port and the system's reason go to the web server's error log.
TEST_F(GatewayProgramTest, RefusedConnectionShowsTheSectionAndLogsWhereAndWhy) {
  const uint16_t port = free_port();
  // The CGI table is turned on, so the checks below that the page names neither the host nor the
  // system's reason also cover a page with that table.
  folder.write_settings(gw_section("/shop/", port) + "[::]\nShowCGI=1\n");
  const GwResponse refused = gw_run(folder, get());
  EXPECT_EQ(refused.status, 503);
  EXPECT_NE(refused.page.find("Failed to connect to Kovra server using /shop/ connection settings as described in "
                              "kwa.ini."),
            std::string::npos)
      << refused.page;
  EXPECT_EQ(refused.page.find("127.0.0.1"), std::string::npos) << "the page names the section, not the host";
  EXPECT_EQ(refused.page.find("Connection refused"), std::string::npos) << refused.page;
  // The log entry is checked in two pieces: the program name and section here, then the address,
  // port and reason up to the line end.
  EXPECT_NE(refused.err.find("nph-kovrawa: Failed to connect to Kovra server using /shop/ connection settings: "),
            std::string::npos)
      << refused.err;
  EXPECT_NE(refused.err.find("Connecting to 127.0.0.1 port " + std::to_string(port) + " failed: Connection refused.\n"),
            std::string::npos)
      << refused.err;
  // An error page counts as a finished request: the exit status is success, and the failure shows
  // in the HTTP status and the log.
  EXPECT_TRUE(refused.exit.success());
}

TEST_F(GatewayProgramTest, RequestDataReachesKeyNodes) {
  using Writes = std::vector<std::pair<std::string, std::string>>;
  // The sizes lie round the piece length of 32767 bytes. 40000 splits into 32767 and 7233, 32767
  // stays whole, and 65534 is exactly two pieces with no empty third one.
  const std::string f40000(40000, 'f'), f32767(32767, 'g'), f65534(65534, 'h');
  const auto multipart = [](const std::string& parts) { return parts + "--B--\r\n"; };
  // Extra headers must each end in "\r\n", because the empty line that ends the part's headers is
  // added right after them.
  const auto part = [](const std::string& name, const std::string& data, const std::string& headers = "") {
    return "--B\r\nContent-Disposition: form-data; name=\"" + name + "\"\r\n" + headers + "\r\n" + data + "\r\n";
  };
  const std::string form = "multipart/form-data; boundary=B";
  // A form value that fits in one piece has the bare number 1 as its last subscript; a split
  // value, an octet-stream body and a multipart part have a quoted piece number. Names differing
  // in case share one count: the empty part "p" writes nothing but makes "P" number 2.
  const struct {
    std::string label;
    std::string method;
    std::string query;
    // The type decides how the body is read. Urlencoded text is decoded, text/plain is split into
    // lines and at the first "=", so "m=x=y" gives "x=y", and an octet-stream is stored whole
    // under the name " ", zero bytes included.
    std::string type;  // with a body: POST
    std::string body;
    Writes keys;
    int status;
    std::string page_text;
  } cases[] = {
      {"repeated names", "GET", "a=1&b=2&a=3", "", "",
       {{"%KEY(\"a\",\"1\",1)", "1"}, {"%KEY(\"b\",\"1\",1)", "2"}, {"%KEY(\"a\",\"2\",1)", "3"}}, 200, ""},
      {"GET decodes", "GET", "x=a+b%21", "", "", {{"%KEY(\"x\",\"1\",1)", "a b!"}}, 200, ""},
      {"HEAD does not", "HEAD", "x=a+b%21", "", "", {{"%KEY(\"x\",\"1\",1)", "a+b%21"}}, 200, ""},
      {"bad escape stays", "GET", "x=%zz", "", "", {{"%KEY(\"x\",\"1\",1)", "%zz"}}, 200, ""},
      {"quote in a name", "GET", "a%22b=1", "", "", {{"%KEY(\"a\"\"b\",\"1\",1)", "1"}}, 200, ""},
      {"urlencoded ignores the query", "POST", "q=2", "application/x-www-form-urlencoded", "p=1%21",
       {{"%KEY(\"p\",\"1\",1)", "1!"}}, 200, ""},
      {"text/plain", "POST", "", "text/plain", "n=1\r\nm=x=y",
       {{"%KEY(\"n\",\"1\",1)", "1"}, {"%KEY(\"m\",\"1\",1)", "x=y"}}, 200, ""},
      {"40000 bytes", "POST", "", "text/plain", "f=" + f40000,
       {{"%KEY(\"f\",\"1\",\"1\")", f40000.substr(0, 32767)}, {"%KEY(\"f\",\"1\",\"2\")", f40000.substr(32767)}}, 200, ""},
      {"32767 bytes", "POST", "", "text/plain", "f=" + f32767, {{"%KEY(\"f\",\"1\",1)", f32767}}, 200, ""},
      {"65534 bytes", "POST", "", "text/plain", "f=" + f65534,
       {{"%KEY(\"f\",\"1\",\"1\")", f65534.substr(0, 32767)}, {"%KEY(\"f\",\"1\",\"2\")", f65534.substr(32767)}}, 200, ""},
      {"octet-stream", "POST", "", "application/octet-stream", "a\0b"s, {{"%KEY(\" \",\"1\",\"1\")", "a\0b"s}}, 200, ""},
      {"part", "POST", "", form, multipart(part("p", "abc")), {{"%KEY(\"p\",\"1\",\"1\")", "abc"}}, 200, ""},
      {"base64 parts", "POST", "", form,
       multipart(part("p", "YWJj", "Content-Transfer-Encoding: base64\r\n") +
                 part("q", "YQ==", "Content-Transfer-Encoding: base64\r\n")),
       {{"%KEY(\"p\",\"1\",\"1\")", "abc"}, {"%KEY(\"q\",\"1\",\"1\")", "a"}}, 200, ""},
      {"empty part counts", "POST", "", form, multipart(part("p", "") + part("P", "z")),
       {{"%KEY(\"P\",\"2\",\"1\")", "z"}}, 200, ""},
      {"preamble", "POST", "", form, "hello\r\n" + multipart(part("p", "abc")), {}, 400,
       "Failed to parse multipart/form-data encoded content, malformed content boundary."},
      {"bad base64", "POST", "", form, multipart(part("p", "YWJj=", "Content-Transfer-Encoding: base64\r\n")), {}, 400,
       "Failed to parse multipart/form-data encoded content, invalid base64 data."},
  };
  for (const auto& c : cases) {
    // A row without a type goes out as a request without a content length. The method and query
    // are set again below because get() gives GET and post() starts from an empty query.
    GwEnvironment environment = c.type.empty() ? get(c.query) : post(c.type, c.body.size());
    environment["REQUEST_METHOD"] = c.method;
    environment["QUERY_STRING"] = c.query;
    GwResponse response;
    const std::vector<GwFrame> frames = served(environment, c.body, response);
    // The comparison is exact, so it also proves that nothing else was written: the urlencoded row
    // would fail if "q" from the query appeared too.
    EXPECT_EQ(prog_writes(frames, "%KEY("), c.keys) << c.label;
    EXPECT_EQ(response.status, c.status) << c.label << "\n" << response.page;
    // An empty page_text is found in any page, so for the rows with status 200 this check always
    // passes.
    EXPECT_NE(response.page.find(c.page_text), std::string::npos) << c.label << "\n" << response.page;
    // A body that cannot be parsed leaves the CGI variables unwritten too, so the 400 rows expect
    // the fallback text of prog_cgi.
    EXPECT_EQ(prog_cgi(frames, "QUERY_STRING"), c.status == 200 ? c.query : "(not written)") << c.label;
    EXPECT_TRUE(response.exit.success()) << c.label;
  }
}

TEST_F(GatewayProgramTest, BodyLimitAndCgiValues) {
  // 8388608 is 8 * 1024 * 1024, the largest body accepted; the next run sends one byte more.
  const std::string limit(8388608, 'b');
  GwResponse response;
  std::vector<GwFrame> frames = served(post("application/octet-stream", limit.size()), limit, response);
  const auto stored = prog_writes(frames, "%KEY(");
  // 256 pieces of 32767 bytes make 8388352, and the remaining 256 bytes fill the last piece, which
  // gives 257 nodes.
  ASSERT_EQ(stored.size(), 257u);
  std::size_t bytes = 0;
  for (const auto& [reference, value] : stored) bytes += value.size();
  EXPECT_EQ(bytes, limit.size());
  EXPECT_EQ(response.status, 200);

  // One byte over the limit refuses the body as a whole: no piece of it is stored, not even the
  // part within the limit.
  frames = served(post("application/octet-stream", limit.size() + 1), limit + "b", response);
  EXPECT_EQ(prog_writes(frames, "%KEY(").size(), 0u);
  EXPECT_EQ(response.status_line, "HTTP/1.0 413 Request Entity Too Large");
  EXPECT_NE(response.page.find("Failed to accept more than 8Mb of incoming data. Input limit was expected."),
            std::string::npos);

  GwEnvironment no_length = post("text/plain", 0);
  no_length.erase("CONTENT_LENGTH");
  no_length["SERVER_SOFTWARE"] = "X";
  frames = served(no_length, "a=1", response);
  // The missing length is passed on as -1, which keeps it apart from a real length of 0.
  EXPECT_EQ(prog_cgi(frames, "HTTP_CONTENT_LENGTH"), "-1");
  EXPECT_EQ(prog_writes(frames, "%KEY(").size(), 0u) << "a POST without a length has an empty body";
  // The web server's own text comes first and the gateway's name and version are added after a
  // space.
  EXPECT_EQ(prog_cgi(frames, "SERVER_SOFTWARE"), "X Kovra Web Access/1.32");
  EXPECT_EQ(prog_cgi(frames, "HTTP_CONTENT_TYPE"), "text/plain") << "read through CONTENT_TYPE";

  GwEnvironment with_variable = get();
  with_variable["MY_VAR"] = "copied";
  // The blanks round the key are trimmed; otherwise the program would look for a variable named "
  // MY_VAR " and find nothing.
  frames = served(with_variable, "", response, "[[:CGI:]]\n MY_VAR =\n");
  EXPECT_EQ(prog_cgi(frames, "MY_VAR"), "copied");
}

TEST_F(GatewayProgramTest, ErrorPageTablesOnlyWhenTurnedOn) {
  GwEnvironment environment = get();
  // Both values contain "secret", so the single search further down covers the password and the
  // authorization header together.
  environment["AUTH_PASSWORD"] = "secret1";
  environment["HTTP_AUTHORIZATION"] = "Basic secret2";
  environment["HTTP_USER_AGENT"] = "agent<1>";
  // A template whose tag never ends gives the error page.
  GwFolder::write_file(page_path, "<html><?m 1");
  GwResponse response;
  // These settings have no [::] section, so this run shows the default: the error text without
  // either table.
  served(environment, "", response);
  EXPECT_EQ(response.status, 500);
  EXPECT_NE(response.page.find("Unexpected end of WKA tag m."), std::string::npos) << response.page;
  EXPECT_EQ(response.page.find("CGI environment:"), std::string::npos);
  EXPECT_EQ(response.page.find("Kovra process state:"), std::string::npos);

  served(environment, "", response, "[::]\nShowCGI=1\nShowProcess=1\n");
  EXPECT_NE(response.page.find("CGI environment:"), std::string::npos) << response.page;
  EXPECT_NE(response.page.find("Kovra process state:"), std::string::npos) << response.page;
  EXPECT_NE(response.page.find("<tr><td>HTTP_USER_AGENT</td><td>agent&lt;1&gt;</td></tr>"), std::string::npos);
  // The rows of the two secret variables stay in the table with an empty value, so the visitor
  // sees the names but not the contents.
  EXPECT_NE(response.page.find("<tr><td>AUTH_PASSWORD</td><td></td></tr>"), std::string::npos);
  EXPECT_NE(response.page.find("<tr><td>HTTP_AUTHORIZATION</td><td></td></tr>"), std::string::npos);
  // The value of $ZERROR comes from the server's answer, so the check stops at the start of its
  // cell.
  EXPECT_NE(response.page.find("<tr><td>$ZERROR</td><td>"), std::string::npos);
  EXPECT_EQ(response.page.find("secret"), std::string::npos);

  // A 0 and an empty value both count as turned off, so the page has no table at all.
  served(environment, "", response, "[::]\nShowCGI=0\nShowProcess=\n");
  EXPECT_EQ(response.page.find("<table>"), std::string::npos);
}

TEST_F(GatewayProgramTest, ServerThatClosesOnTheKillGivesTheBrokenConnectionPage) {
  // The script greets, takes the database switch and answers it, then takes the request data
  // frame, which starts with the kill, and closes without a reply.
  FakeServer server({fake_send(server_message("<OK>:g1")), fake_frame(), fake_send(kServerOk), fake_frame(),
                     fake_close()});
  folder.write_settings(gw_section("/shop/", server.port()) + "[::]\nShowCGI=1\nShowProcess=1\n");
  const GwResponse response = gw_run(folder, get());
  EXPECT_EQ(response.status, 500);
  EXPECT_NE(response.page.find("Failed to determine Kovra error, connection broken."), std::string::npos)
      << response.page;
  // The process table is missing although it is turned on, since the connection is gone. The CGI
  // table comes from the program's own environment and is still shown.
  EXPECT_EQ(response.page.find("Kovra process state:"), std::string::npos);
  EXPECT_NE(response.page.find("CGI environment:"), std::string::npos);
  EXPECT_TRUE(response.exit.success());
}

// A template that cannot be read is named to the visitor by its URL path only; where it
// lies on the server goes to the web server's error log (standard error).
TEST_F(GatewayProgramTest, UnreadTemplateShowsItsUrlPathAndLogsItsFile) {
  const std::string folder_path = folder.folder() + "pages.kwa";
  std::filesystem::create_directories(folder_path);  // opens, but is no file to read
  // The missing file adds the system's reason to the log line. For the folder the line ends right
  // after the URL path, because opening it succeeded and there is no reason to give.
  const struct {
    std::string file;
    const char* url_path;
    const char* status_line;
    const char* reason;  // in the log line
  } cases[] = {
      {folder.folder() + "missing.kwa", "/shop/missing.kwa", "HTTP/1.0 404 Not Found",
       ": No such file or directory\n"},
      {folder_path, "/shop/pages.kwa", "HTTP/1.0 404 Not Found", "\n"},  // no file: not found
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url_path);
    GwEnvironment environment = get();
    environment["PATH_TRANSLATED"] = c.file;
    environment["PATH_INFO"] = c.url_path;
    GwResponse response;
    // The server answers normally here, so the 404 comes from the template and not from the
    // connection.
    served(environment, "", response);
    EXPECT_EQ(response.status_line, c.status_line);
    EXPECT_NE(response.page.find("Failed to read kwa file "s + c.url_path), std::string::npos) << response.page;
    // The scratch folder's path stands for the place on the server; finding it in the page would
    // mean that the file name from PATH_TRANSLATED got through to the visitor.
    EXPECT_EQ(response.page.find(folder.folder()), std::string::npos) << "the server's folder shown:\n"
                                                                       << response.page;
    EXPECT_NE(response.err.find("nph-kovrawa: Failed to read kwa file " + c.file + " for " + c.url_path + c.reason),
              std::string::npos)
        << response.err;
    EXPECT_TRUE(response.exit.success());
  }
}

// The visitor learns that the settings could not be read, never where they lie on the
// server: the file and the system's reason go to the web server's error log.
TEST_F(GatewayProgramTest, MissingSettingsFileIsNamedOnThePageAndLoggedWithItsPath) {
  // No settings were written in this test, so the file is missing from the folder and the program
  // stops before it can know a server or a section.
  const GwResponse response = gw_run(folder, get());
  EXPECT_EQ(response.status_line, "HTTP/1.0 500 Internal Server Error");
  EXPECT_NE(response.page.find("Failed to open settings file kwa.ini."), std::string::npos) << response.page;
  EXPECT_EQ(response.page.find(folder.folder()), std::string::npos) << "the server's folder shown:\n"
                                                                     << response.page;
  EXPECT_NE(response.err.find("nph-kovrawa: Failed to open settings file " + folder.settings_path() +
                              ": No such file or directory\n"),
            std::string::npos)
      << response.err;
  EXPECT_EQ(response.page.find("<table>"), std::string::npos);
  LimitState state;
  // No limit state is found under the folder's key after the run, so a request that fails on its
  // settings leaves none behind.
  EXPECT_FALSE(limit_state(folder.limit_key(), state));
  EXPECT_TRUE(response.exit.success());
}

}  // namespace
}  // namespace kovra::test
