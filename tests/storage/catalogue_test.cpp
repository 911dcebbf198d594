/*
 * Checks the engine's error message catalogue and the way an installation gets its instance name.
 * The catalogue tests go from the built-in texts through placeholder filling and kovraerr.ini
 * overrides to a thrown exception and its line in kovra.log. The name tests run from the character
 * rules to a probe program started with KOVRA_HOME pointing at prepared folders. Files are written
 * under one test installation's home, so overrides and environment changes are undone after use.
 */
#include "engine/storage/base/db_catalogue.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <regex>

#include "engine/core/db_exception.h"
#include "engine/storage/shared/db_instance.h"
#include "platform/accounts.h"
#include "platform/clock.h"
#include "tests/support/probe_runner.h"
#include "tests/support/test_installation.h"

namespace kovra {
namespace {

TEST(Catalogue, BuiltInTableHasFortyTwoTexts) {
  int count = 0;
  // The range runs past both ends of the table: a number without a text must give an empty string,
  // since a null pointer would be dereferenced here.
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

// Arguments are used up in order by %s and %d alone, and %% becomes a single %. Other sequences,
// even a lone % at the end, are copied unchanged. A placeholder with no argument left becomes
// empty and surplus arguments are ignored.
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

// Text 9 has two %s but gets one argument, so the second vanishes and the result ends in the space
// before it, while %n stays as written. An empty value (10) and a commented line (11) both leave
// the built-in text in force, and 77 has no text in either place.
TEST(Catalogue, KovraerrIniOverridesAndAnEmptyValueFallsBack) {
  test::write_home_file("kovraerr.ini",
                        "[Errors]\r\n9=Shared memory of %s is gone %n %s\r\n10=\r\n; 11=commented\r\n");
  EXPECT_EQ(catalogue_message(9, {"KOVRA"}), "Shared memory of KOVRA is gone %n ");
  EXPECT_EQ(catalogue_message(10, {}), "Failed to access to common server memory area");
  EXPECT_EQ(catalogue_message(11, {}), "Failed to create common shared memory");
  EXPECT_EQ(catalogue_message(77, {}), "");
  // Left in the shared home, the file could go on replacing text 9 for later tests.
  std::filesystem::remove(test::test_installation().home + "kovraerr.ini");
}

TEST(Catalogue, ThrownMessageIsLoggedInItsForm) {
  try {
    catalogue_throw(8, {"nordic"});
    ADD_FAILURE() << "no exception";
  } catch (const exception& e) {
    EXPECT_STREQ(e.what(), "Failed to load file nordic.N or file corrupted");
  }
  // The log is searched, not compared whole, because it may hold other entries as well.
  const std::string log = test::read_file(test::test_installation().home + "kovra.log");
  EXPECT_TRUE(std::regex_search(
      log, std::regex(R"([A-Z][a-z]{2} \d{1,2} [A-Z][a-z]{2} \d{4} \d{2}:\d{2}:\d{2}: Error 8\. )"
                      R"(Failed to load file nordic\.N or file corrupted\r\n)")))
      << log;
}

// Each character that is not a letter or digit turns into M, so the hyphen and the space of "my-db
// 1" give "myMdbM1". The result is cut at 31 characters.
TEST(InstanceName, CleanedToLettersAndDigits) {
  EXPECT_EQ(util_clean_instance_name("my-db 1"), "myMdbM1");
  EXPECT_EQ(util_clean_instance_name("KOVRA"), "KOVRA");
  EXPECT_EQ(util_clean_instance_name(std::string(40, 'a')), std::string(31, 'a'));
  EXPECT_EQ(util_instance_name(), test::test_installation().instance);
}

// The instance name as each program finds it (the probe prints it), from the kovra.ini
// of an installation folder given as KOVRA_HOME.
test::ProbeResult instance_name_of(const std::string& home) {
  // KOVRA_HOME must already be set, because a std::string cannot be built from a null pointer. The
  // old value is put back after the run, as the environment belongs to the whole test process.
  const std::string saved = getenv("KOVRA_HOME");
  setenv("KOVRA_HOME", home.c_str(), 1);
  const test::ProbeResult r = test::run_probe({"instance-name"});
  setenv("KOVRA_HOME", saved.c_str(), 1);
  return r;
}

std::string default_name_of(const std::string& folder) {
  // canonical() resolves symbolic links and throws if the folder does not exist. The slash is
  // added again because the digest is taken over the folder path with its final slash.
  return util_default_instance_name(platform_own_user_name(), std::filesystem::canonical(folder).string() + "/");
}

// A missing or commented line leads to the default name, and InstallName counts only under
// [Server]. An empty value or a missing kovra.ini is an error instead.
TEST(InstanceName, FromInstallNameElseFromTheInstallationElseMessageOne) {
  const std::string base = test::test_installation().home + "names/";
  const struct {
    const char* what;
    const char* ini;  // null: no kovra.ini at all
    const char* name;  // null: the installation's own name; "": message 1
  } cases[] = {
      {"no InstallName line", "[Server]\r\nLocale=\r\n[Process]\r\nInstallName=wrong\r\n", nullptr},
      {"commented out", "[Server]\r\n;InstallName=KOVRA\r\n", nullptr},
      {"given", "[Server]\r\nInstallName=my-db 1\r\n", "myMdbM1"},
      {"empty value", "[Server]\r\nInstallName=\r\n", ""},
      {"no kovra.ini", nullptr, ""},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string home = base + std::to_string(++n) + "/";
    std::filesystem::create_directories(home);
    if (c.ini) test::write_home_file("names/" + std::to_string(n) + "/kovra.ini", c.ini);
    const test::ProbeResult r = instance_name_of(home);
    ASSERT_TRUE(r.exit.exited && !r.exit.signaled) << "reported, not crashed";
    if (c.name && *c.name == '\0') {
      EXPECT_EQ(r.exit.code, 2);
      EXPECT_EQ(r.out, "");
      EXPECT_NE(r.err.find(": Error 1. Failed to find current instance name in kovra.ini\r\n"), std::string::npos)
          << r.err;
      EXPECT_FALSE(std::filesystem::exists(home + "kovra.log")) << "never logged";
      continue;
    }
    EXPECT_EQ(r.exit.code, 0) << r.err;
    EXPECT_EQ(r.out, (c.name ? std::string(c.name) : default_name_of(home)) + "\n");
  }

  // The installation's own name follows its folder, not the path it was reached by.
  const std::string link = base + "link";
  // Folder 1 exists by now, made for the first row of the table; its name must come out the same
  // through the link.
  std::filesystem::create_directory_symlink(base + "1", link);
  EXPECT_EQ(instance_name_of(link + "/").out, default_name_of(base + "1") + "\n");
  EXPECT_NE(default_name_of(base + "1"), default_name_of(base + "2"));
}

TEST(InstanceName, DefaultIsTheUserAndADigestOfTheFolder) {
  // At most 1 + 12 + 8 = 21 characters, which fits the limit of 31 that cleaning applies.
  const std::regex form("K[A-Za-z0-9]{0,12}[0-9A-F]{8}");
  const struct {
    const char* user;
    const char* starts;
  } cases[] = {
      {"alice", "Kalice"},
      {"j.doe-2", "Kjdoe2"},
      {"averyveryverylongusername", "Kaveryveryver"},
      {"", "K"},
  };
  for (const auto& c : cases) {
    const std::string name = util_default_instance_name(c.user, "/srv/kovra/");
    EXPECT_TRUE(std::regex_match(name, form)) << name;
    EXPECT_EQ(name.rfind(c.starts, 0), 0u) << name;
    // The prefix check alone would accept extra user characters; the length proves that exactly
    // eight digest digits follow. "j.doe-2" loses its punctuation here instead of getting an M,
    // giving "Kjdoe2" and 6 + 8 = 14 characters.
    EXPECT_EQ(name.size(), std::string(c.starts).size() + 8) << name;
    EXPECT_EQ(util_clean_instance_name(name), name) << "a name as InstallName could give it";
  }
  EXPECT_EQ(util_default_instance_name("alice", "/srv/kovra/"), util_default_instance_name("alice", "/srv/kovra/"));
  // With the same user the prefixes match, so only the digest can tell the two folders apart.
  EXPECT_NE(util_default_instance_name("alice", "/srv/kovra/"), util_default_instance_name("alice", "/srv/kovra2/"));
  EXPECT_NE(util_default_instance_name("alice", "/srv/kovra/"), util_default_instance_name("bob", "/srv/kovra/"));
}

}  // namespace
}  // namespace kovra
