// The inter-job debugger through the real program: debugger sessions driven through
// standard input control target engines of the same instance that run stored routines.
#include <gtest/gtest.h>

#include <signal.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "engine/storage/shared/db_event.h"
#include "tests/engine/engine_fixture.h"
#include "tests/support/probe_runner.h"

namespace kovra::test {
namespace {

// DBGT counts in ^DBGT(name) over L1 with a short HANG; errors are recorded in ^DBGT("err")
// and end it. OTHER's function changes routine when a debugger evaluates it; E fails two
// levels down.
const std::vector<std::string> kDbgt = {
    "DBGT S $ET=\"S ^DBGT(\"\"err\"\")=$ZE H\",x=\"seen\",n=$G(n,\"DBGT\"),^DBGT(n,\"level\")=$ST,^DBGT(n,\"mode\")=$ST(0)",
    "L1 S ^DBGT(n)=$G(^DBGT(n))+1 H .02",
    " G L1",
};
const std::vector<std::string> kOther = {"OTHER Q", "F() Q \"from other\"_$T(+0)", "H() H", "E() Q $$D", "D() Q 1/0"};
// STEP stays at its level 1 but for SUB at level 2.
const std::vector<std::string> kStep = {
    "STEP S ^STEP=0",
    "L1 D SUB H .02",
    " G L1",
    "SUB S ^STEP=^STEP+1 Q",
};

struct DebugTest : EngineTest {
  // The counting loops journal every SET: a journal daemon drains the buffer.
  void SetUp() override {
    EngineTest::SetUp();
    journal_daemon = start_program(KOVRA_JD_PATH);
    ASSERT_GT(journal_daemon, 0);
    store("DBGT", kDbgt);
    store("OTHER", kOther);
    store("STEP", kStep);
  }
  void TearDown() override {
    if (journal_daemon > 0) {
      EXPECT_TRUE(stop_program(journal_daemon, ev_jd_exit, kHangMs).success());
    }
    EngineTest::TearDown();
  }

  // Stores and compiles a routine; `keep_source` false removes its source afterwards.
  static void store(const std::string& name, const std::vector<std::string>& lines, bool keep_source = true) {
    std::string line = "S ^ROUTINE(\"" + name + "\",0)=" + std::to_string(lines.size());
    for (size_t i = 0; i < lines.size(); ++i)
      line += ",^ROUTINE(\"" + name + "\"," + std::to_string(i + 1) + ")=" + quoted(lines[i]);
    EXPECT_EQ(x_output(line + " W $V(\"ROU\",\"c\",\"" + name + "\")"), "0") << name;
    if (!keep_source) x_output("K ^ROUTINE(\"" + name + "\")");
  }

  static std::string quoted(const std::string& text) {
    std::string out = "\"";
    for (const char c : text) out += c == '"' ? std::string("\"\"") : std::string(1, c);
    return out + "\"";
  }

  // A target running `line`, started once its loop has gone round: the first pass falls
  // into L1 from the line above (its place "+2^DBGT"), every later one comes by GOTO L1
  // (its place "L1^DBGT").
  static std::unique_ptr<EngineProcess> target(const std::string& n, const std::string& entry = "^DBGT") {
    auto t = std::make_unique<EngineProcess>(std::vector<std::string>{"-x", "S n=\"" + n + "\" D " + entry});
    EXPECT_TRUE(eventually([&] { return count(n) > 1; })) << n << " does not count: " << t->out;
    return t;
  }

  static long count(const std::string& n) { return std::atol(x_output("W +$G(^DBGT(\"" + n + "\"))").c_str()); }
  // True once the count stays the same over half a second.
  static bool stands(const std::string& n) {
    const long before = count(n);
    platform_sleep_ms(500);
    return count(n) == before;
  }
  static bool moves(const std::string& n) {
    const long before = count(n);
    return eventually([&] { return count(n) > before + 2; });
  }

  pid_t journal_daemon = -1;
};

// A debugger session: each line's output between marks.
class Debugger {
 public:
  Debugger() : engine_(std::vector<std::string>{"-std"}) {}
  std::string ask(const std::string& line) {
    const std::string open = "<" + std::to_string(++asked_) + "<", close = ">" + std::to_string(asked_) + ">";
    engine_.write("W \"" + open + "\" " + line + " W \"" + close + "\",!\n");
    if (!engine_.read_until(close)) {
      ADD_FAILURE() << line << ": " << engine_.out;
      return "";
    }
    const size_t from = engine_.out.find(open) + open.size();
    const std::string said = engine_.out.substr(from, engine_.out.find(close) - from);
    engine_.out.erase(0, engine_.out.find(close) + close.size());
    return said;
  }
  // $VIEW("DBG",...) with the arguments after the code.
  std::string view(int code, const std::string& rest) {
    return ask("W $V(\"DBG\"," + std::to_string(code) + (rest.empty() ? "" : "," + rest) + ")");
  }
  EngineProcess& engine() { return engine_; }

