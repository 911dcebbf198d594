// The page templates against a scripted connection: the stand-in answers Read from a
// script of answers per expression and logs every request, so each case shows both the
// page and the exact requests that made it.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <deque>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/file_io.h"
#include "tests/support/fake_server.h"
#include "tests/support/text.h"
#include "webgateway/wa_template_engine.h"
#include "webgateway/wa_template_capture.h"
#include "webgateway/wa_template_head.h"
#include "webgateway/wa_kvrconnect.h"
#include "tests/support/scratch_folder.h"

namespace kovra {
namespace {

using test::cat;

// Reads answer from their expression's queue; the last answer of a queue repeats, an
// expression without answers reads as the empty text. Requests in `refused` raise as the
// connection does for a server refusal.
class TmplScriptedServer : public TTemplateConnection {
 public:
  // The request is logged, and refused if it is listed, before the queue is touched, so a refused
  // read uses up no answer.
  std::string Read(std::string_view expression) override {
    Log("R " + std::string(expression));
    std::deque<std::string>& queue = answers[std::string(expression)];
    if (queue.empty()) return "";
    const std::string answer = queue.front();
    // With the queue {"1", "0"} the reads give 1, 0, 0 and so on. A loop condition therefore needs
    // a last answer that ends the loop.
    if (queue.size() > 1) queue.pop_front();
    return answer;
  }
  void Execute(std::string_view commands) override { Log("X " + std::string(commands)); }
  void Kill(std::string_view reference) override { Log("K " + std::string(reference)); }

  // Answers in order for one expression.
  void Answer(const std::string& expression, std::deque<std::string> values) {
    answers[expression] = std::move(values);
  }
  // The reads that return `pieces` as the captured nodes 1, 2, ... of one capture.
  void Capture(const std::vector<std::string>& pieces) {
    // Follows the walk the engine makes: $o from the empty subscript gives 1, $g of 1 gives the
    // first piece, $o from 1 gives 2, and so on. The loop takes one step more than there are
    // pieces, to queue the empty answer that ends the walk. Answers are appended, so a second
    // Capture queues behind the first and serves the next capture tag.
    std::string n = "\"\"";
    for (size_t i = 0; i <= pieces.size(); ++i) {
      const std::string next = i < pieces.size() ? std::to_string(i + 1) : "";
      answers["$o(^mtempKWA($j," + n + "))"].push_back(next);
      if (i < pieces.size()) answers["$g(^mtempKWA($j," + next + "))"].push_back(pieces[i]);
      n = next;
    }
  }
  // The requests after the opening of the capture device.
  std::vector<std::string> Requests() const {
    // The check for an empty log keeps begin() + 1 from passing the end.
    return log.empty() ? log : std::vector<std::string>(log.begin() + 1, log.end());
  }

  std::map<std::string, std::deque<std::string>> answers;
  // Holds whole log lines with their letter, such as "R 1/0", not bare expressions.
  std::set<std::string> refused;
  std::vector<std::string> log;

 private:
  // Logs before it throws, so a refused request still shows up as the last one made.
  void Log(const std::string& request) {
    log.push_back(request);
    if (refused.count(request) != 0) throw std::runtime_error("refused: " + request);
  }
};

// The request every render is expected to start with, before any from the template's tags.
const std::string kTmplOpen = "X " + std::string(kCaptureOpen);

class TmplEngineTest : public testing::Test {
 protected:
  // Names may hold folders, such as site/p.kwa, so the parents are made first. Binary mode keeps
  // CR, LF and zero bytes as the case gives them.
  void Put(const std::string& name, const std::string& bytes) {
    std::filesystem::create_directories(std::filesystem::path(folder_ + name).parent_path());
    std::ofstream(folder_ + name, std::ios::binary) << bytes;
  }
  // Runs `name` (written with `bytes` first when given).
  TemplateOutcome Render(const std::string& bytes, const std::string& name = "page.kwa") {
    Put(name, bytes);
    // Stands for the text a caller may pass in. A page that still holds it would show that the
    // engine appended to the buffer instead of starting anew.
    page_ = "request body";
    // The response is not reset here, so a test that renders twice and looks at the headers has to
    // assign a new one in between.
    return RenderPageTemplate(server_, folder_ + name, response_, page_);
  }

