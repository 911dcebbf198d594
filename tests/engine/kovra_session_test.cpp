#include <gtest/gtest.h>

#include <fcntl.h>
#include <pwd.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "engine/storage/shared/db_instance_create.h"
#include "platform/clock.h"
#include "tests/engine/engine_fixture.h"

namespace kovra::test {
namespace {

std::string not_up_text() {
  return "\r\nKovra server for " + test_installation().instance + " is not up. Start service and try again.\r\n";
}

TEST(KovraNotUp, NoInstanceTellsAndExitsOneAfterTwoSeconds) {
  const int64_t start = platform_monotonic_ms();
  const EngineResult r = run_engine({"-x", "WRITE 1+2,!"});
  EXPECT_GE(platform_monotonic_ms() - start, 1900) << "the message stays on screen 2 s";
  EXPECT_EQ(r.out, not_up_text());
  EXPECT_TRUE(r.exit.exited && !r.exit.signaled);
  EXPECT_EQ(r.exit.code, 1);
}

// Another user's instance of this name is no instance that is not up: the session is
// told that access is denied and whose instance it is.
TEST(KovraNotUp, AnotherUsersInstanceIsDeniedAndNamesItsOwner) {
  constexpr uid_t kOther = 65534;
  const std::string file = "/dev/shm/KVRsh-" + test_installation().instance;
  const int fd = open(file.c_str(), O_CREAT | O_EXCL | O_RDWR | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0) << file;
  const bool given = ftruncate(fd, 1 << 20) == 0 && fchown(fd, kOther, kOther) == 0;
  close(fd);
  if (!given) {
    unlink(file.c_str());
    GTEST_SKIP() << "giving an object to another user needs root";
  }
  const passwd* entry = getpwuid(kOther);
  const std::string owner = entry ? entry->pw_name : std::to_string(kOther);
  const EngineResult r = run_engine({"-x", "S ^RAN=1"});
  unlink(file.c_str());
  EXPECT_EQ(r.out.find("is not up"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("Access to Kovra server for " + test_installation().instance +
                       " is denied: it is the instance of user " + owner + " (uid 65534; " + file + " is theirs)"),
            std::string::npos)
      << r.out;
  EXPECT_TRUE(r.exit.exited && !r.exit.signaled);
  EXPECT_EQ(r.exit.code, 2);
}

TEST_F(EngineTest, SessionRefusedWhileTheInstanceStarts) {
  db_instance_set_start_phase(start_phase_starting);
  const EngineResult r = run_engine({"-x", "S ^RAN=1"});
  EXPECT_EQ(r.out, not_up_text());
  EXPECT_EQ(r.exit.code, 1);
  db_instance_set_start_phase(start_phase_running);
  EXPECT_EQ(x_output("W $D(^RAN)"), "0") << "no line of the refused session ran";
}

TEST_F(EngineTest, XLinesShowOutputAndErrors) {
  const struct {
    const char* line;
    const char* out;
    int exit_code;  // 2: an error no $ETRAP handled
  } cases[] = {
      {"WRITE 1+2,!", "3\r\n", 0},
      {"W X", "\r\n<UNDEFINED> *X\r\n", 2},
      {"S $ET=\"W 9\" W X", "9", 0},  // the trap handled it: nothing more is shown
      {"W $ST(0)", "XECUTE,STD", 0},
      {"   W 5   ", "5", 0},  // spaces trimmed
      {"", "", 0},
      {"W 1 H  W 2", "1", 0},
  };
  for (const auto& c : cases) {
    // Standard error is the pipe of standard output: the error is not shown twice.
    const EngineResult r = run_engine({"-x", c.line});
    EXPECT_EQ(r.out, c.out) << c.line;
    EXPECT_TRUE(r.exit.exited && r.exit.code == c.exit_code) << c.line << ": exit " << r.exit.code;
  }
}

TEST_F(EngineTest, SyntaxErrorOfAnXLineIsShownAndExitIsTwo) {
  const EngineResult r = run_engine({"-x", "W 1,"});
  EXPECT_EQ(r.out.rfind("\r\n<SYNTAX>", 0), 0u) << r.out;
  EXPECT_EQ(r.out.substr(r.out.size() - 2), "\r\n");
  EXPECT_EQ(r.exit.code, 2);
}

TEST_F(EngineTest, PipedLinesRunUntilTheEndOfInput) {
  const EngineResult r = run_engine({}, "W 1\n\nW 2\n");
  EXPECT_EQ(r.out, "12");
  EXPECT_TRUE(r.exit.success());

  // CR LF and an unterminated last line.
  const EngineResult crlf = run_engine({"-std"}, "W 3\r\nW 4");
  EXPECT_EQ(crlf.out, "34");
  EXPECT_TRUE(crlf.exit.success());

  // A loop line's error is shown and the loop goes on.
  const EngineResult err = run_engine({}, "W Y\nW 8\n");
  EXPECT_EQ(err.out, "\r\n<UNDEFINED> *Y\r\n8");
}

TEST_F(EngineTest, HaltEndsTheLoop) {
  const EngineResult r = run_engine({"-std"}, "W 1\nH\nW 2\n");
  EXPECT_EQ(r.out, "1");
  EXPECT_TRUE(r.exit.success());
}

TEST_F(EngineTest, XFileRunsEveryLineAndHaltEndsOnlyItsLine) {
  write_home_file("lines.m", "S ^F(1)=1 W \"a\"\n  H  W \"lost\"\n\n   S ^F(3)=3 W \"c\"  \n");
  EXPECT_EQ(x_output("@" + test_installation().home + "lines.m"), "ac");
  EXPECT_EQ(x_output("W ^F(1)+^F(3)"), "4");

  // A script that cannot be read is reported and refused, not taken as empty.
  const EngineResult missing = run_engine({"-x", "@" + test_installation().home + "missing.m"});
  EXPECT_EQ(missing.exit.code, 2);
  EXPECT_NE(missing.out.find("<NOTOPEN>"), std::string::npos) << missing.out;
  EXPECT_NE(missing.out.find("missing.m"), std::string::npos) << missing.out;
}

// Every -x runs, in the order given, a script among them; a text with new lines runs
// line by line, so that a FOR ends with its line.
TEST_F(EngineTest, EveryXRunsInOrderAndEachLineOfAText) {
  write_home_file("mid.m", "W \"m1\"\r\nW \"m2\"\n");
  const struct {
    std::vector<std::string> args;
    const char* out;
  } cases[] = {
      {{"-x", "W \"A\"", "-x", "W \"B\""}, "AB"},
      {{"-x", "W 1", "-x", "@" + test_installation().home + "mid.m", "-h", "-x", "W 3"}, "1m1m23"},
      {{"-x", "F i=1:1:3 W i\nW \"end\""}, "123end"},
      {{"-x", "W \"a\"\r\n\n  W \"b\"  \n", "-x", "W \"c\""}, "abc"},
      {{"-x", "W 1 H  W 2\nW 3"}, "13"},  // HALT ends its line only
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[1]);
    const EngineResult r = run_engine(c.args);
    EXPECT_EQ(r.out, c.out);
    EXPECT_TRUE(r.exit.success()) << r.out;
  }
  // An error ends its own line; the lines after it still run, and the run fails.
  const EngineResult failed = run_engine({"-x", "W 1/0\nS ^AFTER=1", "-x", "S ^AFTER=^AFTER+1"});
  EXPECT_EQ(failed.exit.code, 2);
  EXPECT_NE(failed.out.find("<DIVIDE>"), std::string::npos) << failed.out;
  EXPECT_EQ(x_output("W ^AFTER"), "2");
}

TEST_F(EngineTest, OverlongLinesAreNotRunAtAll) {
  // A KILL cut short would kill the whole global: the line must not run in part.
  const std::string kill = "K ^L(" + std::string(3000, '1') + ")";
  ASSERT_TRUE(x_output("S ^L=1,^L(1)=1").empty());

  const EngineResult x = run_engine({"-x", kill});
  EXPECT_TRUE(x.exit.exited && !x.exit.signaled);
  EXPECT_NE(x.exit.code, 0);
  EXPECT_NE(x.out.find("<SYNTAX>"), std::string::npos) << x.out;

  write_home_file("long.m", "S ^L(2)=2\n" + kill + "\nS ^L(3)=3\n");
  const EngineResult file = run_engine({"-x", "@" + test_installation().home + "long.m"});
  EXPECT_NE(file.exit.code, 0);
  EXPECT_NE(file.out.find("<SYNTAX>"), std::string::npos) << file.out;

  const EngineResult piped = run_engine({}, "S ^L(4)=4\n" + kill + "\nS ^L(5)=5\n");
  EXPECT_NE(piped.exit.code, 0);
  EXPECT_NE(piped.out.find("<SYNTAX>"), std::string::npos) << piped.out;

  EXPECT_EQ(x_output("W $D(^L),^L(2),^L(3),^L(4),^L(5)"), "112345") << "nothing killed, the other lines ran";
}

// A line longer than one READ of standard input (32767 bytes) is dropped whole: its
// tail must not run as a line of its own, and the line after it runs.
TEST_F(EngineTest, LinesLongerThanAReadAreDroppedUpToTheirEnd) {
  struct Case {
    const char* what;
    std::vector<std::string> args;
    std::size_t comment;  // the length of the comment that makes the line long
    const char* end;      // what follows the long line
  };
  // "S y=1 ;" is 7 bytes: a comment of 32760 ends the first READ just before the WRITE.
  const Case cases[] = {
      {"-std, the tail a line of its own", {"-std"}, 32760, "\nW \"NEXT\",!\n"},
      {"-std, CR LF", {"-std"}, 32760, "\r\nW \"NEXT\",!\r\n"},
      {"piped, the tail in the third READ", {}, 2 * 32767 - 7, "\nW \"NEXT\",!\n"},
      {"-std, the input ends inside the line", {"-std"}, 32760, ""},
      {"-std, the line end alone left", {"-std"}, 32767 - 21, "\nW \"NEXT\",!\n"},
  };
  for (const Case& c : cases) {
    const std::string line = "S y=1 ;" + std::string(c.comment, 'c') + "W \"TAIL-RAN\",!";
    const EngineResult r = run_engine(c.args, line + c.end);
    EXPECT_EQ(r.out.find("TAIL-RAN"), std::string::npos) << c.what;
    EXPECT_NE(r.out.find("<SYNTAX>"), std::string::npos) << c.what << ": " << r.out.substr(0, 200);
    EXPECT_NE(r.out.find("LINE TOO LONG"), std::string::npos) << c.what;
    EXPECT_EQ(r.out.find("NEXT") != std::string::npos, *c.end != '\0') << c.what << ": the line after it runs";
    EXPECT_EQ(r.exit.code, 2) << c.what;
  }
}

TEST_F(EngineTest, LongestLineStillRuns) {
  const std::string line = "S ^M=\"" + std::string(2047 - 7, 'z') + "\"";
  ASSERT_EQ(line.size(), 2047u);
  EXPECT_EQ(x_output(line), "");
  EXPECT_EQ(x_output("W ^M"), std::string(2040, 'z'));

  // The limit counts the argument as given, spaces and all.
  const EngineResult padded = run_engine({"-x", "  " + line});
  EXPECT_NE(padded.exit.code, 0);
  EXPECT_NE(padded.out.find("<SYNTAX>"), std::string::npos) << padded.out;
}

TEST_F(EngineTest, UnknownNamespaceEndsTheSessionBeforeAnyCode) {
  const EngineResult r = run_engine({"-nspace", "NOSUCH", "-x", "S ^N=1"});
  EXPECT_EQ(r.exit.code, 2);
  EXPECT_EQ(r.out, "Namespace NOSUCH does not exist.\n");
  EXPECT_EQ(x_output("W $D(^N)"), "0");
  EXPECT_EQ(run_engine({"-NSPACE", "user", "-X", "W 7"}).out, "7") << "switches without regard to case";
}

TEST_F(EngineTest, SessionWithoutStandardOutputRunsOnTheNullDevice) {
  EngineProcess engine({"-x", "S ^P=$P"}, Stdio::no_stdout);
  engine.write("W 1\n");
  const EngineResult r = engine.finish();
  EXPECT_TRUE(r.exit.success()) << r.exit.code;
  EXPECT_EQ(x_output("W ^P"), "|NULL|");

  // Without -x the loop ends at once: the |NULL| device never brings an end of input.
  EngineProcess idle({}, Stdio::no_stdout);
  EXPECT_TRUE(idle.finish().exit.success());
}

}  // namespace
}  // namespace kovra::test
