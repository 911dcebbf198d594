#include "engine/storage/base/db_catalogue.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <regex>

#include "engine/core/db_exception.h"
#include "engine/storage/shared/db_instance.h"
#include "platform/clock.h"
#include "tests/support/probe_runner.h"
#include "tests/support/test_installation.h"

namespace kovra {
namespace {

TEST(Catalogue, BuiltInTableHasFortyTwoTexts) {
  int count = 0;
  for (int n = -1; n <= 100; ++n)
    if (*rt_error_catalogue_builtin(n)) ++count;
  EXPECT_EQ(count, 42);
  EXPECT_STREQ(rt_error_catalogue_builtin(20), "");
  EXPECT_STREQ(rt_error_catalogue_builtin(1), "Failed to find current instance name in kovra.ini");
  EXPECT_STREQ(rt_error_catalogue_builtin(16), "Failed to access shared confiuguration object");
  EXPECT_STREQ(rt_error_catalogue_builtin(19),
               "Configuration file kovradb.ini does not contain al least one root datafile");
  EXPECT_STREQ(rt_error_catalogue_builtin(31), "Failed to create pages cache semaphors memory area");
  EXPECT_STREQ(rt_error_catalogue_builtin(43), "Failed to create routine cache memory area");
}

TEST(Catalogue, FormatFillsOnlyTextAndNumberPlaceholders) {
  struct Case {
    const char* format;
    std::initializer_list<CatalogueArg> args;
    const char* expected;
  };
  const Case cases[] = {
      {"Failed to load file %s.N or file corrupted", {"german"}, "Failed to load file german.N or file corrupted"},
      {"Datafile must be less than %d bytes.", {int64_t(4294967296)}, "Datafile must be less than 4294967296 bytes."},
      {"%s and %d", {"a", 7}, "a and 7"},
      {"%n %x %08X %p %", {"unused"}, "%n %x %08X %p %"},
      {"100%% %s", {"sure"}, "100% sure"},
      {"%s %s %s", {"only one"}, "only one  "},
      {"no placeholders", {"extra", 3}, "no placeholders"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.format);
    EXPECT_EQ(catalogue_format(c.format, c.args), c.expected);
  }
}

TEST(Catalogue, KovraerrIniOverridesAndAnEmptyValueFallsBack) {
  test::write_home_file("kovraerr.ini",
                        "[Errors]\r\n9=Shared memory of %s is gone %n %s\r\n10=\r\n; 11=commented\r\n");
  EXPECT_EQ(catalogue_message(9, {"KOVRA"}), "Shared memory of KOVRA is gone %n ");
  EXPECT_EQ(catalogue_message(10, {}), "Failed to access to common server memory area");
  EXPECT_EQ(catalogue_message(11, {}), "Failed to create common shared memory");
  EXPECT_EQ(catalogue_message(77, {}), "");
  std::filesystem::remove(test::test_installation().home + "kovraerr.ini");
}

TEST(Catalogue, ThrownMessageIsLoggedInItsForm) {
  try {
    catalogue_throw(8, {"nordic"});
    ADD_FAILURE() << "no exception";
  } catch (const exception& e) {
    EXPECT_STREQ(e.what(), "Failed to load file nordic.N or file corrupted");
  }
  const std::string log = test::read_file(test::test_installation().home + "kovra.log");
  EXPECT_TRUE(std::regex_search(
      log, std::regex(R"([A-Z][a-z]{2} \d{1,2} [A-Z][a-z]{2} \d{4} \d{2}:\d{2}:\d{2}: Error 8\. )"
                      R"(Failed to load file nordic\.N or file corrupted\r\n)")))
      << log;
}

TEST(InstanceName, CleanedToLettersAndDigits) {
  EXPECT_EQ(util_clean_instance_name("my-db 1"), "myMdbM1");
  EXPECT_EQ(util_clean_instance_name("KOVRA"), "KOVRA");
  EXPECT_EQ(util_clean_instance_name(std::string(40, 'a')), std::string(31, 'a'));
  EXPECT_EQ(util_instance_name(), test::test_installation().instance);
}

TEST(InstanceName, MissingInstallNameIsMessageOneOnStandardError) {
  const std::string home = test::test_installation().home + "other-home/";
  std::filesystem::create_directories(home);
  test::write_home_file("other-home/kovra.ini", "[Server]\r\nLocale=\r\n[Process]\r\nInstallName=wrong\r\n");
  // The probe reads the installation folder from its environment.
  const std::string saved = getenv("KOVRA_HOME");
  setenv("KOVRA_HOME", home.c_str(), 1);
  const test::ProbeResult r = test::run_probe({"instance-name"});
  setenv("KOVRA_HOME", saved.c_str(), 1);
  EXPECT_TRUE(r.exit.exited);
  EXPECT_FALSE(r.exit.signaled) << "reported, not crashed";
  EXPECT_EQ(r.exit.code, 2);
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err.find(": Error 1. Failed to find current instance name in kovra.ini\r\n"), std::string::npos)
      << r.err;
  EXPECT_FALSE(std::filesystem::exists(home + "kovra.log")) << "never logged";
}

}  // namespace
}  // namespace kovra
