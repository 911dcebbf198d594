// $VIEW's FILE area run by the real program on a test instance, in a folder of its own:
// kinds, sizes, attributes and times of files; deletes, moves, copies and folders; whole
// trees with links and wildcards; programs started with and without a wait; volumes.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <string>

#include "platform/process.h"
#include "tests/engine/line_cases.h"
#include "tests/support/process_state.h"
#include "tests/support/waits.h"

namespace kovra::test {
namespace {

namespace fs = std::filesystem;

// The trap writes $ECODE.
std::string written_ecode_after(const std::string& line, const std::string& then = "") {
  // The text in then is put straight behind W $EC in the trap, so it has to go on with that
  // command's arguments, as ",! R x" does, before it can start others.
  return behind_trap("W $EC" + then, line);
}

// TZ for the engines started while it lives; the test process's own is put back.
class ZoneScope {
 public:
  // The old value is copied into a string before setenv, since the pointer from getenv may no
  // longer hold after the environment changes.
  explicit ZoneScope(const char* zone) {
    if (const char* old = std::getenv("TZ")) old_ = old;
    setenv("TZ", zone, 1);
  }
  // A copy would put TZ back a second time, at the end of its own life.
  ZoneScope(const ZoneScope&) = delete;
  ZoneScope& operator=(const ZoneScope&) = delete;
  ~ZoneScope() {
    if (old_)
      setenv("TZ", old_->c_str(), 1);
    else
      unsetenv("TZ");
  }

 private:
  // Empty when TZ was not set at all, which the destructor restores with unsetenv; that differs
  // from a TZ set to an empty string.
  std::optional<std::string> old_;
};

// Gives each test an empty folder below the instance's home. The helpers put, content, mode_of and
// set_modified work on it directly from the test process, so results do not rest on what $VIEW
// itself reports.
struct ViewFileTest : EngineTest {
  void SetUp() override {
    EngineTest::SetUp();
    // Also clears what a run that was cut short left behind, as TearDown did not run then.
    fs::remove_all(dir);
    fs::create_directories(dir);
  }
  void TearDown() override {
    fs::remove_all(dir);
    EngineTest::TearDown();
  }

  std::string path(const std::string& name) const { return dir + name; }
  // The path as an M literal.
  std::string m(const std::string& name) const { return quoted(path(name)); }
  void put(const std::string& name, const std::string& bytes) const {
    // The stream is a temporary and closes at the end of the statement, so the bytes are in the
    // file before an engine looks at it.
    std::ofstream(path(name), std::ios::binary) << bytes;
  }
  std::optional<std::string> content(const std::string& name) const {
    // symlink_status looks at the name itself, so a link whose target is gone does not pass for a
    // missing file.
    if (!fs::exists(fs::symlink_status(path(name)))) return std::nullopt;
    return read_file(path(name));
  }
  mode_t mode_of(const std::string& name) const {
    struct stat st{};
    EXPECT_EQ(::stat(path(name).c_str(), &st), 0) << name;
    return st.st_mode & 07777;
  }
  void set_modified(const std::string& name, time_t seconds) const {
    // Sets the access time along with the modification time; the check of item 4 relies on this.
    const timespec times[2] = {{seconds, 0}, {seconds, 0}};
    // An ASSERT in a helper leaves only the helper: the test is marked failed but goes on.
    ASSERT_EQ(utimensat(AT_FDCWD, path(name).c_str(), times, 0), 0) << name;
  }

