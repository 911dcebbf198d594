// What the device kinds do alike, run by the real program on a test instance: each rule
// written once for every kind that offers it, checked on each of those kinds.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "tests/engine/line_cases.h"

namespace kovra::test {
namespace {

namespace fs = std::filesystem;

struct DeviceKindsTest : EngineFolderTest {
  DeviceKindsTest() : EngineFolderTest("kinds/") {}

  // d names the device of the kind: a file, a pipe to a command, a store on local X.
  std::string file(const std::string& line) const {
    return "S d=" + quoted("|FILE|" + dir + "t.txt") + " " + line;
  }
  static std::string pipe(const std::string& command, const std::string& line) {
    return "S d=" + quoted("|PIPE|" + command) + " " + line;
  }
  static std::string store(const std::string& line) { return "K X S d=\"|STORE|X(0)\" " + line; }
};

// WRITE ?n writes at most the blanks of one string (32767), on every kind that writes
// blanks for it: a huge column never fills a file or a pipe without end.
TEST_F(DeviceKindsTest, TabWritesAtMostOneStringOfBlanks) {
  expect_outputs({
      {file("O d:\"WN\" U d W ?40000 C d O d:\"R\" U d R x,y S e=$ZEOF U 0 C d W $L(x),\"/\",$L(y),e"),
       "32767/01"},
      {file("O d:\"WNB\" U d W ?40000 C d O d:\"RB\" U d R x,y U 0 C d W $L(x)+$L(y)"), "32767"},
      {pipe("wc -c", "O d:\"RW\" U d W ?40000 R x U 0 C d W +x"), "32767"},
      {store("O d:(\"WB\":/EOL=0) U d W ?40000 U 0 C d W $L(X(1)),\"/\",$D(X(2))"), "32767/0"},
      {store("O d:(\"WT\":/EOL=0) U d W \"ab\",?40000 U 0 C d W $L(X(1)),\"/\",$D(X(2))"), "32767/0"},
  });
}

// WRITE *n of a negative n writes nothing (-1 flushes where the kind has buffers).
TEST_F(DeviceKindsTest, NegativeCharacterCodesWriteNothing) {
  expect_outputs({
      {file("O d:\"WN\" U d W *-1,*-2,*65 C d O d:\"R\" U d R x U 0 C d W x"), "A"},
      {pipe("cat", "O d:\"RW\" U d W *-1,*-2,*65,! R x U 0 C d W x"), "A"},
      {store("O d:\"WB\" U d W *-1,*-2,*65 U 0 C d W X(1)"), "A"},
  });
}

// $KEY after a read: the terminator that ended it, the byte a READ * took, and empty
// when the input ended without one.
TEST_F(DeviceKindsTest, KeyIsWhatEndedTheLastRead) {
  const std::string lf = "\"a\"_$C(10)_\"b\"";
  expect_outputs({
      {file("O d:\"WN\" U d W \"a\",*10,\"b\" C d O d:\"R\" U d R x S k1=$KEY R y S k2=$KEY R *z S k3=$KEY "
            "U 0 C d W $L(k1),$L(k2),$L(k3)"),
       "100"},
      {pipe("printf 'a\\nbc'", "O d:\"R\" U d R x S k1=$KEY R *y S k2=$KEY R z S k3=$KEY "
                               "U 0 C d W $L(k1),k2=\"b\",$L(k3)"),
       "110"},
      {store("S X(1)=" + lf + " O d:(\"R\":/EOL=0) U d R x S k1=$KEY R y S k2=$KEY U 0 C d W $L(k1),$L(k2)"),
       "10"},
      {store("S X(1)=" + lf + ",X(2)=\"c\" O d:\"R\" U d R x S k1=$KEY R y S k2=$KEY R *z S k3=$KEY "
                             "U 0 C d W $L(k1),$L(k2),k3=\"c\""),
       "101"},
  });
}

}  // namespace
}  // namespace kovra::test
