#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "engine/storage/shared/db_lock_table.h"
#include "tests/engine/engine_fixture.h"
#include "tests/service/guarded_engine_fixture.h"
#include "tests/support/process_state.h"
#include "tests/support/engine_probes.h"

namespace kovra::test {
namespace {

// A session that ran `line` and is still up, waiting for more input.
std::unique_ptr<EngineProcess> session_after(const std::string& line, const std::vector<std::string>& args = {}) {
  std::vector<std::string> all = args;
  all.push_back("-std");
  auto engine = std::make_unique<EngineProcess>(all);
  engine->write((line.empty() ? "" : line + " ") + "W \"up\"\n");
  EXPECT_TRUE(engine->read_until("up")) << engine->out;
  return engine;
}

TEST_F(EngineTest, LocksOfOneEngineBlockAnotherByTheNameHierarchy) {
  const uint32_t empty = test::lock_table_bytes_in_use();
  auto holder = session_after("L ^X(1)");
  EXPECT_EQ(x_output("L +^X:0 W $T L +^X(2):0 W $T L +^X(1,5):0 W $T"), "010");
  // The second engine's ^X(2) went with its exit.
  EXPECT_EQ(x_output("L +^X(2):0 W $T"), "1");
  holder->write("L +^X(1),+^X(1) L -^X(1) W \"one\"\n");
  ASSERT_TRUE(holder->read_until("one"));
  EXPECT_EQ(x_output("L +^X(1):0 W $T"), "0") << "two counts of three given back";
  holder->write("L -^X(1),-^X(1) W \"none\"\n");
  ASSERT_TRUE(holder->read_until("none"));
  EXPECT_EQ(x_output("L +^X(1):0 W $T"), "1");
  EXPECT_TRUE(holder->finish().exit.success());
  EXPECT_EQ(test::lock_table_bytes_in_use(), empty);
}

TEST_F(EngineTest, TimedLockGivesUpAfterItsTimeout) {
  auto holder = session_after("L ^A");
  const int64_t start = platform_monotonic_ms();
  EXPECT_EQ(x_output("L +^A:1.5 W $T"), "0");
  const int64_t waited = platform_monotonic_ms() - start;
  EXPECT_GE(waited, 1450);
  // A waiter gets the name once it is free.
  auto waiter = session_after("", {});
  waiter->write("L +^A:30 W \"got \",$T\n");
  ASSERT_TRUE(eventually([&] { return pauses(waiter->pid()); })) << "the waiter waits";
  holder->write("L\n");
  EXPECT_TRUE(waiter->read_until("got 1")) << waiter->out;
}

// The parenthesised list takes every name or none, after the engine's earlier names
// went; a list of arguments is one LOCK per argument.
TEST_F(EngineTest, LockListTakesBothOrNeither) {
  auto other = session_after("L ^B");
  auto engine = session_after("L ^C");
  engine->write("L (^A,^B):0 W \"t=\",$T,!\n");
  ASSERT_TRUE(engine->read_until("t=0"));
  EXPECT_EQ(x_output("L ^A:0 W $T L ^C:0 W $T"), "11") << "^A never taken, ^C given up";
  other->write("L\n");
  engine->write("L (^A,^B):5 W \"u=\",$T,!\n");
  ASSERT_TRUE(engine->read_until("u=1"));
  EXPECT_EQ(x_output("L ^A:0 W $T L ^B:0 W $T"), "00");
  engine->write("L ^A,^B W \"v\",!\n");
  ASSERT_TRUE(engine->read_until("v"));
  EXPECT_EQ(x_output("L ^A:0 W $T L ^B:0 W $T"), "10");
}

// ^%X lives in %SYS whatever the current namespace: one lock. ^X of two namespaces are
// two globals: two locks.
TEST_F(EngineTest, PercentGlobalIsOneLockAcrossNamespaces) {
  auto holder = session_after("L ^%X,+^X", {"-nspace", "TEMP"});
  EXPECT_EQ(x_output("L ^%X:0 W $T L ^X:0 W $T L ^|\"TEMP\"|X:0 W $T"), "010");
}

// A waiter killed while it waits and then cleared leaves the table as before it came;
// the names it held go with the clean-up.
TEST_F(EngineTest, KilledWaiterLeavesNothingAfterTheCleanUp) {
  const uint32_t empty = test::lock_table_bytes_in_use();
  auto holder = session_after("L ^W");
  const uint32_t held = test::lock_table_bytes_in_use();
  ASSERT_GT(held, empty);
  auto waiter = session_after("L +^K(1),+^K(2)");
  waiter->write("L +(^V,^W)\n");
  ASSERT_TRUE(eventually([&] { return pauses(waiter->pid()); })) << "the waiter waits";
  const pid_t pid = waiter->pid();
  kill(pid, SIGKILL);
  waiter->finish();
  EXPECT_EQ(x_output("L ^K(1):0 W $T"), "0") << "a dead process's names stay until the clean-up";

  const EngineResult clear = run_engine({"-clear", std::to_string(pid)});
  EXPECT_TRUE(clear.exit.success()) << clear.exit.code << " " << log_text();
  EXPECT_EQ(test::lock_table_bytes_in_use(), held);
  EXPECT_EQ(x_output("L ^K(1):0 W $T L ^V:0 W $T L ^W:0 W $T"), "110");
  EXPECT_TRUE(holder->finish().exit.success());
  EXPECT_EQ(test::lock_table_bytes_in_use(), empty);
}

// Names at the edges of what a lock name holds: the longest global name, the most
// subscripts, string subscripts with quotes, a key just under the longest: each held by
// one engine and refused to another, with its ancestors, while its siblings are free;
// ^$LOCK lists them as written; a key past the longest is refused with SUBSCRIPT.
TEST_F(EngineTest, LockNamesAtTheirLimitsConflictAndListAsWritten) {
  const std::string long_name = "^ABCDEFGHIJKLMNOPQRSTUVWXYZabcde";
  std::string many = "^M(1";
  for (int i = 2; i <= 62; ++i) many += "," + std::to_string(i);
  const std::string wide = "S s=$TR($J(\"\",250),\" \",\"x\") ";
  auto holder = session_after(wide + "L +" + long_name + "(1),+" + many + "),+^Q(\"a\"\"b\",\"\"\"\"),+^N(s,s,s,s)");
  struct Case {
    std::string name;
    const char* taken;
  };
  const Case cases[] = {
      {long_name + "(1)", "0"},
      {long_name, "0"},
      {long_name + "(2)", "1"},
      {"^ABCDEFGHIJKLMNOPQRSTUVWXYZabcdf(1)", "1"},
      {many + ")", "0"},
      {"^M(1,2)", "0"},
      {many.substr(0, many.rfind(',')) + ",63)", "1"},
      {"^M(1,3)", "1"},
      {"^Q(\"a\"\"b\",\"\"\"\")", "0"},
      {"^Q(\"a\"\"b\")", "0"},
      {"^Q(\"a\"\"b\",\"\"\"\"\"\")", "1"},
      {"^Q(\"a\")", "1"},
      {"^N(s,s,s,s)", "0"},
      {"^N(s,s,s)", "0"},
      {"^N(s,s,s,\"y\")", "1"},
  };
  for (const Case& c : cases) EXPECT_EQ(x_output(wide + "L +" + c.name + ":0 W $T"), c.taken) << c.name;
  const std::string text = x_output("S n=\"\" F  S n=$O(^$LOCK(n)) Q:n=\"\"  W n,\"|\"");
  EXPECT_NE(text.find("^|\"USER\"|Q(\"a\"\"b\",\"\"\"\")|"), std::string::npos) << text;
  EXPECT_NE(text.find("^|\"USER\"|" + long_name.substr(1) + "(1)|"), std::string::npos) << text;
  EXPECT_NE(text.find("^|\"USER\"|" + many.substr(1) + ")|"), std::string::npos) << text;
  EXPECT_NE(text.find("^|\"USER\"|N(\"" + std::string(250, 'x')), std::string::npos) << text;
  const EngineResult past = run_engine({"-x", wide + "L +^N(s,s,s,s,s):0 W \"taken\""});
  EXPECT_EQ(past.out.find("taken"), std::string::npos) << past.out;
  EXPECT_NE(past.out.find("SUBSCRIPT"), std::string::npos) << past.out;
  EXPECT_TRUE(holder->finish().exit.success());
}

// The same through the service's guard: the engines register with its event listener,
// which runs the clean-up of one that dies.
using LockGuardTest = GuardedEngineTest;

TEST_F(LockGuardTest, GuardClearsAKilledWaitersNames) {
  const uint32_t empty = test::lock_table_bytes_in_use();
  auto holder = session_after("L ^W");
  const uint32_t held = test::lock_table_bytes_in_use();
  auto waiter = session_after("L +^K");
  waiter->write("W \"waiting\" L +^W(1)\n");
  ASSERT_TRUE(waiter->read_until("waiting"));
  const pid_t pid = waiter->pid();
  ASSERT_TRUE(eventually([&] {
    const std::vector<int32_t> guarded = svc_events_guarded();
    return std::find(guarded.begin(), guarded.end(), pid) != guarded.end();
  }));
  kill(pid, SIGKILL);
  waiter->finish();
  EXPECT_TRUE(eventually([&] { return rt_job_exists(pid) == 0; })) << log_text();
  EXPECT_EQ(test::lock_table_bytes_in_use(), held);
  EXPECT_EQ(x_output("L ^K:0 W $T"), "1");
  EXPECT_TRUE(holder->finish().exit.success());
  EXPECT_EQ(test::lock_table_bytes_in_use(), empty);
}

}  // namespace
}  // namespace kovra::test
