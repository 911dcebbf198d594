// kvrsvc with settings that do something else than a user may think: an AutoCreate
// database that held data is named when a start makes it anew, and a setting outside
// its limits is logged with the value used.
#include <string>

#include "tests/service/svc_fixture.h"

namespace kovra::test {

namespace {

using SvcSettingsTest = SvcTest;

// The number in "... held N blocks" of the line about `database`, or -1.
long long blocks_held(const std::string& text, const std::string& database) {
  const std::string head = "Database " + database + " was made anew (AutoCreate): its data file held ";
  const std::size_t at = text.find(head);
  if (at == std::string::npos) return -1;
  const std::size_t digits = at + head.size();
  const std::size_t end = text.find(" blocks", digits);
  if (end == std::string::npos || end == digits) return -1;
  return std::stoll(text.substr(digits, end - digits));
}

// TEMP (AutoCreate) is made anew at every start; the start that throws its globals
// away says so in the log and in what "kvrsvc /start" prints, the others do not.
TEST_F(SvcSettingsTest, AutoCreateDatabaseThatHeldDataIsNamedWhenMadeAnew) {
  const SvcRun first = svc_command({"/start"});
  ASSERT_TRUE(first.exit.success()) << first.out;
  EXPECT_EQ(first.out.find("made anew"), std::string::npos) << "no file yet: nothing thrown away\n" << first.out;
  EXPECT_EQ(engine_output("F i=1:1:2000 S ^|\"TEMP\"|X(i)=$J(i,200)"), "");
  EXPECT_EQ(engine_output("W $D(^|\"TEMP\"|X(2000))"), "1");
  stop();

  const std::size_t log_before = log_text().size();
  const SvcRun second = svc_command({"/start"});
  ASSERT_TRUE(second.exit.success()) << second.out;
  // 2000 nodes of 200 bytes fill far more than 40 blocks of 8 KB.
  EXPECT_GT(blocks_held(second.out, "TEMP"), 40) << second.out;
  EXPECT_NE(second.out.find("has been started"), std::string::npos) << second.out;
  const std::string logged = log_text().substr(log_before);
  EXPECT_EQ(blocks_held(logged, "TEMP"), blocks_held(second.out, "TEMP")) << logged;
  EXPECT_EQ(blocks_held(logged, "USER"), -1) << "USER is not made anew\n" << logged;
  EXPECT_EQ(engine_output("W $D(^|\"TEMP\"|X)"), "0") << "made anew, as the setting says";
  stop();

  // Nothing in it: nothing to tell.
  const SvcRun third = svc_command({"/start"});
  ASSERT_TRUE(third.exit.success()) << third.out;
  EXPECT_EQ(third.out.find("made anew"), std::string::npos) << third.out;
}

// A data file that cannot grow (here the expand daemon may write no file beyond 1.5 MB,
// as on a full disk) makes the whole instance read-only: the log says so, why, and how
// to end it, and the $VIEW item it names does end it.
TEST_F(SvcSettingsTest, InstanceMadeReadOnlyByAFailedGrowthSaysWhyAndHowToEndIt) {
  svc_replace_program("kovraed", "trap '' XFSZ\nulimit -f 3072\nexec \"$REAL\" \"$@\"");
  start();
  const ProbeResult fill = run_program(svc_home() + "kovra", {"-x", "F i=1:1:30000 S ^X(i)=$J(i,100)"});
  EXPECT_EQ(fill.exit.code, 2) << fill.out << fill.err;
  EXPECT_NE((fill.out + fill.err).find("<DBEXTEND>"), std::string::npos) << fill.out << fill.err;
  const std::string log = log_text();
  EXPECT_NE(log.find("Failed to extend database file " + svc_home() + "data/USER.kdb: File too large.\r\n"),
            std::string::npos)
      << log;
  const std::string read_only =
      "The instance is now read-only: database USER could not grow (the expand daemon's line before says why), so"
      " every change of every database fails with DBREADONLY. Once there is room, $VIEW(\"DB\",23,0) makes the"
      " databases writable again, as does a restart.\r\n";
  EXPECT_NE(log.find(read_only), std::string::npos) << log;

  const ProbeResult refused = run_program(svc_home() + "kovra", {"-x", "S ^|\"TEMP\"|Y=1"});
  EXPECT_NE((refused.out + refused.err).find("<DBREADONLY>"), std::string::npos) << refused.out << refused.err;
  EXPECT_EQ(engine_output("W $V(\"DB\",23,0) S ^|\"TEMP\"|Y=2 W ^|\"TEMP\"|Y"), "2") << log_text();
  stop();
}

// A number outside its limits is set to the limit, and the log names the key, the value
// given and the value used, also where the limit used to be applied without a word.
TEST_F(SvcSettingsTest, SettingsOutsideTheirLimitsAreLoggedWithTheValueUsed) {
  svc_write_config("ProcessLimit=6\r\nSpinTimeout=500\r\n", "[Process]\r\nReadLineRecallCount=200\r\n");
  start();
  const std::string log = log_text();
  for (const std::string line : {
           "kovra.ini check: Value of \"ProcessLimit\" exceed minimum limit, applied minimum supported value"
           " (6 given, 10 used).\r\n",
           "kovra.ini check: Value of \"SpinTimeout\" exceed maximum limit, applied maximum supported value"
           " (500 given, 100 used).\r\n",
           "kovra.ini check: Value of \"ReadLineRecallCount\" exceed maximum limit, applied maximum supported"
           " value (200 given, 128 used).\r\n"})
    EXPECT_NE(log.find(line), std::string::npos) << line << "\nlog:\n" << log;
  EXPECT_EQ(log.find("\"DBCacheSize\""), std::string::npos) << "a value within its limits is not logged\n" << log;
  stop();
}

}  // namespace
}  // namespace kovra::test