  test::ScratchFolder scratch_;
  // Built from scratch_, so it must stay declared after it: members are initialized in declaration
  // order.
  const std::string folder_ = scratch_.path() + "/";
  TmplScriptedServer server_;
  HttpResponse response_;
  std::string page_;
};

// The first list has fifteen spellings of fourteen words, as m appears in both cases. The second
// shows that the whole word must match: ifx and while_ only begin with a keyword.
TEST(TmplKeywords, FourteenWithoutRegardToCase) {
  for (const char* word : {"m", "M", "eval", "EXEC", "x", "If", "else", "elif", "endif", "insert", "head", "bin",
                           "While", "endwhile", "INCLUDE"}) {
    EXPECT_TRUE(IsTemplateKeyword(word)) << word;
  }
  for (const char* word : {"mumps", "xml", "", "ifx", "end", "php", "while_"}) {
    EXPECT_FALSE(IsTemplateKeyword(word)) << word;
  }
  // The folder keeps its closing slash and is empty for a bare name, so a relative name can simply
  // be appended to it.
  EXPECT_EQ(TemplateFolder("/site/pages/a.kwa"), "/site/pages/");
  EXPECT_EQ(TemplateFolder("a.kwa"), "");
}

// The expected requests leave out the opening of the capture device, which is checked apart from
// them.
struct TmplCopyCase {
  std::string name;
  std::string template_text;
  std::map<std::string, std::deque<std::string>> answers;
  std::string page;
  std::vector<std::string> requests;
};

// A condition is asked as ''(expression), where the double negation makes the server answer 0 or
// 1, and only the exact text 1 counts as true: 01 takes the else branch. Once a branch of a chain
// is taken, later conditions are not asked, so the chain 0, 1, 1 makes two reads. The commands of
// endwhile run after a skipped body too, hence four of them for three copies of x. Inside a
// skipped loop body an inner loop is not tested but its endwhile commands still run; inside a
// false if branch nothing runs.
TEST_F(TmplEngineTest, CopiesTextAndReplacesTags) {
  // The zero byte case passes its length of 9, since a string built from the bare literal would
  // stop at the zero and never hold the tag behind it. The tags in the false branch name files
  // that do not exist, so opening them would turn the page into an error.
  const std::vector<TmplCopyCase> cases = {
      {"m tag", "a<?m 1+2?>b", {{"1+2", {"3"}}}, "a3b", {"R 1+2"}},
      {"keyword case", "<?M 1+2?>", {{"1+2", {"3"}}}, "3", {"R 1+2"}},
      {"eval", "<?eval $h?>", {{"$h", {"1,2"}}}, "1,2", {"R $h"}},
      {"not keywords", "<?mumps?> <?xml version=\"1.0\"?>", {}, "<?mumps?> <?xml version=\"1.0\"?>", {}},
      {"blanks inside the tag's marks", "< ? m 1 ? >", {{"1", {"1"}}}, "1", {"R 1"}},
      {"line feed before the closing mark", "x\n<?m 1?\n>", {{"1", {"1"}}}, "x\n1", {"R 1"}},
      {"question mark in a literal", "<?m \"a?b\" ?>.", {{"\"a?b\"", {"a?b"}}}, "a?b.", {"R \"a?b\""}},
      {"value not escaped", "<?m x?>", {{"x", {"<b>&"}}}, "<b>&", {"R x"}},
      {"text and blanks around tags", " a \r\n <?m 1?>\t\n b \n", {{"1", {"1"}}}, " a \r\n 1\t\n b \n", {"R 1"}},
      {"lone marks", "a < b ? c > d <", {}, "a <b ? c > d <", {}},
      {"zero byte ends the template", std::string("a\0<?m 1?>", 9), {}, "a", {}},
      {"chain if 0 elif 1 elif 1 else",
       "<?if 0?>A<?elif 1?>B<?elif 1?>C<?else?>D<?endif?>",
       {{"''(0)", {"0"}}, {"''(1)", {"1"}}},
       "B",
       {"R ''(0)", "R ''(1)"}},
      {"chain if 1 elif 1 elif 1", "<?if 1?>A<?elif 1?>B<?elif 1?>C<?endif?>", {{"''(1)", {"1"}}}, "A", {"R ''(1)"}},
      {"condition holds only for 1", "<?if c?>A<?else?>B<?endif?>", {{"''(c)", {"01"}}}, "B", {"R ''(c)"}},
      {"false branch does nothing",
       "<?if 0?><?m 1?><?exec w 1?><?insert no.html?><?include no.kwa?><?xml?>z<?endif?>.",
       {{"''(0)", {"0"}}},
       ".",
       {"R ''(0)"}},
      {"while loop",
       "<?while i<3?>x<?endwhile s i=i+1?>",
       {{"''(i<3)", {"1", "1", "1", "0"}}},
       "xxx",
       {"R ''(i<3)", "X s i=i+1", "R ''(i<3)", "X s i=i+1", "R ''(i<3)", "X s i=i+1", "R ''(i<3)", "X s i=i+1"}},
      {"if inside a loop",
       "<?while i?><?if c?>y<?else?>n<?endif?><?endwhile?>",
       {{"''(i)", {"1", "1", "0"}}, {"''(c)", {"1", "0"}}},
       "yn",
       {"R ''(i)", "R ''(c)", "R ''(i)", "R ''(c)", "R ''(i)"}},
      {"loop inside a skipped body",
       "<?while 0?>a<?if 1?>b<?endif?><?while 1?>c<?endwhile s j=1?><?endwhile s i=1?>.",
       {{"''(0)", {"0"}}},
       ".",
       {"R ''(0)", "X s j=1", "X s i=1"}},
      {"loop inside a false branch",
       "<?if 0?><?while 1?>a<?endwhile s i=1?><?endif?>",
       {{"''(0)", {"0"}}},
       "",
       {"R ''(0)"}},
  };
  for (const TmplCopyCase& c : cases) {
    SCOPED_TRACE(c.name);
    // A new server clears the log and the used-up answers, so the cases do not depend on their
    // order.
    server_ = TmplScriptedServer();
    server_.answers = c.answers;
    const TemplateOutcome outcome = Render(c.template_text);
    EXPECT_EQ(outcome.kind, TemplateOutcome::Kind::page) << outcome.text;
    EXPECT_EQ(page_, c.page);
    // Fatal, because front() on an empty log is undefined. The opening is expected even of
    // templates that contain no tag.
    ASSERT_FALSE(server_.log.empty());
    EXPECT_EQ(server_.log.front(), kTmplOpen);
    EXPECT_EQ(server_.Requests(), c.requests);
  }
}

// One capture is one execute, then a walk over the stored nodes, then a kill of the job's subtree.
// The kill comes last, as the nodes must be read first, and it keeps them from turning up in the
// next capture.
TEST_F(TmplEngineTest, CaptureRequestsAndBytes) {
  server_.Capture({"x\r\n"});
  ASSERT_EQ(Render("[<?exec W \"x\",! ?>]").kind, TemplateOutcome::Kind::page);
  EXPECT_EQ(page_, "[x\r\n]");
  // A server expression rather than a finished name: the server joins in its own job number, so
  // for job 123 it yields |STORE|^mtempKWA(123,"").
  const std::string device = "\"|STORE|^mtempKWA(\"_$j_\",\"\"\"\")\"";
  // The tag's code travels as a string argument of x, so its quotes are doubled: W "x",! becomes
  // "W ""x"",!". The blank before the closing mark is not sent. Afterwards u $p makes the
  // principal device current again.
  EXPECT_EQ(server_.log, (std::vector<std::string>{
                             kTmplOpen,
                             cat({"X o:'$d(^$d(", device, ")) ", device, " u ", device,
                                  ":(\"wt\":/EOL=0) x \"W \"\"x\"\",!\" u $p"}),
                             "R $o(^mtempKWA($j,\"\"))",
                             "R $g(^mtempKWA($j,1))",
                             "R $o(^mtempKWA($j,1))",
                             "K ^mtempKWA($j)",
                         }));
  // The opening is also the first part of every capture command, where its postcondition skips it
  // if the device is already there.
  EXPECT_EQ(server_.log[0], cat({"X o:'$d(^$d(", device, ")) ", device}));

  // Nodes are joined in subscript order without separators; "x" is "exec"; "bin" is
  // the binary mode.
  server_ = TmplScriptedServer();
  // Both captures read the same expressions. The queue for node 1 holds "ab" and then the binary
  // bytes, and the one for the node after 1 holds 2 and then the empty end.
  server_.Capture({"ab", "c"});
  server_.Capture({"\x01\n"});
  ASSERT_EQ(Render("<?x w 1?>-<?BIN w *1?>").kind, TemplateOutcome::Kind::page);
  EXPECT_EQ(page_, "abc-\x01\n");
  const std::vector<std::string> requests = server_.Requests();
  // Two nodes take seven requests: the execute, three $o, two $g and the kill. One node takes
  // five. The second capture therefore starts at index 7 and ends at index 11.
  ASSERT_EQ(requests.size(), 12u);
  EXPECT_EQ(requests[0], cat({"X o:'$d(^$d(", device, ")) ", device, " u ", device, ":(\"wt\":/EOL=0) x \"w 1\" u $p"}));
  EXPECT_EQ(requests[3], "R $o(^mtempKWA($j,1))");
  EXPECT_EQ(requests[5], "R $o(^mtempKWA($j,2))");
  EXPECT_EQ(requests[7], cat({"X o:'$d(^$d(", device, ")) ", device, " u ", device, ":(\"wb\") x \"w *1\" u $p"}));
  EXPECT_EQ(requests[11], "K ^mtempKWA($j)");
}

// The response as SendResponse writes it, up to the empty line.
std::string tmpl_response_head(HttpResponse& response, const std::string& folder) {
  int error = 0;
  const std::string path = folder + "response";
  {
    // The inner block closes the file before it is read back.
    const ScopedFile file(platform_file_replace(path, error));
    SendResponse(response, "", file.fd());
  }
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST_F(TmplEngineTest, HeadSetsStatusTypeAndHeaders) {
  server_.Capture({"StatusCode=404\r\nReasonString=Gone\r\n"});
  ASSERT_EQ(Render("<?head w \"StatusCode=404\",!,\"ReasonString=Gone\",!?>x").kind, TemplateOutcome::Kind::page);
  EXPECT_EQ(page_, "x") << "the captured lines never reach the page";
  // The twenty characters reach one past the status line: the C shows that the next header follows
  // it directly.
  EXPECT_EQ(tmpl_response_head(response_, folder_).substr(0, 20), "HTTP/1.0 404 Gone\r\nC");

  response_ = HttpResponse();
  server_ = TmplScriptedServer();
  // Same fields in the other order: the status code sets its standard reason, which replaces the
  // one given before it. A reason of one's own has to follow the code.
  server_.Capture({"ReasonString=Gone\nStatusCode=404"});
  ASSERT_EQ(Render("<?head w 1?>").kind, TemplateOutcome::Kind::page);
  EXPECT_EQ(tmpl_response_head(response_, folder_).substr(0, 24), "HTTP/1.0 404 Not Found\r\n");

  response_ = HttpResponse();
  server_ = TmplScriptedServer();
  // A lone CR, CR LF and a lone LF each end a line here. Content-Type sets the response's own type
  // instead of adding a header.
  server_.Capture({"Content-Type=text/plain\rX-A=1\r\nX-B=2"});
  // An empty value takes the header away, found without regard to case, so this second tag removes
  // what the first one set.
  server_.Capture({"x-a=\r\n"});
  ASSERT_EQ(Render("<?head w 1?><?head w 2?>").kind, TemplateOutcome::Kind::page);
  const std::string head = tmpl_response_head(response_, folder_);
  EXPECT_NE(head.find("\r\nContent-type: text/plain\r\n"), std::string::npos) << head;
  EXPECT_EQ(head.find("X-A"), std::string::npos) << head;
  EXPECT_NE(head.find("\r\nX-B: 2\r\n"), std::string::npos) << head;
}

struct TmplHeadCase {
  std::string lines;
  int status;
  std::string reason;
  std::vector<std::pair<std::string, std::string>> headers;
};

// The number is read up to the first character that is no digit, so 500x gives 500 and abc gives 0
// with an empty reason. A line splits at its first equals sign: A=1=2 sets A to 1=2. Setting a
// header again keeps its place but takes the new spelling and value, while one that was removed
// and set again goes to the end, as A=4 does behind B.
TEST(TmplHeadFields, LinesSetFields) {
  const std::vector<TmplHeadCase> cases = {
      {"statuscode=500x", 500, "Internal Server Error", {}},
      {"StatusCode=abc", 0, "", {}},
      {"StatusCode=200\nReasonString=Fine", 200, "Fine", {}},
      {"no equals sign\n=empty name\r\n\r\nA=1=2", 200, "OK", {{"A", "1=2"}}},
      {"A=1\nB=2\na=3", 200, "OK", {{"a", "3"}, {"B", "2"}}},
      {"A=1\nB=2\nA=\nA=4", 200, "OK", {{"B", "2"}, {"A", "4"}}},
      {"Z=", 200, "OK", {}},
  };
  for (const TmplHeadCase& c : cases) {
    SCOPED_TRACE(c.lines);
    // A new response starts as 200 OK, which is what the cases without a status code expect.
    HttpResponse response;
    ApplyHeadFields(response, c.lines);
    EXPECT_EQ(response.status_code, c.status);
    EXPECT_EQ(response.reason, c.reason);
    EXPECT_EQ(response.custom_headers, c.headers);
  }
}

TEST_F(TmplEngineTest, InsertAndIncludeFromTheTemplatesFolder) {
  // Paths in included text count from the template's own folder, and may leave it.
  Put("site/part.html", "<?m no?>\n");
  Put("site/inc.kwa", " <?m 2?>in");
  Put("common/head.kwa", "H<?insert ../part.html?>");
  // The same name as site/part.html with other text, so the page shows which folder a path was
  // counted from.
  Put("part.html", "P");
  server_.Answer("2", {"2"});
  const TemplateOutcome outcome =
      Render("a<?insert part.html?>b <?include inc.kwa?> c\n<?include ../common/head.kwa?>.", "site/p.kwa");
  ASSERT_EQ(outcome.kind, TemplateOutcome::Kind::page) << outcome.text;
  EXPECT_EQ(page_, "a<?m no?>\nb  2in c\nHP.") << "inserted text is not run; included text is";
  // The tag in the inserted file would have logged a read of its own, so a single request proves
  // that it was only copied.
  EXPECT_EQ(server_.Requests(), (std::vector<std::string>{"R 2"}));
}

TEST_F(TmplEngineTest, IncludeLimit) {
  Put("one.kwa", "y");
  std::string hundred;
  // The line feed after each tag puts include number n on line n.
  for (int i = 0; i < kTemplateIncludeLimit; ++i) hundred += "<?include one.kwa?>\n";
  ASSERT_EQ(Render(hundred).kind, TemplateOutcome::Kind::page);
  // The limit itself is still allowed: one hundred includes pass and the next one fails.
  EXPECT_EQ(test::count_of(page_, "y\n"), 100);

  TemplateOutcome outcome = Render(hundred + "<?include one.kwa?>");
  EXPECT_EQ(outcome.kind, TemplateOutcome::Kind::error_page);
  EXPECT_EQ(outcome.text, "Failed to include file " + folder_ + "one.kwa, include limit of 100 reached.");
  // One hundred line feeds come before the failing tag, and one.kwa has none, so the line is 101.
  EXPECT_EQ(outcome.line, 101);
  EXPECT_EQ(outcome.status, 500);

  // A file that includes itself ends at the limit instead of growing without end.
  outcome = Render("x<?include self.kwa?>", "self.kwa");
  EXPECT_EQ(outcome.kind, TemplateOutcome::Kind::error_page);
  EXPECT_EQ(outcome.text, "Failed to include file " + folder_ + "self.kwa, include limit of 100 reached.");
  EXPECT_EQ(outcome.line, 1);
}

// The line is where reading stood when the error was found. An unclosed if or while is noticed at
// the end of the text, and a tag that spans lines counts from its closing mark.
struct TmplErrorCase {
  std::string name;
  std::string template_text;
  std::string text;  // with {} for the folder
  int line;
};

TEST_F(TmplEngineTest, ErrorsWithTheirLines) {
  const std::vector<TmplErrorCase> cases = {
      {"open if", "a\n<?if 1?>\nb", "Unexpected end of conditional tag \"if\" or \"elif\".", 3},
      {"open if in a loop", "<?while 1?><?if 1?>\n\n", "Unexpected end of conditional tag \"if\" or \"elif\".", 3},
      {"open while", "<?while 1?>\nx", "Unexpected end of conditional tag \"while\".", 2},
      {"unclosed tag", "<?m 1", "Unexpected end of WKA tag m.", 1},
      {"unclosed tag at the end", "x\n<?M \"a?\"\n", "Unexpected end of WKA tag M.", 3},
      {"endif without if", "a\nb\n<?endif?>", "Misplaced \"endif\" conditional tag at 3 line.", 3},
      {"elif without if", "<?elif 1\n?>", "Misplaced \"elif\" conditional tag at 2 line.", 2},
      {"else without if", "<?if 1?><?endif?><?else?>", "Misplaced \"else\" conditional tag at 1 line.", 1},
      {"endwhile without while", "\n<?endwhile?>", "Misplaced \"endwhile\" conditional tag at 2 line.", 2},
      {"missing insert", "\n\n<?insert x.html?>", "Failed to insert file {}x.html, file does not exist.", 3},
      {"missing include", "<?include sub/x.kwa?>", "Failed to include file {}sub/x.kwa, file does not exist.", 1},
      {"insert of a folder", "<?insert sub?>", "Failed to insert file {}sub, file does not exist.", 1},
  };
  // The folder must exist for the last case, which shows that a folder is reported like a missing
  // file. It also leaves x.kwa as the only missing part of sub/x.kwa.
  std::filesystem::create_directories(folder_ + "sub");
  for (const TmplErrorCase& c : cases) {
    SCOPED_TRACE(c.name);
    server_ = TmplScriptedServer();
    // Conditions must hold, so that the open if and while cases fail for want of their end tags.
    server_.Answer("''(1)", {"1"});
    const TemplateOutcome outcome = Render(c.template_text);
    std::string text = c.text;
    // The scratch folder is known only at run time, so the table marks its place with {}.
    if (const size_t at = text.find("{}"); at != std::string::npos) text.replace(at, 2, folder_);
    EXPECT_EQ(outcome.kind, TemplateOutcome::Kind::error_page);
    EXPECT_EQ(outcome.text, text);
    EXPECT_EQ(outcome.line, c.line);
    EXPECT_EQ(outcome.status, 500);
  }
}

TEST_F(TmplEngineTest, ServerRefusalsAndAMissingTemplate) {
  // Refusals of the server are a kind of their own, apart from the error pages for faults in the
  // template, and they too carry the tag's line.
  server_.refused = {"R 1/0"};
  TemplateOutcome outcome = Render("a\n\n<?m 1/0?>b<?m 2?>");
  EXPECT_EQ(outcome.kind, TemplateOutcome::Kind::server_error);
  EXPECT_EQ(outcome.line, 3);
  EXPECT_EQ(server_.Requests(), (std::vector<std::string>{"R 1/0"})) << "the template ends at the refusal";

  server_ = TmplScriptedServer();
  server_.refused = {"X s x=1"};
  server_.Answer("''(1)", {"1"});
  outcome = Render("<?while 1?>\n<?endwhile s x=1\n?>");
  EXPECT_EQ(outcome.kind, TemplateOutcome::Kind::server_error);
  // The loop command spans two lines, and the line reported is the one with the closing mark.
  EXPECT_EQ(outcome.line, 3);

  server_ = TmplScriptedServer();
  // The device is opened before any template text is handled, so there is no line to report.
  server_.refused = {kTmplOpen};
  outcome = Render("a");
  EXPECT_EQ(outcome.kind, TemplateOutcome::Kind::server_error);
  EXPECT_FALSE(outcome.line.has_value());

  server_ = TmplScriptedServer();
  page_ = "body";
  // Called directly, since Render would create the file first. A missing template gives status
  // 404, while the errors inside a template give 500.
  outcome = RenderPageTemplate(server_, folder_ + "none.kwa", response_, page_);
  EXPECT_EQ(outcome.kind, TemplateOutcome::Kind::error_page);
  EXPECT_EQ(outcome.text, "Failed to read kwa file " + folder_ + "none.kwa");
  EXPECT_EQ(outcome.status, 404);
  EXPECT_FALSE(outcome.line.has_value());
}

// The same requests over the gateway's client connection, against the scripted server:
// Read, Execute and Kill go out as their frames, and the server's error marker ends the
// template as a refusal.
TEST_F(TmplEngineTest, OverTheGatewaysConnection) {
  using test::fake_frame;
  using test::fake_send;
  using test::kServerOk;
  using test::request_frame;
  using test::server_message;
  // A value arrives as its byte count, then the bytes, then the closing marker, so chunk("3")
  // announces one byte.
  const auto chunk = [](const std::string& bytes) {
    return server_message("<GO ON>:" + std::to_string(bytes.size())) + bytes + kServerOk;
  };
  std::vector<test::FakeStep> script{fake_send(server_message("<OK>:g1"))};
  // One reply per request, in order: the opening, the value 3, the capture command, subscript 1,
  // its text x, a bare OK read as the empty subscript that ends the walk, the kill, and the error
  // for 1/0.
  for (const std::string& reply : {kServerOk, chunk("3"), kServerOk, chunk("1"), chunk("x"), kServerOk, kServerOk,
                                   server_message("<ERROR>:<DIVIDE>x+1^R")}) {
    script.push_back(fake_frame());
    script.push_back(fake_send(reply));
  }
  test::FakeServer server(script);
  TKvrConnect connection;
  connection.SetServerAddress("127.0.0.1");
  connection.SetServerPort(server.port());
  connection.SetActive(true);
  ASSERT_TRUE(connection.Active());
  TKvrTemplateConnection requests(connection);
  Put("page.kwa", "a<?m 1+2?>b<?exec w \"x\"?>\n<?m 1/0?>");
  const TemplateOutcome outcome = RenderPageTemplate(requests, folder_ + "page.kwa", response_, page_);
  EXPECT_EQ(outcome.kind, TemplateOutcome::Kind::server_error);
  EXPECT_EQ(outcome.line, 2);
  // What was made before the refusal stays in the page, so a caller has to go by the outcome and
  // not by the text.
  EXPECT_EQ(page_, "a3bx\n");
  connection.SetActive(false);
  server.wait_ended();
  // Taken only after wait_ended, when the scripted exchange is over.
  const std::vector<std::string> frames = server.frames();
  ASSERT_EQ(frames.size(), 8u);
  EXPECT_EQ(frames[0], request_frame('x', std::string(kCaptureOpen)));
  EXPECT_EQ(frames[1], request_frame('r', "1+2"));
  EXPECT_EQ(frames[2], request_frame('x', CaptureCommand("w \"x\"", CaptureMode::text)));
  EXPECT_EQ(frames[3], request_frame('r', "$o(^mtempKWA($j,\"\"))"));
  EXPECT_EQ(frames[6], request_frame('k', "^mtempKWA($j)"));
  EXPECT_EQ(frames[7], request_frame('r', "1/0"));
}

// Render fills the page with other text first, so an empty result shows that it was cleared even
// with nothing to copy.
TEST_F(TmplEngineTest, EmptyTemplateGivesAnEmptyPage) {
  ASSERT_EQ(Render("").kind, TemplateOutcome::Kind::page);
  EXPECT_EQ(page_, "") << "the request body is not sent back";
}

}  // namespace
}  // namespace kovra
