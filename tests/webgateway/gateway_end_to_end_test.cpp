// The whole road of a page: curl, or headless Chromium, asks Apache, which runs the
// gateway nph-kovrawa as a CGI program; its page templates run their M code in a running
// instance through the instance's client protocol server. Skipped where Apache or curl
// (or, for the browser, chromium or python3) is not installed.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <thread>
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
    // A function that fails in its own line.
    instance.Execute("S ^ROUTINE(\"KWAE\",2)=\"U() Q y\"");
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
      // The request data set in one request: quotes and control characters as sent, an
      // empty variable defined.
      {"data.kwa",
       "<?m $L(%KEY(\"q\",1,1))_\"|\"_$A(%KEY(\"q\",1,1),2)_\"|\"_%CGI(\"HTTP_USER_AGENT\")_\"|\"_$D(%CGI(\"HTTP_FROM\"))?>",
       {"-G", "--data-binary", "q=%22%09x", "-A", "a\"b"}, ok, "3|9|a\"b|1", ""},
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

// The README's route with the example files as they ship: kwa.ini beside the program with
// the instance's port, hello.kwa below the DocumentRoot in demo/, Apache's lines from
// apache-kovra.conf (ApacheGateway).
TEST_F(GatewayEndToEndTest, ExampleFilesServeTheExamplePage) {
  std::string settings = read_file(KOVRA_GATEWAY_EXAMPLES_DIR "/kwa.ini");
  const std::string port_line = "\nPort=5000\n";
  ASSERT_NE(settings.find(port_line), std::string::npos) << settings;
  for (std::size_t at; (at = settings.find(port_line)) != std::string::npos;)
    settings.replace(at, port_line.size(), "\nPort=" + std::to_string(port) + "\n");
  site.write_settings(settings);
  site.write_page("demo/hello.kwa", read_file(KOVRA_GATEWAY_EXAMPLES_DIR "/hello.kwa"));

  const GwResponse named = site.curl("/demo/hello.kwa?name=%3Cb%3EWorld+%26+co");
  EXPECT_EQ(named.status_line, "HTTP/1.0 200 OK") << named.raw;
  for (const char* header : {"Content-type: text/html; charset=utf-8", "X-Served-By: Kovra"})
    EXPECT_NE(std::find(named.headers.begin(), named.headers.end(), header), named.headers.end()) << named.raw;
  for (const char* part : {"<p>Hello, &lt;b&gt;World &amp; co!</p>", "<p>Namespace USER, method GET, over plain HTTP.</p>",
                           "<ul><li>0</li><li>1</li><li>2</li></ul>", "<pre>written by M code\r\n</pre>"})
    EXPECT_NE(named.page.find(part), std::string::npos) << part << " in\n" << named.page;
  EXPECT_EQ(named.page.find("<?"), std::string::npos) << named.page;

  const GwResponse anonymous = site.curl("/demo/hello.kwa");
  EXPECT_NE(anonymous.page.find("<p>Hello! Add ?name=you to the address.</p>"), std::string::npos) << anonymous.raw;
  EXPECT_EQ(instance.Read("$D(^mtempKWA)"), "0");

  const std::string template_url = "http://127.0.0.1:" + std::to_string(site.apache->port()) + "/demo/hello.kwa";
  const GwResponse source = gw_response(run_program(kCurlProgram, {"-s", "-i", template_url}).out);
  EXPECT_EQ(source.status, 403) << "the template's M code is never sent:\n" << source.raw;
}

// A tag that the server refuses names the tag as the template writes it, never the text
// the gateway and the server end wrapped it in; an error in a routine the tag called
// keeps its place.
TEST_F(GatewayEndToEndTest, ServerErrorShowsTheTemplatesTag) {
  struct Case {
    std::string template_text;
    std::string error;  // the page's error text, escaped
  };
  const std::vector<Case> cases = {
      {"<?m 1+?>", "&lt;SYNTAX&gt; in &lt;?m 1+?&gt;"},
      {"<?eval $$NONE^NOWHERE(\"a\")?>", "&lt;NOROUTINE&gt; *NOWHERE in &lt;?eval $$NONE^NOWHERE(&quot;a&quot;)?&gt;"},
      {"<?if 1+?>x<?endif?>", "&lt;SYNTAX&gt; in &lt;?if 1+?&gt;"},
      {"<?exec S x=?>", "&lt;SYNTAX&gt; *S x= in &lt;?exec S x=?&gt;"},
      {"a\n< ?bin\n W 1/0 ? >", "&lt;DIVIDE&gt; in &lt; ?bin&#10; W 1/0 ? &gt;"},
      {"<?m $$U^KWAE?>", "&lt;UNDEFINED&gt; :U^KWAE: *y in &lt;?m $$U^KWAE?&gt;"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.template_text);
    const GwResponse response = e2e_page("refused.kwa", c.template_text);
    EXPECT_EQ(response.status, 500) << response.raw;
    const std::string mark = "<B>Error:</B> ";
    const std::size_t error = response.page.find(mark);
    ASSERT_NE(error, std::string::npos) << response.page;
    const std::size_t from = error + mark.size();
    EXPECT_EQ(response.page.substr(from, response.page.find("\r\n", from) - from), c.error);
  }
}

// The processes that run the program file `program`.
std::vector<pid_t> e2e_running(const std::string& program) {
  std::vector<pid_t> pids;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::error_code unreadable;
    if (std::filesystem::read_symlink(entry.path() / "exe", unreadable) == program)
      pids.push_back(pid_t(std::stol(name)));
  }
  return pids;
}

// A page whose code never ends, given up: once the gateway program is gone (as Apache
// ends it after its Timeout), its serving job ends too and says so in the log.
TEST_F(GatewayEndToEndTest, PageThatNeverEndsLosesItsJobWithTheGateway) {
  site.write_page("site/loop.kwa", "<html><?exec S ^KWAJ=$J F  S x=1?></html>");
  const std::string url = site.gateway_url() + "/site/loop.kwa";
  std::thread asker([&] { run_program(kCurlProgram, {"-s", "-o", "/dev/null", "--max-time", "120", url}); });
  const bool running = eventually([&] { return instance.Read("$D(^KWAJ)") == "1"; });
  const std::vector<pid_t> gateways = e2e_running(site.cgi->folder() + "nph-kovrawa");
  for (const pid_t pid : gateways) kill(pid, SIGKILL);
  asker.join();
  ASSERT_TRUE(running);
  ASSERT_EQ(gateways.size(), 1u);
  const std::string job = instance.Read("^KWAJ");
  EXPECT_TRUE(eventually([&] { return instance.Read("$D(^$JOB(" + job + "))") == "0"; }))
      << svc_describe(svc_instance_processes());
  EXPECT_NE(log_text().find("Job " + job + " ended: its client closed the connection."), std::string::npos)
      << log_text();
  instance.Kill("^KWAJ");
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
  const std::string base = site.gateway_url();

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
