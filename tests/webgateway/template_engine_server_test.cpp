// The page templates against a running instance: the gateway's connection talks to the
// server end of the client protocol, and the tags' output is captured through the
// server's string-store device.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tests/client/kvrsrv_instance.h"
#include "webgateway/wa_kvrconnect.h"
#include "webgateway/wa_template_connection.h"
#include "webgateway/wa_template_engine.h"
#include "tests/support/scratch_folder.h"

namespace kovra::test {
namespace {

struct TmplServerCase {
  std::string name;
  std::string template_text;
  std::string page;
};

// A fatal assertion in SetUp keeps the test body from running when the connection does not open or
// KWAT is not in place; TearDown still runs then.
struct TmplServerTest : KvrsrvInstanceTest {
  void SetUp() override {
    serve();
    connection.SetServerAddress("127.0.0.1");
    connection.SetServerPort(port);
    connection.SetActive(true);
    ASSERT_TRUE(connection.Active());
    // A function that writes to the current device.
    connection.Execute("S ^ROUTINE(\"KWAT\",1)=\"F() W \"\"<p>leak\"\",! Q 7\"");
    ASSERT_EQ(connection.Read("$V(\"ROU\",\"c\",\"KWAT\")"), "0");
  }
  // The connection closes before the base class takes its instance down.
  void TearDown() override {
    connection.SetActive(false);
    KvrsrvInstanceTest::TearDown();
  }

  // Response and page start fresh for each template, while the connection stays the same one
  // throughout a test.
  TemplateOutcome Render(const std::string& bytes) {
    std::ofstream(folder + "page.kwa", std::ios::binary) << bytes;
    response = HttpResponse();
    page.clear();
    TKvrTemplateConnection requests(connection);
    return RenderPageTemplate(requests, folder + "page.kwa", response, page);
  }

  test::ScratchFolder scratch;
  const std::string folder = scratch.path() + "/";
  TKvrConnect connection;
  HttpResponse response;
  std::string page;
};

// The loop case ends at 4, not 3: the commands in endwhile run once more after the test that
// fails, so i goes 0, 1, 2, 3, 4 while the body is copied three times. In the case with writes
// outside a capture, the function's own output stays off the page and its value 7 appears, giving
// 17-2.
TEST_F(TmplServerTest, PagesMadeByTheServer) {
  // Ten writes of 5000 digits without a line end must come back as one run of 50000, whatever
  // nodes hold them.
  const std::string digits(5000, '7');
  const std::vector<TmplServerCase> cases = {
      {"expression", "a<?m 1+2?>b", "a3b"},
      {"loop", "<?exec s i=0?><?while i<3?>x<?endwhile s i=i+1?>.<?m i?>", "xxx.4"},
      {"text capture", "<?exec W \"x\",! ?>", "x\r\n"},
      {"binary capture", "<?bin W \"x\",!,*0 ?>", std::string("x\n\0", 3)},
      {"nodes joined", "<?x F n=1:1:10 W \"" + digits + "\"?>.", std::string(50000, '7') + "."},
      {"conditions", "<?if $D(nosuch)?>a<?elif 2>1?>b<?else?>c<?endif?>", "b"},
      {"writes outside a capture", "<?exec W 1?><?m $$F^KWAT?>-<?m 2?>", "17-2"},
      {"no output", "", ""},
  };
  for (const TmplServerCase& c : cases) {
    SCOPED_TRACE(c.name);
    const TemplateOutcome outcome = Render(c.template_text);
    EXPECT_EQ(outcome.kind, TemplateOutcome::Kind::page) << outcome.text << connection.Read("$ZERROR");
    EXPECT_EQ(page, c.page);
    // $D gives 0 only when the global has neither a value nor descendants, so the case left no
    // captured nodes behind.
    EXPECT_EQ(connection.Read("$D(^mtempKWA)"), "0");
  }
}

TEST_F(TmplServerTest, HeadAndRefusals) {
  ASSERT_EQ(Render("<?head W \"StatusCode=404\",!,\"ReasonString=Gone\",!,\"X-A=1\"?>").kind,
            TemplateOutcome::Kind::page);
  EXPECT_EQ(response.status_code, 404);
  EXPECT_EQ(response.reason, "Gone");
  EXPECT_EQ(response.custom_headers, (std::vector<std::pair<std::string, std::string>>{{"X-A", "1"}}));
  EXPECT_EQ(page, "");

  const TemplateOutcome outcome = Render("a\n\n<?m 1/0?>\n<?m 2?>");
  EXPECT_EQ(outcome.kind, TemplateOutcome::Kind::server_error);
  EXPECT_EQ(outcome.line, 3);
  EXPECT_NE(connection.Read("$ZERROR").find("<DIVIDE>"), std::string::npos) << "for the server error page";
  EXPECT_EQ(Render("<?m 2?>").kind, TemplateOutcome::Kind::page) << "the connection goes on";
  EXPECT_EQ(page, "2");
}

}  // namespace
}  // namespace kovra::test
