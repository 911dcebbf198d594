// The structured system variables run by the real program on a test instance: the error
// of every operation each one refuses, ^$LOCK seen from a second engine, ^$DEVICE over the
// device table.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "tests/engine/line_cases.h"

namespace kovra::test {
namespace {

// The line run behind a trap that writes $ECODE.
std::string ecode_of(const std::string& line) { return behind_trap("W $EC", line); }

// A session that ran `line` and waits for more input.
std::unique_ptr<EngineProcess> session_after(const std::string& line) {
  auto engine = std::make_unique<EngineProcess>(std::vector<std::string>{"-std"});
  engine->write(line + " W \"up\"\n");
  EXPECT_TRUE(engine->read_until("up")) << engine->out;
  return engine;
}

// Runs a line in the session and waits for `mark`, which the line writes last.
void run_in(EngineProcess& engine, const std::string& line, const std::string& mark) {
  engine.out.clear();
  engine.write(line + " W \"" + mark + "\"\n");
  EXPECT_TRUE(engine.read_until(mark)) << line << ": " << engine.out;
}

// Operation × variable → $ECODE.
TEST_F(EngineTest, SsvnErrorMatrix) {
  const std::string no_job = "4000001";  // a process id without a job table entry
  const struct {
    std::string line;
    const char* ecode;
  } cases[] = {
      {"W ^$FOO(1)", ",M60,"},
      {"W $D(^$FOO(1))", ",M60,"},
      {"W $D(^$J(1,2))", ",M38,"},
      {"S ^$JOB(1)=1", ",M29,"},
      {"S ^$LOCK(\"^X\")=1", ",M29,"},
      {"S ^$ROUTINE(\"A\")=1", ",M29,"},
      {"W $O(^$JOB(\"\"),-1)", ",ZFUNCTION,"},
      {"W $Q(^$JOB(\"\"),-1)", ",ZFUNCTION,"},
      {"W $G(^$GLOBAL(\"X\"))", ",ZSSVN VALUE,"},
      {"W ^$GLOBAL(\"X\")", ",ZSSVN VALUE,"},
      {"W $D(^$GLOBAL(\"X\"),v)", ",ZFUNCTION,"},
      {"W $D(^$G(\"^X(1)\"))", ",M38,"},
      {"W $D(^$G(\"^$J(1)\"))", ",M38,"},
      {"W $O(^$G(\"^|\"\"NOPE\"\"|X\"))", ",M26,"},
      {"W $D(^$ROUTINE(\"1X\"))", ",M38,"},
      {"W $D(^$ROUTINE(1))", ",M38,"},
      {"W ^$ROUTINE(\"AB\")", ",ZSSVN VALUE,"},
      {"K ^$ZS(1)", ",M29,"},
      {"W $D(^$ZSYSTEM(1))", ",ZFUNCTION,"},
      {"W $O(^$ZS(1))", ",ZFUNCTION,"},
      {"W $G(^$ZS(1))", ",ZSSVN VALUE,"},
      {"K ^$DEVICE(\"x\")", ",M29,"},
      {"W $G(^$DEVICE(\"x\"))", ",ZSSVN VALUE,"},
      {"W $D(^$DEVICE(\"|STD|\"),v)", ",ZFUNCTION,"},
      {"W $O(^$DEVICE(\"\"),-1)", ",ZFUNCTION,"},
      {"K ^$JOB($J)", ",M22,"},
      {"K ^$JOB(" + no_job + ")", ",M23,"},
      {"W ^$JOB(" + no_job + ")", ",ZSSVN VALUE,"},
      {"W $D(^$JOB(4294967297))", ",M38,"},
      {"W $D(^$JOB(-1))", ",M38,"},
      {"K ^$JOB(4294967296+$J)", ",M38,"},
      {"K ^$ROUTINE(\"\")", ",M38,"},
      {"W $D(^$LOCK(\"^$J(1)\"))", ",M38,"},
      {"W $D(^$L(\"^X\",1))", ",M38,"},
      {"W ^$LOCK(\"^NOTLOCKED\")", ",M38,"},
  };
  for (const auto& c : cases) EXPECT_EQ(x_output(ecode_of(c.line)), c.ecode) << c.line;
  // Every letter case names the same variable; what refuses a value gives no value.
  expect_outputs({
      {"W $D(^$job($J)),$D(^$Job(" + no_job + ")),$G(^$LOCK(\"^NOTLOCKED\"),\"none\")", "10none"},
  });
}

TEST_F(EngineTest, LockShowsAnotherEnginesLocks) {
  auto a = session_after("L ^X(1)");
  const std::string a_pid = std::to_string(a->pid());
  EXPECT_EQ(x_output("W $D(^$LOCK(\"^X(1)\")),$D(^$LOCK(\"^X(1)\"),v),\"|\",v"), "11|" + a_pid + ":1");
  run_in(*a, "L +^X(1,2)", "both");
  EXPECT_EQ(x_output("W $D(^$LOCK(\"^X(1)\")),\"|\",$O(^$L(\"\")),\"|\",$O(^$L(\"\"),-1),\"|\",$Q(^$L(\"\"))"),
            "11|^|\"USER\"|X(1)|^|\"USER\"|X(1,2)|^$LOCK(\"^|\"\"USER\"\"|X(1)\")");
  EXPECT_EQ(x_output("W $O(^$L(\"^X(1)\")),\"|\",$O(^$L(\"^X(1,2)\")),\"|\",$G(^$L(\"^X(1,2)\"))"),
            "^|\"USER\"|X(1,2)||" + a_pid + ":1");
  run_in(*a, "L -^X(1)", "child");
  EXPECT_EQ(x_output("W $D(^$LOCK(\"^X(1)\"))"), "10");
  run_in(*a, "L ", "none");  // argumentless: two spaces before the next command
  EXPECT_EQ(x_output("W $D(^$LOCK(\"^X(1)\")),$O(^$L(\"\"))"), "0");

  // Another engine's KILL is refused; the holder's own releases.
  run_in(*a, "L ^X(1)", "again");
  EXPECT_EQ(x_output(ecode_of("K ^$LOCK(\"^X(1)\")")), ",M29,");
  EXPECT_EQ(x_output("L +^X(1):0 W $T"), "0") << "the lock went with the refused KILL";
  run_in(*a, "K ^$LOCK(\"^X(1)\") W $D(^$LOCK(\"^X(1)\"))", "own");
  EXPECT_NE(a->out.find("0own"), std::string::npos) << a->out;
  EXPECT_EQ(x_output("L +^X(1):0 W $T"), "1");
}

TEST_F(EngineTest, DeviceWalksTheDeviceTable) {
  expect_outputs({
      {"O \"|NULL|a\" W $D(^$DEVICE(\"|NULL|a\")),\"/\",$O(^$DEVICE(\"\")),\"/\",$O(^$DEVICE(\"|NULL|a\"))",
       "1/|NULL|a/|STD|"},
      {"W $D(^$DEVICE(\"|NULL|a\")),$D(^$D(\"|STD|\")),\"/\",$O(^$D(\"|STD|\")),\"/\",$Q(^$D(\"\"))",
       "01//^$DEVICE(\"|STD|\")"},
      {"O \"|NULL|q\"\"x\" W $Q(^$DEVICE(\"\"))", "^$DEVICE(\"|NULL|q\"\"x\")"},
  });
}

TEST_F(EngineTest, RoutineShowsStoredSources) {
  expect_outputs({
      {"S ^ROUTINE(\"AB\",0)=1,^ROUTINE(\"AB\",1)=\"AB Q\" W $D(^$ROUTINE(\"AB\")),$O(^$ROUTINE(\"\"))", "1AB"},
      {"K ^$ROUTINE(\"AB\") W $D(^ROUTINE(\"AB\")),$D(^$R(\"AB\"))", "00"},
  });
}

}  // namespace
}  // namespace kovra::test
