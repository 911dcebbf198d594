// The file device run by the real program on a test instance: OPEN's modes and sharing,
// READ and WRITE, USE's positions and locks, CLOSE's truncation, deletion and renaming.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "engine/runtime/process/rt_proc.h"
#include "engine/storage/shared/db_event.h"
#include "tests/engine/line_cases.h"

namespace kovra::test {
namespace {

namespace fs = std::filesystem;

// Missing and empty are different states here: no value means t.txt does not exist, while "" means
// a file of zero bytes. That is how a refused OPEN is told from one that created an empty file.
struct FileCase {
  const char* what;
  std::optional<std::string> before;  // t.txt before the line; none: missing
  std::string line;                   // after f (t.txt), g (t.txt by another name) and d (the folder)
  std::string out;
  std::optional<std::string> after;   // t.txt after the line; none: missing
};

struct FileDeviceTest : EngineFolderTest {
  FileDeviceTest() : EngineFolderTest("files/") {}

  // The instance again, with TrapOnEof set.
  void start_trapping_eof() {
    // The setting is handed over when the instance starts, so the running one has to stop first.
    // It then holds for the rest of the test, so cases that need the default must run before this
    // call.
    stop_instance();
    start_instance("", "TrapOnEof=1\r\n");
  }

  std::string path(const std::string& name) const { return dir + name; }
  void put(const std::string& name, const std::string& bytes) const {
    // The temporary stream is closed at the end of the statement, so the bytes are in the file
    // before an engine opens it. Binary mode keeps CR and LF as given.
    std::ofstream(path(name), std::ios::binary | std::ios::trunc) << bytes;
  }
  std::optional<std::string> content(const std::string& name) const {
    if (!fs::exists(path(name))) return std::nullopt;
    return read_file(path(name));
  }
  // The line behind the names f, g and d.
  std::string named(const std::string& line) const {
    // g reaches the same file through "./", so its device name differs from f's. One process can
    // thus open the file twice as two devices, which the sharing and deletion cases rely on.
    return "S f=" + quoted("|FILE|" + path("t.txt")) + ",g=" + quoted("|FILE|" + dir + "./t.txt") +
           ",d=" + quoted(dir) + " " + line;
  }
  void expect_cases(const std::vector<FileCase>& cases) {
    for (const FileCase& c : cases) {
      // Each case starts from its own t.txt, and without this a case that expects a missing file
      // would find the one left before it. Other files in the folder stay.
      fs::remove(path("t.txt"));
      if (c.before) put("t.txt", *c.before);
      EXPECT_EQ(x_output(named(c.line)), c.out) << c.what;
      EXPECT_EQ(content("t.txt"), c.after) << c.what;
    }
  }

};

// The trap writes $ECODE: the line's error, run on after `then` (M code).
TEST_F(FileDeviceTest, OpenModes) {
  // $T is 1 when an OPEN with a timeout succeeded and 0 when it did not. A plain W starts at byte
  // 0 without emptying, so "x" over "old" gives "xld". In the RWE case the read takes "old" and
  // its LF, so "Z" lands at byte 4. A alone creates the file but does not allow the write.
  expect_cases({
      {"no parameters, missing", std::nullopt, "O f::0 W $T", "0", std::nullopt},
      {"W creates", std::nullopt, "O f:\"W\":0 W $T C f", "1", ""},
      {"W keeps", "old", "O f:\"W\" U f W \"x\" C f", "", "xld"},
      {"WN empties", "old", "O f:\"WN\" C f", "", ""},
      {"WA appends", "old", "O f:\"WA\" U f W \"x\" C f", "", "oldx"},
      {"RWE, missing", std::nullopt, "O f:\"RWE\":0 W $T", "0", std::nullopt},
      {"RWE, existing", "old\n", "O f:\"RWE\" U f R x W \"Z\" C f U 0 W x", "old", "old\nZ"},
      {"A alone", std::nullopt, ecode_after("O f:\"A\" U f W \"x\""), ",ZWRITE,", ""},
      {"W:/TRUNCATE, missing", std::nullopt, "O f:(\"W\":/TRUNCATE):0 W $T", "0", std::nullopt},
      {"W:/TRUNCATE, existing", "old", "O f:(\"W\":/TRUNCATE):0 W $T C f", "1", ""},
      {"R:/TRUNCATE", "old", "O f:(\"R\":/TRUNCATE):0 W $T", "0", "old"},
  });
}

TEST_F(FileDeviceTest, WriteCloseAndReadBack) {
  expect_cases({
      {"lines", std::nullopt,
       "O f:\"WN\" U f W \"ab\",!,\"cd\" C f O f U f R x,y,z S e=$ZEOF U 0 W x,y,\"/\",e", "abcd/1", "ab\r\ncd"},
  });
  // The same three reads as above, now under the other setting: the third one, past "cd", raises
  // an error instead of returning "", and $ZEOF is 1 either way.
  start_trapping_eof();
  expect_cases({
      {"TrapOnEof", "ab\r\ncd", ecode_after("O f U f R x,y,z", "S e=$ZEOF U 0 W e"), "1,ZENDOFFILE,", "ab\r\ncd"},
  });
}

TEST_F(FileDeviceTest, Reads) {
  // $KEY is shown as codes and length run together: 13102 is 13, 10 and length 2 for CR LF, and
  // 101 is 10 and length 1 for LF. With "||" as terminator a single bar is data. With "ab" the
  // input "aab" comes back whole: the second a breaks the match begun by the first and does not
  // begin a new one. $ZEOF is still 0 there, as the read returned data.
  expect_cases({
      {"text lines", "ab\r\ncd\n",
       "O f U f R x S k=$KEY R y S l=$KEY R z S e=$ZEOF U 0 W x,\"|\",$A(k,1),$A(k,2),$L(k),\"|\",y,$A(l),$L(l),"
       "\"|\",z,e",
       "ab|13102|cd101|1", "ab\r\ncd\n"},
      {"a count", "zz\nabcdef\n", "O f U f R x,y#3 S k=$KEY U 0 W y,$A(k),$L(k)", "abc101", "zz\nabcdef\n"},
      {"two bars", "a|b||c", "O f:(\"B\"::\"||\") U f R x S k=$KEY U 0 W x,\"/\",k", "a|b/||", "a|b||c"},
      {"a mismatch", "aab", "O f:(\"B\"::\"ab\") U f R x S e=$ZEOF U 0 W x,\"/\",e", "aab/0", "aab"},
      {"READ *", "a", "O f U f R *x,*y S e=$ZEOF U 0 W x,\"/\",y,\"/\",e", "97/-1/1", "a"},
  });
}

TEST_F(FileDeviceTest, Writes) {
  // CR and LF inside a string each count as a line in $Y, hence 2. Code 256 is written as byte 0,
  // and the expected value is built by length because a plain literal would end at the NUL. In
  // text mode ?10 after "abc" adds 7 blanks to reach column 10; in binary mode the column stays 0,
  // so it adds all 10.
  expect_cases({
      {"a line", std::nullopt, "O f:\"WN\" U f W \"x\",!,\"y\" S a=$X,b=$Y C f U 0 W a,b", "11", "x\r\ny"},
      {"CR LF written", std::nullopt, "O f:\"WN\" U f W $C(13,10) S b=$Y C f U 0 W b", "2", "\r\n"},
      {"*256", std::nullopt, "O f:\"WN\" U f W *256 C f", "", std::string(1, '\0')},
      {"? in text mode", std::nullopt, "O f:\"WN\" U f W \"abc\",?10 C f", "", "abc       "},
      {"? in binary mode", std::nullopt, "O f:\"WNB\" U f W \"abc\",?10 C f", "", "abc          "},
      {"binary line end", std::nullopt, "O f:\"WNB\" U f W \"a\",! C f", "", "a\n"},
      {"after a line read", "ab\ncd\n", "O f:\"RW\" U f R x W \"Z\" C f", "", "ab\nZd\n"},
      {"a flush", std::nullopt, "O f:\"WN\" U f W \"a\",#,*-1 C f", "", "a"},
      {"read not allowed", "a", ecode_after("O f:\"W\" U f R x"), ",ZREAD,", "a"},
  });
}

TEST_F(FileDeviceTest, Positions) {
  // /OFFSET picks the origin: 2 is the end of the file, 1 the current position, and without it
  // /POS counts from the start. After one byte is read, /POS=1:/OFFSET=1 therefore leads to byte
  // 2. A refused USE leaves the position alone, so "Z" still goes to byte 1 and gives "aZc".
  // /TRUNCATE=2 also moves the position to the cut.
  expect_cases({
      {"the end", "abc", "O f:\"RW\" U f:(/POS=0:/OFFSET=2) W \"Z\" C f", "", "abcZ"},
      {"the last byte", "abc", "O f:\"RW\" U f:(/POS=-1:/OFFSET=2) W \"Z\" C f", "", "abZ"},
      {"from the position", "abcd", "O f:\"RW\" U f R x#1 U f:(/POS=1:/OFFSET=1) W \"Z\" C f", "", "abZd"},
      {"before the start", "abc", ecode_after("O f:\"RW\" U f R x#1 U f:(/POS=-1)", "U f W \"Z\" C f"),
       ",ZDEVPARAM,", "aZc"},
      {"an unknown origin", "abc", ecode_after("O f:\"RW\" U f R x#1 U f:(/POS=0:/OFFSET=3)", "U f W \"Z\" C f"),
       ",ZDEVPARAM,", "aZc"},
      {"truncated at 2", "abcd", "O f:\"RW\" U f:/TRUNCATE=2 W \"Z\" C f", "", "abZ"},
      {"truncated here", "abcd", "O f:\"RW\" U f R x#1 U f:/TRUNCATE W \"Z\" C f", "", "aZ"},
  });
}

TEST_F(FileDeviceTest, LockParameters) {
  // A LOCK without /POS moves to the start of the file: two bytes were read, yet "Z" replaces byte
  // 0. The range may reach past the end, as 100 bytes do on a file of 3.
  expect_cases({
      {"an empty LOCK", "a", ecode_after("O f:\"RW\" U f:(/LOCK=\"\":/SIZE=1)"), ",ZDEVPARAM,", "a"},
      {"a LOCK without SIZE", "a", ecode_after("O f:\"RW\" U f:/LOCK=\"E\""), ",ZDEVPARAM,", "a"},
      {"another letter", "a", ecode_after("O f:\"RW\" U f:(/LOCK=\"X\":/SIZE=1)"), ",ZDEVPARAM,", "a"},
      {"locked and unlocked, at the start", "abc",
       "O f:\"RW\" U f R x#2 U f:(/LOCK=\"E\":/SIZE=100) W \"Z\" U f:(/LOCK=\"U\":/SIZE=100) C f", "", "Zbc"},
      {"unlocking what is not locked", "abc", "O f:\"RW\" U f:(/LOCK=\"U\":/SIZE=5) C f U 0 W 1", "1", "abc"},
      {"LOCK E for reading only", "abc", "O f U f:(/LOCK=\"E\":/SIZE=10) R x U 0 W x", "abc", "abc"},
      {"LOCK S for writing only", "abc", "O f:\"W\" U f:(/LOCK=\"S\":/SIZE=10) W \"Z\" C f", "", "Zbc"},
  });
}

TEST_F(FileDeviceTest, Sharing) {
  // Each digit is the $T of one OPEN, f's first. The refused WN shows that sharing is settled
  // before the file is emptied, since "abc" survives.
  expect_cases({
      {"two readers", "a", "O f::0 W $T O g::0 W $T", "11", "a"},
      {"a writer first", "a", "O f:\"W\":0 W $T O g::0 W $T", "10", "a"},
      {"a reader first", "a", "O f::0 W $T O g:\"W\":0 W $T", "10", "a"},
      {"two writers that share writing", "a", "O f:(\"W\":\"W\"):0 W $T O g:(\"W\":\"W\"):0 W $T", "11", "a"},
      {"SHARE E", "a", "O f:(\"R\":\"E\"):0 W $T O g::0 W $T", "10", "a"},
      {"a refused WN empties nothing", "abc", "O f::0 W $T O g:\"WN\":0 W $T", "10", "abc"},
      {"a refused OPEN leaves no device", "a", "O f:(\"R\":\"E\"):0 O g::0 W $T,$D(^$DEVICE(g))", "00", "a"},
  });
  // Another engine holds the file open for writing.
  put("t.txt", "a");
  // The writer prints "open" only once its OPEN has succeeded, then stays in R x with the file
  // held. Waiting for that text is what makes the next check independent of timing.
  EngineProcess writer({"-x", named("O f:\"W\" U 0 W \"open\",! R x")});
  ASSERT_TRUE(writer.read_until("open\r\n")) << writer.out;
  EXPECT_EQ(x_output(named("O f::0 W $T")), "0");
  EXPECT_TRUE(writer.finish().exit.success()) << writer.out;
  // The writer never closed f itself; its end alone frees the file.
  EXPECT_EQ(x_output(named("O f::0 W $T")), "1");
}

TEST_F(FileDeviceTest, Close) {
  expect_cases({
      {"TRUNCATE=0", "abc", "O f:\"RW\" C f:/TRUNCATE=0", "", ""},
      {"TRUNCATE here", "abc", "O f:\"RW\" U f R x#1 C f:/TRUNCATE", "", "a"},
      {"DELETE", "abc", "O f C f:/DELETE", "", std::nullopt},
  });
  // Renaming involves a second file, which the case table does not check. The n.txt made here is
  // also the occupied target of the next rename.
  put("t.txt", "abc");
  EXPECT_EQ(x_output(named("O f C f:/RENAME=d_\"n.txt\"")), "");
  EXPECT_EQ(content("t.txt"), std::nullopt);
  EXPECT_EQ(content("n.txt"), "abc");

  put("t.txt", "old");
  EXPECT_EQ(x_output(named(ecode_after("O f C f:/RENAME=d_\"n.txt\"", "W $D(^$DEVICE(f))"))), "0,ZDEVICE,")
      << "the device is closed although the rename was refused";
  EXPECT_EQ(content("t.txt"), "old");
  EXPECT_EQ(content("n.txt"), "abc");
  EXPECT_EQ(x_output(named(ecode_after("O f C f:/RENAME=d_\"m\"_$C(0)_\"x\""))), ",ZDEVICE,");
  EXPECT_EQ(content("t.txt"), "old");
  // Both devices have the file open when g deletes it, so f's own deletion finds nothing and
  // raises the error.
  EXPECT_EQ(x_output(named(ecode_after("O f,g C g:/DELETE C f:/DELETE"))), ",ZDEVICE,") << "a file already gone";
  EXPECT_EQ(content("t.txt"), std::nullopt);
}

TEST_F(FileDeviceTest, WhatIsNoPlainFileIsNotOpened) {
  ASSERT_EQ(::mkfifo(path("fifo").c_str(), 0600), 0);
  put("t.txt", "a");
  EXPECT_EQ(x_output(named("O \"|FILE|\"_d::0 W $T O \"|FILE|\"_d:\"W\":0 W $T")), "00") << "a folder";
  // A plain open of a FIFO blocks until the other end is opened, and nobody opens it here, so an
  // engine that did so would hang.
  EXPECT_EQ(x_output(named("O \"|FILE|\"_d_\"fifo\"::0 W $T O \"|FILE|\"_d_\"fifo\":\"W\":0 W $T")), "00")
      << "a FIFO, without waiting for its other end";
  // t.txt exists, so a name cut off at the NUL would open it and show 1.
  EXPECT_EQ(x_output(named("O \"|FILE|\"_d_\"t.txt\"_$C(0)_\"x\"::0 W $T")), "0") << "a NUL in the name";
  EXPECT_EQ(x_output(named("O \"|FILE|/dev/null\"::0 W $T")), "0") << "a device";
  EXPECT_EQ(x_output(named("S n=\"|FILE|\"_d O n::0 W $T,$D(^$DEVICE(n)),$O(^$DEVICE(\"|FILE|\"))")), "00|STD|")
      << "a refused name is not in the device table";
}

// Two engines that share writing: one holds a byte-range lock, the other's USE of the
// same range waits until it is let go, and a Ctrl-C or a terminate request ends that
// wait.
TEST_F(FileDeviceTest, LocksBetweenEngines) {
  // The file is empty, so the locked range of 100 bytes lies wholly past its end.
  put("t.txt", "");
  // Both engines must share writing, or the second would be held up at its OPEN and never reach
  // the lock.
  const std::string open = "O f:(\"W\":\"W\") ";
  // "late" is written while the lock is held. The final R y keeps the file open until the waiter
  // has finished, so the waiter can read "late" only if the bytes are visible by the unlock, not
  // just after a CLOSE.
  EngineProcess holder({"-x", named(open + "U f:(/LOCK=\"E\":/SIZE=100) U 0 W \"A locked\",! R x "
                                            "U f W \"late\" U f:(/LOCK=\"U\":/SIZE=100) U 0 W \"A free\",! R y")});
  ASSERT_TRUE(holder.read_until("A locked\r\n")) << holder.out;

  EngineProcess waiter({"-x", named(open + "U 0 W \"B trying\",! U f:(/LOCK=\"E\":/SIZE=100) U 0 W \"B locked\",! "
                                            "C f O f U f R x U 0 W x")});
  ASSERT_TRUE(waiter.read_until("B trying\r\n")) << waiter.out;
  holder.write("\n");
  ASSERT_TRUE(holder.read_until("A free\r\n")) << holder.out;
  const EngineResult b = waiter.finish();
  EXPECT_TRUE(b.exit.success()) << b.out;
  EXPECT_EQ(b.out, "B trying\r\nB locked\r\nlate") << "B's lock came after A wrote";

  holder.out.clear();
  holder.write("\n");
  EXPECT_TRUE(holder.finish().exit.success());

  // The wait ends on Ctrl-C (INTERRUPT) and on a terminate request.
  EngineProcess again({"-x", named(open + "U f:(/LOCK=\"E\":/SIZE=100) U 0 W \"A locked\",! R x")});
  // This engine keeps the lock through both rounds of the loop, as its R x is answered only
  // afterwards; each blocked engine can therefore leave its wait only by being interrupted or
  // terminated.
  ASSERT_TRUE(again.read_until("A locked\r\n")) << again.out;
  for (const bool interrupt : {true, false}) {
    EngineProcess blocked({"-x", named(ecode_after(open + "U 0 W \"B trying\",! U f:(/LOCK=\"E\":/SIZE=100)"))});
    ASSERT_TRUE(blocked.read_until("B trying\r\n")) << blocked.out;
    if (interrupt) {
      ASSERT_EQ(::kill(blocked.pid(), SIGINT), 0);
      ASSERT_TRUE(blocked.read_until(",ZINTERRUPT,")) << blocked.out;
    } else {
      // The request is addressed by pid, so it is sent only once rt_job_exists reports that engine
      // as a job.
      ASSERT_TRUE(eventually([&] { return rt_job_exists(blocked.pid()) == 1; }));
      rt_proc_signal(blocked.pid(), ctl_terminate);
    }
    const EngineResult r = blocked.finish();
    // Only a regular exit is required, with no particular code, because the two rounds end the
    // engine in different ways.
    EXPECT_TRUE(r.exit.exited) << "the wait ended: " << r.out;
  }
  again.write("\n");
  EXPECT_TRUE(again.finish().exit.success());
}

}  // namespace
}  // namespace kovra::test