 private:
  EngineProcess engine_;
  int asked_ = 0;
};

std::string pid_of(const EngineProcess& e) { return std::to_string(e.pid()); }

TEST_F(DebugTest, AttachLookAndEnd) {
  auto t = target("DBGT");
  const std::string tp = pid_of(*t);
  Debugger d1;
  Debugger d2;
  EXPECT_EQ(d1.view(1001, tp), "0");
  EXPECT_EQ(d1.view(1000, tp), "7");
  ASSERT_TRUE(eventually([&] { return stands("DBGT"); })) << "the attach did not stop the target";
  // Another debugger is refused; no target, or a count or code that does not fit, is told.
  EXPECT_EQ(d2.view(1001, tp) + d2.view(1002, tp) + d2.view(1003, tp) + d2.view(1006, tp + ",\"1\""), "2222");
  EXPECT_EQ(d2.ask("W $V(\"DBG\",1000,$J),$V(\"DBG\",1000,4000001)"), "11");
  const struct {
    int code;
    std::string rest;
  } misfits[] = {
      {1004, tp},        {1004, tp + ",-3,\"L1\",0,0,\"USER\""}, {1005, tp + ",0,\"USER\""},
      {1006, tp},        {1007, tp + ",1,2"},                   {1008, tp},
      {999, tp},         {1011, tp},
  };
  for (const auto& m : misfits) EXPECT_EQ(d2.view(m.code, m.rest), "-1") << m.code << "," << m.rest;

  // Looks into the stopped target.
  EXPECT_EQ(d1.ask("S dbg=\"old\" W $V(\"DBG\",1006," + tp + ",\"x\"),\"|\",dbg,\"|\",dbgerr"), "0|seen|");
  // An error deep inside an evaluation leaves the target's $STACK(-1) as it was.
  const std::string top = "W $V(\"DBG\",1006," + tp + ",\"$ST(-1)\"),\"|\",dbg";
  const std::string before = d1.ask(top);
  EXPECT_NE(d1.ask("W $V(\"DBG\",1006," + tp + ",\"$$E^OTHER\"),\"|\",dbgerr").find("<DIVIDE>"), std::string::npos);
  EXPECT_EQ(d1.ask(top), before);
  for (const std::string expr : {"1/0", "1+"}) {
    const std::string out =
        d1.ask("S dbg=\"old\" W $V(\"DBG\",1006," + tp + "," + quoted(expr) + "),\"|\",dbg,\"|\",dbgerr");
    EXPECT_EQ(out.substr(0, 6), "0|old|") << expr;
    EXPECT_NE(out.find(expr == "1/0" ? "<DIVIDE>" : "<SYNTAX>"), std::string::npos) << out;
  }
  EXPECT_EQ(d1.ask("W $V(\"DBG\",1006," + tp + ",\"$$F^OTHER\"),\"|\",dbg"), "0|from otherOTHER");
  EXPECT_EQ(d1.ask("S dbg=\"old\" W $V(\"DBG\",1006," + tp + ",\"$$H^OTHER\"),\"|\",dbg,\"|\",dbgerr"), "0|old|<HALT>")
      << "a HALT ends the evaluation only";
  EXPECT_EQ(d1.view(1000, tp), "7");
  EXPECT_EQ(d1.ask("W $V(\"DBG\",1007," + tp + ",4),\"|\",dbg"), "0|" + tp);
  const std::string level = x_output("W ^DBGT(\"DBGT\",\"level\")");
  EXPECT_EQ(d1.ask("W $V(\"DBG\",1008," + tp + ",-1),\"|\",dbg"), "0|" + level);
  EXPECT_EQ(d1.ask("S dbg=\"x\" W $V(\"DBG\",1008," + tp + "," + level + "+1),\"|\",dbg,\"|\""), "0||");
  EXPECT_EQ(d1.ask("W $V(\"DBG\",1008," + tp + ",0),\"|\",$LG(dbg,1)=^DBGT(\"DBGT\",\"mode\"),$LG(dbg,2)"), "0|1@");
  EXPECT_EQ(d1.ask("W $V(\"DBG\",1008," + tp + "," + level + "),\"|\",$LG(dbg,1),\"|\",$E($LG(dbg,2),1,2),$P($LG(dbg,2),\"^\",2)"),
            "0|DO|L1DBGT") << "parked in the loop at L1";

  // Runs on, in its own code; a running target is not looked into.
  EXPECT_EQ(d1.view(1010, tp), "0");
  EXPECT_TRUE(moves("DBGT")) << "1010 did not let the target run";
  EXPECT_EQ(x_output("W $D(^DBGT(\"err\"))"), "0") << x_output("W $G(^DBGT(\"err\"))");
  EXPECT_EQ(d1.ask("S dbg=\"d\",dbgerr=\"e\" W $V(\"DBG\",1006," + tp + ",\"x\"),dbg,dbgerr"), "3de");
  EXPECT_EQ(d1.view(1000, tp), "5");

  // The end.
  EXPECT_EQ(d1.view(1009, tp), "0");
  EXPECT_TRUE(t->wait().exited);
  EXPECT_TRUE(eventually([&] { return rt_job_exists(t->pid()) == 0; }));
  EXPECT_TRUE(eventually([&] { return d1.view(1000, tp) == "1"; }));
}

TEST_F(DebugTest, BreakpointsFireWhereTheSourceIsStored) {
  store("NOSRC", {"NOSRC S ^DBGT(\"NOSRC\")=0", "L1 S ^DBGT(\"NOSRC\")=^DBGT(\"NOSRC\")+1 H .02", " G L1"}, false);
  store("%DBGP", {"%DBGP S ^DBGT(\"%\")=0", "L1 S ^DBGT(\"%\")=^DBGT(\"%\")+1 H .02", " G L1"});
  auto t = target("DBGT");
  auto plain = target("NOSRC", "^NOSRC");
  auto percent = target("%", "^%DBGP");
  Debugger d;
  for (const EngineProcess* e : {t.get(), plain.get(), percent.get()}) EXPECT_EQ(d.view(1001, pid_of(*e)), "0");
  const std::string tp = pid_of(*t);
  EXPECT_EQ(d.view(1004, tp + ",-3,\"L1\",0,0,\"USER\",\"DBGT\""), "0");
  EXPECT_EQ(d.view(1004, pid_of(*plain) + ",-3,\"L1\",0,0,\"USER\",\"NOSRC\""), "0");
  EXPECT_EQ(d.view(1004, pid_of(*percent) + ",-3,\"L1\",0,0,\"NOWHERE\",\"%DBGP\""), "0");
  for (const EngineProcess* e : {t.get(), plain.get(), percent.get()}) EXPECT_EQ(d.view(1010, pid_of(*e)), "0");

  // The persistent place stops DBGT at L1 again and again.
  for (int round = 0; round < 3; ++round) {
    EXPECT_TRUE(eventually([&] { return d.view(1000, tp) == "7"; })) << "round " << round;
    EXPECT_TRUE(stands("DBGT"));
    EXPECT_EQ(d.ask("W $V(\"DBG\",1008," + tp + ",-1) S l=dbg W $V(\"DBG\",1008," + tp + ",l),$LG(dbg,2)"),
              "00L1^DBGT");
    if (round < 2) {
      EXPECT_EQ(d.view(1010, tp), "0");
    }
  }
  // A %-routine's place fires in any namespace; one without stored source never stops.
  EXPECT_TRUE(eventually([&] { return d.view(1000, pid_of(*percent)) == "7"; }));
  EXPECT_TRUE(moves("NOSRC"));
  EXPECT_EQ(d.view(1000, pid_of(*plain)), "5");

  // Removed, DBGT runs on after 1010.
  EXPECT_EQ(d.view(1005, tp + ",0,\"USER\",\"DBGT\""), "0");
  EXPECT_EQ(d.view(1010, tp), "0");
  EXPECT_TRUE(moves("DBGT"));
  EXPECT_EQ(d.view(1000, tp), "5");
  for (const EngineProcess* e : {t.get(), plain.get(), percent.get()}) EXPECT_EQ(d.view(1002, pid_of(*e)), "0");
}

// A step point for level 1, set in SUB at level 2, passes the QUIT back to level 1 and
// fires at the next place there: the line after L1's.
TEST_F(DebugTest, StepPointFiresAtTheNextPlaceOnItsLevel) {
  auto t = std::make_unique<EngineProcess>(std::vector<std::string>{"-x", "D ^STEP"});
  ASSERT_TRUE(eventually([] { return std::atol(x_output("W +$G(^STEP)").c_str()) > 0; }));
  const std::string tp = pid_of(*t);
  Debugger d;
  EXPECT_EQ(d.view(1001, tp), "0");
  EXPECT_EQ(d.view(1004, tp + ",-3,\"SUB\",0,0,\"USER\",\"STEP\""), "0");
  EXPECT_EQ(d.view(1010, tp), "0");
  ASSERT_TRUE(eventually([&] { return d.view(1000, tp) == "7"; }));
  EXPECT_EQ(d.ask("W $V(\"DBG\",1008," + tp + ",-1),dbg"), "02");
  EXPECT_EQ(d.view(1005, tp + ",0,\"USER\",\"STEP\""), "0");
  EXPECT_EQ(d.view(1004, tp + ",1,\"\",0,0,\"\",\"\""), "0");
  EXPECT_EQ(d.view(1010, tp), "0");
  ASSERT_TRUE(eventually([&] { return d.view(1000, tp) == "7"; }));
  EXPECT_EQ(d.ask("W $V(\"DBG\",1008," + tp + ",-1),dbg,$V(\"DBG\",1008," + tp + ",1),$LG(dbg,2)"), "010L1+1^STEP");
  EXPECT_EQ(d.view(1002, tp), "0");
}

// A debugger killed while its target is stopped: the target runs on by itself, and the
// -clear of the debugger finds nothing that fails.
TEST_F(DebugTest, ATargetOutlivesItsDebugger) {
  auto t = target("DBGT");
  const std::string tp = pid_of(*t);
  auto d = std::make_unique<Debugger>();
  EXPECT_EQ(d->view(1001, tp), "0");
  ASSERT_TRUE(eventually([&] { return stands("DBGT"); }));
  const pid_t dead = d->engine().pid();
  ASSERT_EQ(::kill(dead, SIGKILL), 0);
  EXPECT_TRUE(d->engine().wait().signaled);
  EXPECT_TRUE(moves("DBGT")) << "the target stayed parked";
  const size_t before = log_text().size();
  const EngineResult cleared = run_engine({"-clear", std::to_string(dead)});
  EXPECT_TRUE(cleared.exit.success()) << cleared.out << log_text().substr(before);
  EXPECT_EQ(log_text().substr(before).find("not detached"), std::string::npos) << log_text().substr(before);
  EXPECT_EQ(x_output("W $V(\"DBG\",1001," + tp + "),$V(\"DBG\",1002," + tp + ")"), "00") << "the target is free";
}

// One registration brings one job; sessions that start later run.
TEST_F(DebugTest, TheNextJobStopsAtItsStart) {
  Debugger d;
  EXPECT_EQ(d.ask("W $V(\"DBG\",1014),$V(\"DBG\",1014),$V(\"DBG\",1016),$V(\"DBG\",1016)"), "0200");
  const std::string loop = "S ^NJ($J)=0 F  S ^NJ($J)=^NJ($J)+1 H .02";
  EngineProcess a({"-x", loop});
  EngineProcess b({"-x", loop});
  const std::string ap = pid_of(a), bp = pid_of(b);
  // The debugger looks through its own session: any new one would start while registered.
  std::string stopped, running;
  ASSERT_TRUE(eventually([&] {
    for (const auto& [one, other] : {std::pair{ap, bp}, std::pair{bp, ap}})
      if (d.view(1000, one) == "7") std::tie(stopped, running) = std::tie(one, other);
    return !stopped.empty();
  })) << "neither stopped at its start";
  EXPECT_TRUE(eventually([&] { return d.ask("W $D(^NJ(" + running + "))") == "1"; })) << "the other does not run";
  EXPECT_EQ(d.ask("W $D(^NJ(" + stopped + ")),$V(\"DBG\",1000," + running + ")"), "05");
  EXPECT_EQ(d.view(1016, ""), stopped);
  EXPECT_EQ(d.ask("W $V(\"DBG\",1016),$V(\"DBG\",1000," + stopped + ")"), "47");
  EXPECT_EQ(d.view(1010, stopped), "0");
  EXPECT_TRUE(eventually([&] { return d.ask("W $D(^NJ(" + stopped + "))") == "1"; }));
  EXPECT_EQ(d.view(1015, ""), "-1");
}

// A target that never serves the mailbox: the command gives 1 after the bound, the late
// claim writes nothing, and the next request of the instance is answered.
TEST_F(DebugTest, ATargetThatNeverServesIsGivenUp) {
  auto t = target("DBGT");
  RunningProbe late;
  start_probe(late, {"proc-late", "11000"});
  ASSERT_TRUE(late.wait_for_line("ready")) << "the probe did not make its control socket";
  EXPECT_EQ(x_output("W $V(\"DBG\",1001," + std::to_string(late.pid) + ")"), "1");
  EXPECT_EQ(x_output("W $LG(^$JOB(" + pid_of(*t) + "),2)"), "DBGT");
  EXPECT_TRUE(late.wait_for_line("answered=0")) << "the late claim wrote an answer";
}

}  // namespace
}  // namespace kovra::test
