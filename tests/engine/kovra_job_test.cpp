// JOB run by the real program on a test instance: the parent a `kovra` session, the
// child the engine it starts, the stored routine ^JT what the child runs; and crafted
// streams fed to `kovra -job` by the test.
#include <gtest/gtest.h>

#include <signal.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "engine/runtime/process/rt_proc.h"
#include "engine/storage/shared/db_event.h"
#include "tests/engine/routine_fixture.h"
#include "tests/support/process_state.h"

namespace kovra::test {
namespace {

// 31 characters, and 9 more that begin another name when they stand alone.
const std::string kName31 = "abcdefghijklmnopqrstuvwxyzabcde";
const std::string kTail = "tailnamex";

const Lines kJobRoutine = {
    "JT S ^JT($J)=$ZPARENT_\"/\"_$G(x)_\"/\"_$D(y)_\"/\"_$G(y(1))_$G(y(2))_\"/\"_$ST(0)",
    " Q",
    "P(a,b,c) S ^JP=a_\"/\"_$D(b)_\"/\"_c",
    " Q",
    "N S ^JN=$G(" + kName31 + ")_\"/\"_$D(" + kTail + ")",
    " Q",
    "W F  H .05",
};

std::size_t open_descriptors(pid_t pid) {
  const std::filesystem::path folder = "/proc/" + std::to_string(pid) + "/fd";
  return std::size_t(std::distance(std::filesystem::directory_iterator(folder), std::filesystem::directory_iterator{}));
}

// Ended: a zombie not yet reaped, or gone.
bool ended(pid_t pid) {
  const char state = stat_state(process_stat(pid));
  return state == 'Z' || state == '?';
}

bool gone(pid_t pid) { return stat_state(process_stat(pid)) == '?'; }

// The line behind a trap that writes $ECODE and the "|" a Parent waits for.
std::string ecode_of(const std::string& line) {
  return "S $ET=\"W $EC,\"\"|\"\",! S $EC=\"\"\"\"\" " + line;
}

struct JobTest : RoutineEngineTest {
  void SetUp() override {
    RoutineEngineTest::SetUp();
    prepare();
  }

  // The engine in the installation folder, where JOB starts it from, and ^JT compiled.
  static void prepare() {
    const std::string engine = test_installation().home + "kovra";
    std::filesystem::remove(engine);
    std::filesystem::create_symlink(KOVRA_ENGINE_PATH, engine);
    source("JT", kJobRoutine);
    ASSERT_EQ(compile("JT"), "0");
  }

