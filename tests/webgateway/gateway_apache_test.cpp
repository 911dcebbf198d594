// The gateway under a real web server: Debian's Apache (apache2-bin) with a private
// configuration in a temporary folder, listening on a free loopback port, runs the
// copied nph-kovrawa as a non-parsed-header CGI program; curl makes the requests, and
// the scripted fake server stands in for the database server. Skipped where Apache or
// curl is not installed.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <utility>

#include "tests/support/fake_server.h"
#include "tests/webgateway/gateway_apache.h"

namespace kovra::test {
namespace {

// Each test gets its own Apache with one page in place but no kwa.ini, so a test chooses when the
// gateway becomes configured.
struct GatewayApacheTest : testing::Test {
  ApacheGateway site;

  void SetUp() override {
    if (!apache_installed()) GTEST_SKIP() << "apache2-bin or curl is not installed";
    site.write_page("shop/page.kwa", "<html></html>");
    site.start();
  }
  // GoogleTest runs this after a skipped SetUp too; stop then returns at once because no Apache
  // was created.
  void TearDown() override { site.stop(); }
  GwResponse curl(const std::string& path, std::vector<std::string> arguments = {}) {
    return site.curl(path, std::move(arguments));
  }
};

TEST_F(GatewayApacheTest, GatewayWritesTheWholeResponse) {
  // Asked before any settings are written, so the gateway must report the failure itself, and
  // without showing the file's full path.
  const GwResponse missing = curl("/shop/page.kwa");
  EXPECT_EQ(missing.status_line, "HTTP/1.0 500 Internal Server Error") << missing.raw;
  EXPECT_NE(missing.page.find("Failed to open settings file kwa.ini."), std::string::npos) << missing.page;
  EXPECT_EQ(missing.page.find(site.cgi->settings_path()), std::string::npos) << missing.page;

  FakeServer server(gw_answering_script());
  site.write_settings(gw_section("/shop/", server.port()));
  const GwResponse page = curl("/shop/page.kwa");
  EXPECT_EQ(page.status_line, "HTTP/1.0 200 OK") << page.raw;
  const std::string head = page.raw.substr(0, page.raw.find("\r\n\r\n"));
  // The search starts at 1 to pass over the status line at offset 0; a second match would mean
  // that Apache had put a head of its own into the response.
  EXPECT_EQ(head.find("HTTP/1.", 1), std::string::npos) << "one status line, the gateway's own:\n" << head;
  server.wait_ended();
  const std::vector<GwFrame> frames = gw_frames(server.frames());
  ASSERT_FALSE(frames.empty());
  EXPECT_EQ(frames.front().text, "zn \"USER\"");
  bool translated = false;
  // The value is compared with the file's full path below the page folder, which the gateway can
  // only know from Apache's environment.
  for (const auto& [reference, value] : gw_request_nodes(frames))
    if (reference == "%CGI(\"PATH_TRANSLATED\")") translated = value == site.pages() + "shop/page.kwa";
  EXPECT_TRUE(translated) << "Apache makes PATH_TRANSLATED from the page folder";

  // The settings have a section for /shop/ only, so this folder matches none and is answered 404.
  const GwResponse outside = curl("/elsewhere/page.kwa");
  EXPECT_EQ(outside.status, 404) << outside.raw;
}

TEST_F(GatewayApacheTest, UploadReachesKeyInChunks) {
  FakeServer server(gw_answering_script());
  site.write_settings(gw_section("/shop/", server.port()));
  std::string upload(100000, 'u');
  // Every seventh byte gets a letter that depends on its offset, so exchanged chunks change the
  // joined text: the chunks at 0, 32767 and 65534 begin with a, h and o.
  for (std::size_t i = 0; i < upload.size(); i += 7) upload[i] = char('a' + i % 26);
  const std::string upload_path = site.temporary.path() + "upload.bin";
  GwFolder::write_file(upload_path, upload);

  const GwResponse response = curl("/shop/page.kwa", {"-F", "file=@" + upload_path});
  EXPECT_EQ(response.status, 200) << response.raw;
  server.wait_ended();
  std::vector<std::pair<std::string, std::size_t>> chunks;
  std::string joined;
  for (const auto& [reference, value] : gw_request_nodes(gw_frames(server.frames())))
    if (reference.starts_with("%KEY(")) {
      chunks.emplace_back(reference, value.size());
      joined += value;
    }
  // Three full chunks hold 98301 of the 100000 bytes, leaving 1699 for the fourth; the vectors
  // compare in order, so the chunks must also arrive in sequence.
  const std::vector<std::pair<std::string, std::size_t>> expected = {{"%KEY(\"file\",\"1\",\"1\")", 32767},
                                                                     {"%KEY(\"file\",\"1\",\"2\")", 32767},
                                                                     {"%KEY(\"file\",\"1\",\"3\")", 32767},
                                                                     {"%KEY(\"file\",\"1\",\"4\")", 1699}};
  EXPECT_EQ(chunks, expected);
  // Compared inside EXPECT_TRUE so that a mismatch does not print both 100000-byte texts.
  EXPECT_TRUE(joined == upload) << "the upload's bytes arrive whole";
}

}  // namespace
}  // namespace kovra::test
