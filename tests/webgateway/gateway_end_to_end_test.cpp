// The whole road of a page: curl, or headless Chromium, asks Apache, which runs the
// gateway nph-kovrawa as a CGI program; its page templates run their M code in a running
// instance through the instance's client protocol server. Skipped where Apache or curl
// (or, for the browser, chromium or python3) is not installed.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/client/kvrsrv_instance.h"
#include "tests/webgateway/gateway_apache.h"
#include "webgateway/wa_kvrconnect.h"

namespace kovra::test {
namespace {

struct E2ePageCase {
  std::string name;
  std::string template_text;
  std::vector<std::string> curl_arguments;
  std::string status_line;
  std::string page;
  std::string header;  // a header line the response holds, when not empty
};

struct GatewayEndToEndTest : KvrsrvInstanceTest {
  ApacheGateway site;
  TKvrConnect instance;

  void SetUp() override {
    if (!apache_installed()) GTEST_SKIP() << "apache2-bin or curl is not installed";
    // Apache's children, the gateway's processes, may run as nobody.
    serve("", "AllowedUsers=nobody\r\n");
    site.start();
    site.write_settings(gw_section("/site/", port));
    instance.SetServerAddress("127.0.0.1");
    instance.SetServerPort(port);
    instance.SetActive(true);
    ASSERT_TRUE(instance.Active());
    // A function that writes to the current device while an "m" tag evaluates it.
    instance.Execute("S ^ROUTINE(\"KWAE\",1)=\"F() W \"\"<p>leak\"\",! Q 7\"");
    ASSERT_EQ(instance.Read("$V(\"ROU\",\"c\",\"KWAE\")"), "0");
  }
  void TearDown() override {
    site.stop();
    if (instance.Active()) instance.SetActive(false);
    KvrsrvInstanceTest::TearDown();
  }