  static std::string global(const std::string& ref) { return x_output("W $G(" + ref + ")"); }
};

// What a Parent's line and its trap write last, so that each line can be waited for.
const std::string kLineEnd = "|\r\n";

// A session whose lines end with "|" and a new line, so that each can be waited for.
struct Parent {
  EngineProcess engine{{"-std"}};
  std::string run(const std::string& line) {
    engine.out.clear();
    engine.write(line + " W \"|\",!\n");
    if (!engine.read_until(kLineEnd)) return "(no end: " + engine.out + ")";
    return engine.out.substr(0, engine.out.size() - kLineEnd.size());
  }
};

// The child's pid from what a line wrote after "/".
pid_t child_of(const std::string& shown) {
  const std::size_t slash = shown.find('/');
  return slash == std::string::npos ? 0 : pid_t(std::atol(shown.c_str() + slash + 1));
}

TEST_F(JobTest, ChildGetsLocalsParentAndJobModeAndIsReapedByTheNextJob) {
  Parent parent;
  const std::string shown = parent.run("S x=5,y(1)=\"a\",y(2)=\"b\" J ^JT:(::\"x,y\"):5 W $T,$ZCHILD>0,\"/\",$ZCHILD");
  ASSERT_EQ(shown.substr(0, 3), "11/") << shown;
  const pid_t first = child_of(shown);
  ASSERT_GT(first, 0);
  const std::string expected = std::to_string(parent.engine.pid()) + "/5/10/ab/XECUTE,JOB";
  EXPECT_TRUE(eventually([&] { return global("^JT(" + std::to_string(first) + ")") == expected; }))
      << global("^JT(" + std::to_string(first) + ")");
  ASSERT_TRUE(eventually([&] { return ended(first); }));

  const pid_t second = child_of(parent.run("J ^JT:(::\"x\"):5 W $T,\"/\",$ZCHILD"));
  EXPECT_GT(second, 0);
  EXPECT_NE(second, first);
  EXPECT_TRUE(gone(first)) << "the first child was reaped when the second started";
  EXPECT_TRUE(eventually([&] { return global("^JT(" + std::to_string(second) + ")") != ""; }));
  EXPECT_TRUE(eventually([&] { return rt_job_exists(second) == 0; })) << "the child gave its entry back";
}

TEST_F(JobTest, ActualParametersByValueOmittedAndRefused) {
  EXPECT_EQ(x_output("K ^JP J P^JT(1,,\"z\") W $ZCHILD>0"), "1");
  EXPECT_TRUE(eventually([] { return global("^JP") == "1/0/z"; })) << global("^JP");

  const struct {
    const char* line;
    const char* ecode;
  } refused[] = {
      {"S x=1 J P^JT(.x)", ",M40,"},
      {"J P", ",ZJOB,"},  // direct mode has no routine
      {"J ^JT:(\"NOSUCH\")", ",M26,"},
      {"J ^JT:(\"X -clear 1\")", ",M26,"},
      {"J ^JT:(::\"a,,b\")", ",ZJOB,"},
      {"J ^JT:(::\",a\")", ",ZJOB,"},
      {"J ^JT:(::\"a,\")", ",ZJOB,"},
      {"J ^JT:(::\"a b\")", ",ZJOB,"},
      {"J ^JT:(::\"1a\")", ",ZJOB,"},
      {"J ^JT:(::\"\")", ",ZJOB,"},
      {"J ^JT:(:\"|TCP|1\")", ",ZFUNCTION,"},  // no TCP device is open
  };
  Parent parent;
  for (const auto& c : refused) {
    EXPECT_EQ(parent.run(ecode_of(c.line)), c.ecode) << c.line;
    EXPECT_EQ(children_of(parent.engine.pid()), std::vector<pid_t>{}) << c.line << ": nothing was started";
  }
}

TEST_F(JobTest, NamespaceParameterAndLongNames) {
  Parent parent;
  const pid_t child = child_of(parent.run("J ^JT:(\"USER\"):5 W $T,\"/\",$ZCHILD"));
  ASSERT_GT(child, 0);
  EXPECT_TRUE(eventually([&] { return global("^JT(" + std::to_string(child) + ")") != ""; }));

  // The whole run of letters and digits is one name, of which 31 characters count.
  const std::string forty = kName31 + kTail;
  ASSERT_EQ(forty.size(), 40u);
  EXPECT_EQ(parent.run("K ^JN S " + kName31 + "=\"v\"," + kTail + "=\"w\" J N^JT:(::\"" + forty + "\"):5 W $T"), "1");
  EXPECT_TRUE(eventually([] { return global("^JN") == "v/0"; })) << global("^JN");
}

TEST_F(JobTest, TimeOutOfZeroEndsAsZeroButWaitsForTheAnswer) {
  Parent parent;
  const std::string shown = parent.run("S x=1 J ^JT:(::\"x\"):0 W $T,$ZCHILD>0,\"/\",$ZCHILD");
  EXPECT_EQ(shown.substr(0, 3), "01/") << shown;
  EXPECT_TRUE(eventually([&] { return global("^JT(" + std::to_string(child_of(shown)) + ")") != ""; }));
}

// "::" leaves the job parameters out and gives the time-out, which sets $TEST as it does
// after "(:)": 0 after a time-out of 0, 1 when the child answered in time; written in the
// line, with actual parameters, or built at run time.
TEST_F(JobTest, EmptyJobParametersBeforeTheTimeOut) {
  Parent parent;
  for (const std::string job : {"J ^JT::", "J ^JT:(:):", "S j=\"^JT::\"_t J @j"}) {
    const std::string zero = parent.run("S t=0 " + (job.back() == ':' ? job + "0" : job) + " W $T");
    EXPECT_EQ(zero, "0") << job;
    const std::string shown = parent.run("S t=5 " + (job.back() == ':' ? job + "5" : job) + " W $T,\"/\",$ZCHILD");
    ASSERT_EQ(shown.substr(0, 2), "1/") << job << ": " << shown;
    const std::string ran = std::to_string(parent.engine.pid()) + "//0//XECUTE,JOB";
    EXPECT_TRUE(eventually([&] { return global("^JT(" + std::to_string(child_of(shown)) + ")") == ran; }))
        << job << ": " << global("^JT(" + std::to_string(child_of(shown)) + ")");
  }
  EXPECT_EQ(parent.run("K ^JP J P^JT(1,2,\"z\")::5 W $T"), "1");
  EXPECT_TRUE(eventually([] { return global("^JP") == "1/1/z"; })) << global("^JP");
}

struct JobLimitTest : JobTest {
  void SetUp() override {
    start_instance("ProcessLimit=10\r\n");
    prepare();
  }
};

// A full job table: the child answers "0", the JOB returns in time with no error.
TEST_F(JobLimitTest, FullTableGivesZeroChildAndNoError) {
  Parent parent;
  ASSERT_TRUE(eventually([&] { return rt_job_exists(parent.engine.pid()) == 1; }));
  std::vector<int32_t> fakes;
  for (int32_t fake = 2000000001; rt_job_count() < 10; ++fake) {
    ASSERT_EQ(rt_job_register(fake), fake);
    fakes.push_back(fake);
  }
  EXPECT_EQ(parent.run("S x=1 J ^JT:(::\"x\"):5 W $T,$ZCHILD,$EC"), "10");
  for (const int32_t fake : fakes) rt_job_unregister(fake);
}

// A stream fed to `kovra -job` by hand, with what the child shows and whether it
// answered and ran.
std::string u16(uint16_t x) { return std::string(reinterpret_cast<const char*>(&x), 2); }
std::string text(const std::string& s) { return u16(uint16_t(s.size())) + s; }

TEST_F(JobTest, CraftedStreamsAreCheckedBeforeUse) {
  const std::string entry = text("JT^|\"USER\"|JT");
  const std::string end = u16(0xFFFB);
  const std::string parameters_failed = "failed to get job parameters.";
  const struct {
    const char* what;
    std::string stream;
    const char* logged;  // null: answered "1" and ran
  } cases[] = {
      {"no actual list", entry + u16(0xFFFF) + text("x") + u16(4) + "1234" + end, nullptr},
      {"count 300", entry + u16(300) + std::string(600, '\0') + end, "failed to get job parameters."},
      {"count 64", entry + u16(64) + std::string(128, '\0') + end, "failed to get job parameters."},
      {"count -2", entry + u16(0xFFFE) + end, "failed to get job parameters."},
      {"value cut short", entry + u16(1) + u16(5) + "ab", "failed to get job parameters."},
      {"reference header", entry + u16(1) + u16(0xFFFC) + std::string(300, 'r') + end,
       "failed to get job parameters."},
      {"label cut short", u16(20) + "JT", "failed to get job label."},
      {"label not a string", u16(0xFFFF) + "abcd", "failed to get job label."},
  };
  for (const auto& c : cases) {
    ASSERT_EQ(x_output("K ^JT"), "");
    EngineProcess child({"-job", "-parent", "1", "-nspace", "USER"});
    const pid_t pid = child.pid();
    child.write(c.stream);
    const EngineResult r = child.finish();
    EXPECT_TRUE(r.exit.exited) << c.what;
    EXPECT_EQ(rt_job_exists(pid), 0) << c.what << ": no entry left behind";
    const std::string ran = global("^JT(" + std::to_string(pid) + ")");
    if (c.logged == nullptr) {
      EXPECT_EQ(r.out, "1") << c.what;
      EXPECT_EQ(ran, "1/" + std::string(c.stream.find(text("x")) != std::string::npos ? "1234" : "") + "/0//XECUTE,JOB")
          << c.what;
      continue;
    }
    EXPECT_EQ(r.out, "") << c.what << ": no answer";
    EXPECT_EQ(ran, "") << c.what << ": nothing ran";
    const std::string line = c.logged == parameters_failed
                                 ? "Process " + std::to_string(pid) + " " + parameters_failed
                                 : std::string("Process ") + c.logged;
    EXPECT_NE(log_text().find(line), std::string::npos) << c.what << ": " << log_text();
  }
}

// A child held at the start block cannot read: the parent's JOB waits without blocking
// in a write, and ends when the child dies, on Ctrl-C and on a terminate event, with
// none of its pipes left open.
TEST_F(JobTest, ParentWaitingForAChildThatCannotReadEndsCleanly) {
  Parent parent;
  const pid_t parent_pid = parent.engine.pid();
  // About 210 KB of locals: more than a pipe holds.
  ASSERT_EQ(parent.run("S s=$J(\"\",30000),(y(1),y(2),y(3),y(4),y(5),y(6),y(7))=s"), "");
  const std::size_t descriptors = open_descriptors(parent_pid);
  rt_job_block_start();

  // Each way of ending the wait: what it does to the waiting parent.
  const struct {
    const char* what;
    std::function<void(pid_t child)> end;
    const char* shown;
  } ways[] = {
      {"the child killed", [](pid_t child) { ::kill(child, SIGKILL); }, "done/0"},
      {"Ctrl-C", [&](pid_t) { ::kill(parent_pid, SIGINT); }, ",ZINTERRUPT,"},
  };
  for (const auto& way : ways) {
    parent.engine.out.clear();
    parent.engine.write(ecode_of("J ^JT:(::\"y\") W \"done/\",$ZCHILD") + " W \"|\",!\n");
    pid_t child = 0;
    ASSERT_TRUE(eventually([&] {
      const std::vector<pid_t> children = children_of(parent_pid);
      if (children.size() == 1 && !ended(children[0])) child = children[0];
      return child != 0;
    })) << way.what;
    ASSERT_TRUE(eventually([&] { return open_descriptors(parent_pid) > descriptors; })) << way.what;
    EXPECT_EQ(parent.engine.out, "") << way.what << ": the JOB waits";
    way.end(child);
    ASSERT_TRUE(parent.engine.read_until(kLineEnd)) << way.what << ": " << parent.engine.out;
    EXPECT_EQ(parent.engine.out, way.shown + kLineEnd) << way.what;
    EXPECT_EQ(open_descriptors(parent_pid), descriptors) << way.what << ": no pipe left open";
    if (!ended(child)) ::kill(child, SIGKILL);
    ASSERT_TRUE(eventually([&] { return ended(child); }));
  }

  // A terminate event ends the waiting session through its exit path.
  parent.engine.write("J ^JT:(::\"y\") W \"never\"\n");
  ASSERT_TRUE(eventually([&] { return open_descriptors(parent_pid) > descriptors; }));
  const std::vector<pid_t> children = children_of(parent_pid);
  rt_proc_signal(parent_pid, ctl_terminate);
  const EngineResult r = parent.engine.finish();
  EXPECT_TRUE(r.exit.exited);
  EXPECT_EQ(r.out.find("never"), std::string::npos) << r.out;
  EXPECT_EQ(rt_job_exists(parent_pid), 0);
  rt_job_unblock_start();
  for (const pid_t child : children) ::kill(child, SIGKILL);
}

}  // namespace
}  // namespace kovra::test