  // Ends in a slash, so names are simply appended and m("") is the folder itself.
  const std::string dir = test_installation().home + "viewfile/";
};

TEST_F(ViewFileTest, KindsSizesPathsAndAttributes) {
  put("f.txt", "hello");
  put(".hidden", "");
  put("ro.txt", "");
  fs::create_directory(path("d"));
  ::chmod(path("ro.txt").c_str(), 0444);  // chmod a-w
  // Item 22 gives the path with links resolved, and the home folder may itself lie behind one;
  // item 11 below is compared with the path as it was passed.
  const std::string real = fs::canonical(path("f.txt"));
  expect_outputs({
      {"W $V(\"FILE\",1," + m("f.txt") + "),$V(\"file\",1," + m("d") + "),$V(\"FILE\",1," + m("d/") + "),$V(\"FILE\",1," +
           m("none") + ")",
       "1220"},
      {"W $V(\"FILE\",5," + m("f.txt") + "),\"|\",$V(\"FILE\",5," + m("d") + "),\"|\",$V(\"FILE\",5," + m("none") + ")",
       "5||"},
      {"W $V(\"FILE\",22," + m("f.txt") + "),\"|\",$V(\"FILE\",22," + m("d") + "),\"|\",$V(\"FILE\",22," + m("none") +
           ")",
       real + "||"},
      {"W $V(\"FILE\",10," + m("f.txt") + "),\"|\",$V(\"FILE\",10," + m("ro.txt") + "),\"|\",$V(\"FILE\",10," + m("d") +
           "),\"|\",$V(\"FILE\",10," + m(".hidden") + "),\"|\",$V(\"FILE\",10," + m("none") + ")",
       "|R|D|H|-1"},
      {"W $V(\"FILE\",11," + m("f.txt") + "),\"|\",$V(\"FILE\",11," + m("none") + "),\"|\",$V(\"FILE\",12),\"|\"",
       path("f.txt") + "|||"},
      // A NUL byte: the failure result of each item; the path before it is not used.
      {"S n=" + m("f.txt") + "_$C(0)_\"x\" W $V(\"FILE\",1,n),\"|\",$V(\"FILE\",5,n),\"|\",$V(\"FILE\",10,n),\"|\","
                             "$V(\"FILE\",22,n),\"|\",$V(\"FILE\",2,n)",
       "0||-1||"},
  });
  // Read-only and back: every write bit cleared, then the owner's set again.
  ::chmod(path("f.txt").c_str(), 0664);
  // 0664 becomes 0444. Taking the attribute away then gives 0644, not 0664: the group's write bit
  // does not come back.
  EXPECT_EQ(x_output("W $V(\"FILE\",19," + m("f.txt") + ",\"R\"),$V(\"FILE\",10," + m("f.txt") + ")"), "1R");
  EXPECT_EQ(mode_of("f.txt"), 0444u);
  EXPECT_EQ(x_output("W $V(\"FILE\",19," + m("f.txt") + ",\"\"),\"|\",$V(\"FILE\",10," + m("f.txt") + ")"), "1|");
  EXPECT_EQ(mode_of("f.txt"), 0644u);
  EXPECT_EQ(x_output("W $V(\"FILE\",19," + m("none") + ",\"R\")"), "0");
}

TEST_F(ViewFileTest, TimesInTheZonesStandardTime) {
  put("t.txt", "");
  const std::string modified = "W $V(\"FILE\",2," + m("t.txt") + ")";
  {
    const ZoneScope berlin("Europe/Berlin");
    set_modified("t.txt", 1720000000);  // 2024-07-03 09:46:40 UTC, summer time in Berlin
    // 1720000000 is 19907 days and 35200 seconds. Day 47117 of $HOROLOG is 1970-01-01, so the day
    // is 47117 + 19907 = 67024, and standard time adds 3600 to give 38800. Summer time would give
    // 42400.
    EXPECT_EQ(x_output(modified), "67024,38800") << "one hour ahead of UTC, summer or not";
  }
  const ZoneScope utc("UTC");
  // Times before 1970 must round down to the earlier day: -86401 is day -2 and second 86399, hence
  // 47115,86399. Rounding towards zero would give a negative second.
  const struct {
    time_t seconds;
    const char* shown;
  } cases[] = {
      {1720000000, "67024,35200"},
      {2208988800, "72684,0"},      // 2040: past the 32-bit range
      {-86401, "47115,86399"},      // one second before 1969-12-31
      {0, "47117,0"},
  };
  for (const auto& c : cases) {
    set_modified("t.txt", c.seconds);
    EXPECT_EQ(x_output(modified), c.shown) << c.seconds;
  }
  // The access time is item 4; item 3 is the birth time, which a fresh file shares with
  // its modification time, and "" where the file system keeps none.
  EXPECT_EQ(x_output("W $V(\"FILE\",4," + m("t.txt") + ")"), "47117,0");
  put("new.txt", "");
  struct statx st{};
  // The kernel is asked directly whether this file system records a birth time; stx_mask tells
  // which of the requested fields were really filled in.
  ASSERT_EQ(statx(AT_FDCWD, path("new.txt").c_str(), 0, STATX_BTIME | STATX_MTIME, &st), 0);
  const std::string times = x_output("W $V(\"FILE\",3," + m("new.txt") + "),\"|\",$V(\"FILE\",2," + m("new.txt") + ")");
  const std::string born = times.substr(0, times.find('|'));
  if ((st.stx_mask & STATX_BTIME) == 0) {
    EXPECT_EQ(born, "");
  } else {
    // A precondition of the next check: if the clock passed a second between creating and writing
    // the file, the two items would rightly differ.
    ASSERT_EQ(st.stx_btime.tv_sec, st.stx_mtime.tv_sec) << "made and written in one second";
    EXPECT_EQ(born, times.substr(times.find('|') + 1));
    // utimensat cannot change the birth time, so item 3 has to stay the same while the
    // modification time goes to 1970.
    set_modified("new.txt", 0);
    EXPECT_EQ(x_output("W $V(\"FILE\",3," + m("new.txt") + ")"), born) << "not the modification time";
  }
  // Neither a file nor a folder, or missing: "".
  EXPECT_EQ(x_output("W $V(\"FILE\",2,\"/dev/null\"),\"|\",$V(\"FILE\",2," + m("none") + ")"), "|");
}

TEST_F(ViewFileTest, DeletesMovesCopiesAndFolders) {
  // The rows for item 9 show its overwrite rule: with the fifth argument left out or 1 an existing
  // target is kept and the result is 0; with 0 it is replaced, so b then reads "A". A refused call
  // has to leave both files as they were.
  const struct {
    const char* what;
    std::string line;
    std::string out;
    std::optional<std::string> a, b;  // the files after the line; none: missing
  } cases[] = {
      {"delete a file", "W $V(\"FILE\",6," + m("a") + ")", "1", std::nullopt, "B"},
      {"delete a missing file", "W $V(\"FILE\",6," + m("none") + ")", "0", "A", "B"},
      {"delete with a NUL", "W $V(\"FILE\",6," + m("a") + "_$C(0)_\"b\")", "0", "A", "B"},
      {"move onto an existing file", "W $V(\"FILE\",8," + m("a") + "," + m("b") + ")", "0", "A", "B"},
      {"move to a new name", "W $V(\"FILE\",8," + m("b") + "," + m("c") + ")", "1", "A", std::nullopt},
      {"copy onto an existing file", "W $V(\"FILE\",9," + m("a") + "," + m("b") + ")", "0", "A", "B"},
      {"copy with a true fifth argument", "W $V(\"FILE\",9," + m("a") + "," + m("b") + ",1)", "0", "A", "B"},
      {"copy with a fifth argument 0", "W $V(\"FILE\",9," + m("a") + "," + m("b") + ",0)", "1", "A", "A"},
      {"copy onto itself", "W $V(\"FILE\",9," + m("a") + "," + m("a") + ",0)", "0", "A", "B"},
      {"copy with a NUL", "W $V(\"FILE\",9," + m("a") + "," + m("b") + "_$C(0)_\"x\",0)", "0", "A", "B"},
      {"copy a folder", "W $V(\"FILE\",9," + m("d") + "," + m("c") + ",0)", "0", "A", "B"},
      {"rmdir a folder that is not empty", "W $V(\"FILE\",7," + m("d") + ")", "0", "A", "B"},
      {"mkdir whose parent is missing", "W $V(\"FILE\",16," + m("none/e") + ")", "0", "A", "B"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Built anew for each row, so no row depends on what an earlier one deleted or moved.
    fs::remove_all(dir);
    fs::create_directories(path("d"));
    put("d/x", "");
    put("a", "A");
    put("b", "B");
    EXPECT_EQ(x_output(c.line), c.out);
    EXPECT_EQ(content("a"), c.a);
    EXPECT_EQ(content("b"), c.b);
  }
  EXPECT_EQ(content("c"), std::nullopt) << "a folder is not copied as a file";

  // A copy keeps the mode and the modification time; a move keeps the bytes.
  ::chmod(path("a").c_str(), 0640);
  // A time far in the past, so that a copy merely stamped with the current time would not match.
  set_modified("a", 1000000000);
  EXPECT_EQ(x_output("W $V(\"FILE\",9," + m("a") + "," + m("c") + ")"), "1");
  EXPECT_EQ(content("c"), "A");
  EXPECT_EQ(mode_of("c"), 0640u);
  EXPECT_EQ(fs::last_write_time(path("c")), fs::last_write_time(path("a")));

  // Folders made and removed.
  EXPECT_EQ(x_output("W $V(\"FILE\",16," + m("e") + "),$V(\"FILE\",16," + m("e") + "),$V(\"FILE\",1," + m("e") +
                     "),$V(\"FILE\",7," + m("e") + "),$V(\"FILE\",1," + m("e") + ")"),
            "10210");
}

TEST_F(ViewFileTest, TreesNeverFollowLinks) {
  // The tree holds links to a file and a folder outside it.
  put("outside.txt", "keep");
  fs::create_directories(path("outdir"));
  put("outdir/inner.txt", "keep too");
  fs::create_directories(path("t/sub"));
  put("t/x.txt", "x");
  put("t/sub/y.txt", "y");
  // This link points to a file and the next one to a folder. Deleting the tree must remove the
  // links alone, which the contents of outside.txt and inner.txt show afterwards.
  fs::create_symlink(path("outside.txt"), path("t/link"));
  fs::create_directory_symlink(path("outdir"), path("t/sub/dirlink"));
  EXPECT_EQ(x_output("W $V(\"FILE\",15," + m("t") + "),$V(\"FILE\",1," + m("t") + ")"), "10");
  EXPECT_EQ(content("outside.txt"), "keep");
  EXPECT_EQ(content("outdir/inner.txt"), "keep too");
  EXPECT_EQ(x_output("W $V(\"FILE\",15," + m("none") + "),$V(\"FILE\",15," + m("none*") + ")"), "00");

  // Copied and moved into existing folders: inside them, links as links.
  fs::create_directories(path("s/sub"));
  put("s/a.txt", "a");
  put("s/sub/b.txt", "b");
  // A relative target, so the copy can be checked for the link's own text: "a.txt" must not turn
  // into a full path or a file.
  fs::create_symlink("a.txt", path("s/l"));
  fs::create_directories(path("into"));
  fs::create_directories(path("moved"));
  // The target folder exists, so the tree lands below it under its own name, as into/s.
  EXPECT_EQ(x_output("W $V(\"FILE\",17," + m("s") + "," + m("into") + ")"), "1");
  EXPECT_EQ(content("into/s/a.txt"), "a");
  EXPECT_EQ(content("into/s/sub/b.txt"), "b");
  ASSERT_TRUE(fs::is_symlink(path("into/s/l")));
  EXPECT_EQ(fs::read_symlink(path("into/s/l")), "a.txt");
  // s/sub exists, so the copy would go to s/sub/s, inside the tree that is being read, and could
  // go on finding its own output.
  EXPECT_EQ(x_output("W $V(\"FILE\",17," + m("s") + "," + m("s/sub") + ")"), "0") << "never into itself";

  // The source is gone after this, so the next copy starts from moved/s.
  EXPECT_EQ(x_output("W $V(\"FILE\",18," + m("s") + "," + m("moved") + ")"), "1");
  EXPECT_FALSE(fs::exists(path("s")));
  EXPECT_EQ(content("moved/s/sub/b.txt"), "b");
  EXPECT_EQ(fs::read_symlink(path("moved/s/l")), "a.txt");

  // A target that does not exist becomes the copy.
  EXPECT_EQ(x_output("W $V(\"FILE\",17," + m("moved/s") + "," + m("copy") + ")"), "1");
  EXPECT_EQ(content("copy/a.txt"), "a");

  // Wildcards in the last part take only what matches.
  fs::create_directories(path("w"));
  // The name "[x].txt" shows that brackets in a file's name are plain characters.
  for (const char* name : {"a.txt", "b.txt", "c.log", "[x].txt"}) put(std::string("w/") + name, name);
  fs::create_directories(path("txt"));
  EXPECT_EQ(x_output("W $V(\"FILE\",17," + m("w/*.txt") + "," + m("txt") + ")"), "1");
  // A set, because directory_iterator promises no order.
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(path("txt"))) names.insert(entry.path().filename());
  EXPECT_EQ(names, (std::set<std::string>{"a.txt", "b.txt", "[x].txt"}));
  // The ? stands for one character: a.txt and b.txt match, while [x].txt has three before the dot
  // and c.log another ending.
  EXPECT_EQ(x_output("W $V(\"FILE\",15," + m("w/?.txt") + ")"), "1");
  EXPECT_EQ(content("w/a.txt"), std::nullopt);
  EXPECT_EQ(content("w/[x].txt"), "[x].txt");
  EXPECT_EQ(content("w/c.log"), "c.log");
}

TEST_F(ViewFileTest, ProgramsRunAndTheirExitCodes) {
  fs::create_directories(path("there"));
  // With an empty folder argument the program runs in the engine's current folder, which it
  // inherits from this process.
  const std::string here = fs::current_path();
  // Item 21 waits and returns the exit code. A program ended by a signal gives 128 plus its
  // number, so SIGTERM (15) gives 143. A result of 0 is ambiguous: the program ended well or could
  // not be started.
  expect_outputs({
      {"W $V(\"FILE\",21,\"false\",\"\",\"\")", "1"},
      {"W $V(\"FILE\",21," + quoted("sh -c \"exit 7\"") + ",\"\",\"\")", "7"},
      {"W $V(\"FILE\",21," + quoted("sh -c \"kill -TERM $$\"") + ",\"s\",\"\")", "143"},
      {"W $V(\"FILE\",21," + quoted("sh -c \"pwd >" + path("here.txt") + "\"") + ",\"\",\"\")", "0"},
      {"W $V(\"FILE\",21," + quoted("sh -c \"pwd >where.txt\"") + ",\"\"," + m("there") + ")", "0"},
      // Started from its folder, with quotes and backslashes as Windows programs read them.
      {"W $V(\"FILE\",21," + quoted(R"(sh -c "printf '%s|' \"a b\" 'c\d' >args.txt")") + ",\"\"," + m("there") + ")",
       "0"},
      // What cannot start gives 0.
      {"W $V(\"FILE\",21,\"\",\"\",\"\"),$V(\"FILE\",21,\"no-such-program-here\",\"\",\"\"),"
       "$V(\"FILE\",20,\"true\",\"\"," + m("none") + "),$V(\"FILE\",21,\"true\"_$C(0)_\"x\",\"\",\"\")",
       "0000"},
  });
  EXPECT_EQ(content("here.txt"), here + "\n");
  EXPECT_EQ(content("there/where.txt"), path("there") + "\n");
  // printf repeats its format for each argument, so the two bars show that "a b" arrived as one
  // argument; the backslash in c\d stands before no quote and is kept.
  EXPECT_EQ(content("there/args.txt"), "a b|c\\d|");
}

TEST_F(ViewFileTest, AStartedProgramHasOnlyNullHandlesAndIsReaped) {
  // Item 20 returns the program's pid without waiting. R x and R y hold the engine between the
  // steps until the test sends a line.
  EngineProcess engine({"-x", "S p=$V(\"FILE\",20,\"sleep 30\",\"\",\"\") W p,! R x "
                              "S q=$V(\"FILE\",20,\"true\",\"\",\"\") W \"swept\",! R y"});
  ASSERT_TRUE(engine.read_lines(1)) << engine.out;
  const pid_t child = std::stoi(engine.out);
  // 0 is the result for a failed start, and kill with pid 0 would signal the test's own process
  // group.
  ASSERT_GT(child, 0);
  // The name changes with the exec, so from here on the program itself is looked at and not the
  // process about to become it.
  ASSERT_TRUE(eventually([&] { return platform_process_name(child) == "sleep"; }));
  EXPECT_EQ(getsid(child), child) << "a session of its own";
  // Right after the exec the loader still holds the libraries it maps open; a handle the
  // engine let through would stay.
  const std::set<std::string> null_handles{"0 /dev/null", "1 /dev/null", "2 /dev/null"};
  std::set<std::string> handles;
  EXPECT_TRUE(eventually([&] {
    // Each try starts from an empty set, or handles closed since the last try would still count.
    handles.clear();
    std::error_code error;
    for (const auto& entry : fs::directory_iterator("/proc/" + std::to_string(child) + "/fd", error)) {
      const fs::path target = fs::read_symlink(entry.path(), error);
      if (!error) handles.insert(entry.path().filename().string() + " " + target.string());  // else closed meanwhile
    }
    return handles == null_handles;
  })) << ::testing::PrintToString(handles);

  ASSERT_EQ(::kill(child, SIGKILL), 0);
  // The engine is held in R x, so the ended program stays a zombie until the engine collects it.
  ASSERT_TRUE(eventually([&] { return process_state(child) == 'Z'; })) << "ended, not reaped yet";
  engine.write("\n");
  ASSERT_TRUE(engine.read_until("swept\r\n")) << engine.out;
  // A zombie keeps its /proc entry, so a missing entry means it was reaped. "swept" is written
  // after the second start, which fixes the order.
  EXPECT_FALSE(fs::exists("/proc/" + std::to_string(child))) << "reaped when the next program started";
  engine.write("\n");
  EXPECT_TRUE(engine.finish().exit.success());
}

TEST_F(ViewFileTest, AWaitEndsOnCtrlCAndTheProgramRunsOn) {
  // The text after $EC runs inside the trap: once the interrupt is reported, the engine waits in R
  // x, then starts another program.
  EngineProcess engine({"-x", written_ecode_after("W \"waiting\",! S r=$V(\"FILE\",21,\"sleep 30\",\"\",\"\")",
                                          ",! R x S q=$V(\"FILE\",20,\"true\",\"\",\"\") W \"swept\",! R y")});
  ASSERT_TRUE(engine.read_until("waiting\r\n")) << engine.out;
  pid_t child = -1;
  // "waiting" is written before the program starts, so that output alone is not enough. Seeing the
  // single child named sleep makes sure the signal comes once the program is running.
  ASSERT_TRUE(eventually([&] {
    const std::vector<pid_t> children = children_of(engine.pid());
    if (children.size() != 1 || platform_process_name(children[0]) != "sleep") return false;
    child = children[0];
    return true;
  }));
  // Sent to the engine's pid alone, not to a process group, so the program would end only if the
  // engine took it down.
  ASSERT_EQ(::kill(engine.pid(), SIGINT), 0);
  ASSERT_TRUE(engine.read_until(",ZINTERRUPT,")) << engine.out;
  EXPECT_EQ(platform_process_name(child), "sleep") << "the program runs on";
  // A zombie can still show its name, so the state is checked as well.
  EXPECT_NE(process_state(child), 'Z');

  ASSERT_EQ(::kill(child, SIGKILL), 0);
  ASSERT_TRUE(eventually([&] { return process_state(child) == 'Z'; }));
  engine.write("\n");
  ASSERT_TRUE(engine.read_until("swept\r\n")) << engine.out;
  EXPECT_FALSE(fs::exists("/proc/" + std::to_string(child))) << "reaped once it had ended";
  engine.write("\n");
  EXPECT_TRUE(engine.finish().exit.success());
}

TEST_F(ViewFileTest, VolumeKindsAndSpace) {
  EXPECT_EQ(x_output("W $V(\"FILE\",13,\"/dev/shm\"),\"|\",$V(\"FILE\",13," + m("none") + "),\"|\",$V(\"FILE\",13,\"/proc\")"),
            "RAMDISK|1|FIXED");
  // Item 14 gives "total,free" for the folder and an empty string for a missing path, so the whole
  // output ends with the bar.
  const std::string space = x_output("W $V(\"FILE\",14," + m("") + "),\"|\",$V(\"FILE\",14," + m("none") + ")");
  const size_t comma = space.find(',');
  ASSERT_NE(comma, std::string::npos) << space;
  const uint64_t total = std::stoull(space.substr(0, comma));
  // stoull stops at the first character that is not a digit, here the bar.
  const uint64_t free = std::stoull(space.substr(comma + 1));
  EXPECT_GT(total, 0u);
  EXPECT_GE(total, free);
  EXPECT_EQ(space.substr(space.find('|')), "|");
}

}  // namespace
}  // namespace kovra::test