  // The response to a page of the site holding `template_text`.
  GwResponse e2e_page(const std::string& name, const std::string& template_text,
                      const std::vector<std::string>& curl_arguments = {}) {
    site.write_page("site/" + name, template_text);
    return site.curl("/site/" + name, curl_arguments);
  }
};

TEST_F(GatewayEndToEndTest, PagesMadeByTheInstance) {
  const std::string ok = "HTTP/1.0 200 OK";
  const std::vector<E2ePageCase> cases = {
      {"sum.kwa", "a<?m 1+2?>b", {}, ok, "a3b", ""},
      {"while.kwa", "<?exec s i=0?><?while i<3?>x<?endwhile s i=i+1?><?m i?>", {}, ok, "xxx4", ""},
      {"exec.kwa", "<?exec W \"x\",! ?>", {}, ok, "x\r\n", ""},
      {"head.kwa", "<?head W \"StatusCode=404\",!,\"ReasonString=Gone\"?>", {}, "HTTP/1.0 404 Gone", "", ""},
      {"leak.kwa", "<?m $$F^KWAE?>-<?m 2?>", {}, ok, "7-2", ""},
      {"empty.kwa", "", {"--data-binary", "name=value&more=1"}, ok, "", "Content-length: 0"},
  };
  for (const E2ePageCase& c : cases) {
    SCOPED_TRACE(c.name);
    const GwResponse response = e2e_page(c.name, c.template_text, c.curl_arguments);
    EXPECT_EQ(response.status_line, c.status_line) << response.raw;
    EXPECT_EQ(response.page, c.page) << response.raw;
    if (!c.header.empty()) {
      EXPECT_NE(std::find(response.headers.begin(), response.headers.end(), c.header), response.headers.end())
          << response.raw;
    }
    EXPECT_EQ(instance.Read("$D(^mtempKWA)"), "0") << "no capture left behind";
  }
}

TEST_F(GatewayEndToEndTest, ServerErrorNamesTheTemplateLine) {
  const GwResponse response = e2e_page("err.kwa", "a\n\n<?m 1/0?>\n<?m 2?>\n");
  EXPECT_EQ(response.status, 500) << response.raw;
  EXPECT_NE(response.page.find("/site/err.kwa, line 3"), std::string::npos) << response.page;
  EXPECT_NE(response.page.find("&lt;DIVIDE&gt;"), std::string::npos) << "the server's error text, escaped:\n"
                                                                       << response.page;
  EXPECT_EQ(response.page.find("<DIVIDE>"), std::string::npos) << response.page;
  EXPECT_EQ(instance.Read("$D(^mtempKWA)"), "0");
}

constexpr char kE2eChromium[] = "/usr/bin/chromium";
constexpr char kE2ePython[] = "/usr/bin/python3";
// Each step of the driver may wait for Chromium's start and a page: a bound only a hang reaches.
constexpr int64_t kE2eBrowserLimitMs = 600000;

// The browser driver run on `steps` (each a word and its operands split by TAB), with a
// private profile folder; what it printed, one line of JSON per "eval" step.
std::string e2e_browse(const ApacheGateway& site, const std::vector<std::string>& steps) {
  std::vector<std::string> arguments = {KOVRA_BROWSER_DRIVER_PATH, kE2eChromium, site.temporary.path() + "profile"};
  arguments.insert(arguments.end(), steps.begin(), steps.end());
  const ProbeResult result = run_program(kE2ePython, arguments, kE2eBrowserLimitMs);
  EXPECT_TRUE(result.exit.success()) << result.err;
  return result.out;
}

// A screenshot's path beside the test's output.
std::string e2e_shot(const std::string& name) {
  std::filesystem::create_directories(KOVRA_BROWSER_SHOTS_DIR);
  return std::string(KOVRA_BROWSER_SHOTS_DIR) + "/" + name;
}

TEST_F(GatewayEndToEndTest, BrowserSubmitsAFormAndShowsNoInjectedTag) {
  if (access(kE2eChromium, X_OK) != 0 || access(kE2ePython, X_OK) != 0)
    GTEST_SKIP() << "chromium or python3 is not installed";
  site.write_page("site/form.kwa",
                  "<html><body><form id=\"f\" method=\"post\" enctype=\"multipart/form-data\" action=\"result.kwa\">"
                  "<input id=\"name\" name=\"name\"><input id=\"file\" type=\"file\" name=\"file\"></form></body></html>");
  // The text field and the file's chunks joined by M code from %KEY.
  site.write_page("site/result.kwa",
                  "<html><body>"
                  "<?exec S n=\"\",k=\"\" F  S k=$O(%KEY(\"name\",1,k)) Q:k=\"\"  S n=n_%KEY(\"name\",1,k)?>"
                  "<?exec S s=0,c=0,k=\"\" F  S k=$O(%KEY(\"file\",1,k)) Q:k=\"\"  S c=c+1,s=s+$L(%KEY(\"file\",1,k))?>"
                  "name=<?m n?>;size=<?m s?>;chunks=<?m c?></body></html>");
  std::string upload(100000, 'u');
  for (std::size_t i = 0; i < upload.size(); i += 7) upload[i] = char('a' + i % 26);
  const std::string upload_path = site.temporary.path() + "upload.bin";
  GwFolder::write_file(upload_path, upload);
  const std::string base = "http://127.0.0.1:" + std::to_string(site.apache->port()) + "/cgi-bin/nph-kovrawa";

  const std::string form = e2e_browse(
      site, {"open\t" + base + "/site/form.kwa", "fill\t#name\thello world 42", "file\t#file\t" + upload_path,
             "submit\t#f", "eval\tdocument.body.innerText", "shot\t" + e2e_shot("gateway_form_result.png")});
  EXPECT_NE(form.find("name=hello world 42;size=100000;chunks=4"), std::string::npos) << form;
  EXPECT_EQ(instance.Read("$D(^mtempKWA)"), "0");

  const std::string injected = e2e_browse(
      site, {"open\t" + base + "/%3Cimg%20src=x%20onerror=alert(1)%3E/a.kwa",
             "eval\tdocument.body.innerText.includes('Failed to determine')",
             "eval\tdocument.body.innerText.includes('<img src=x onerror=alert(1)>')",
             "eval\tdocument.querySelectorAll('img').length", "shot\t" + e2e_shot("gateway_injected_folder.png")});
  EXPECT_EQ(injected, "true\ntrue\n0\n") << "the folder shown literally, no img element";
}

}  // namespace
}  // namespace kovra::test
