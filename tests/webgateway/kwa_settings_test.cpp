// kwa.ini: the sections in file order, the keys of "[:CGI:]", first values, and the
// section that a request directory falls under.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "webgateway/wa_settings.h"
#include "tests/support/scratch_folder.h"

namespace kovra {
namespace {

// Writes one small kwa.ini into a scratch folder before each fixture test and checks what
// KwaSettings makes of it. The text mixes a comment, a key ahead of the first header, repeated
// sections and keys, and names differing only in case, so each expected value shows which entry
// wins. The tests build their settings from path(), and the section search then runs on the same
// object.
class KwaSettingsTest : public testing::Test {
 protected:
  void SetUp() override {
    // The stream is a temporary, so it is flushed and closed at the end of this statement, before
    // a test opens the file. Binary mode keeps the CR LF pairs as written.
    std::ofstream(path(), std::ios::binary) << "; gateway settings\r\n"
                                               "Stray=before\r\n"
                                               "[/shop/]\r\n"
                                               "Host = db1\r\n"
                                               "Port=1972x\r\n"
                                               "port=5\r\n"
                                               "[[:CGI:]]\r\n"
                                               "HTTP_ACCEPT\r\n"
                                               "  REMOTE_USER = yes \r\n"
                                               "HTTP_COOKIE\r\n"
                                               "http_accept=later\r\n"
                                               "[::]\r\n"
                                               "ConnectLimit=3\r\n"
                                               "[/SHOP/CART/]\r\n"
                                               "Database=CART\r\n"
                                               "[/shop/]\r\n"
                                               "Database=ignored\r\n";
  }

  std::string path() const { return folder_ + "/kwa.ini"; }

  test::ScratchFolder scratch_;
  // Initialised from scratch_, which must therefore stay declared above it.
  const std::string folder_ = scratch_.path();
};

TEST_F(KwaSettingsTest, ListsSectionsAndKeys) {
  const KwaSettings settings(path());
  // The second [/shop/] adds no entry, and [[:CGI:]] loses only its outer brackets.
  EXPECT_EQ(settings.Sections(), (std::vector<std::string>{"/shop/", "[:CGI:]", "::", "/SHOP/CART/"}));
  std::vector<std::string> keys;
  // The section is found in another case. A bare key has an empty value, and http_accept=later is
  // dropped as a repeat of HTTP_ACCEPT.
  for (const IniEntry& entry : settings.SectionEntries("[:cgi:]")) keys.push_back(entry.key + "=" + entry.value);
  EXPECT_EQ(keys, (std::vector<std::string>{"HTTP_ACCEPT=", "REMOTE_USER=yes", "HTTP_COOKIE="}));

  EXPECT_EQ(settings.ReadString("/shop/", "host"), "db1");
  EXPECT_EQ(settings.ReadString("/shop/", "Port"), "1972x");
  // Database stands only under the repeated [/shop/], whose keys are not merged into the first.
  EXPECT_EQ(settings.ReadString("/shop/", "Database"), "");
  EXPECT_EQ(settings.ReadString("::", "ConnectLimit"), "3");
  EXPECT_EQ(settings.ReadString("::", "Stray"), "");
  // Leading digits count and the rest is ignored, so 1972x gives 1972; text without leading digits
  // gives 0.
  EXPECT_EQ(settings_text_to_long(settings.ReadString("/shop/", "Port")), 1972);
  EXPECT_EQ(settings_text_to_long(""), 0);
  EXPECT_EQ(settings_text_to_long("x1"), 0);
  EXPECT_EQ(KwaSettings(folder_ + "/none.ini").Sections(), std::vector<std::string>{});
}

TEST_F(KwaSettingsTest, FindsTheLongestPrefix) {
  const KwaSettings settings(path());
  // Both /shop/ and /SHOP/CART/ are prefixes of /shop/cart/x/ when case is ignored, and the longer
  // wins. The result keeps the spelling of the file, and no match gives an empty text.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/shop/", "/shop/"},
      {"/Shop/items/", "/shop/"},
      {"/shop/cart/", "/SHOP/CART/"},
      {"/shop/cart/x/", "/SHOP/CART/"},
      {"/other/", ""},
      {"", ""},
      {"::x", "::"},
  };
  for (const auto& [directory, section] : cases) EXPECT_EQ(FindSettingsSection(settings, directory), section) << directory;
}

TEST(KwaSettings, FileBesideTheProgram) {
  const std::string name = SettingsFileName();
  // Must be an assertion that stops the test: on a shorter name size() - 8 would wrap around and
  // substr would throw.
  ASSERT_GE(name.size(), 8u);
  EXPECT_EQ(name.substr(name.size() - 8), "/kwa.ini");
}

}  // namespace
}  // namespace kovra
