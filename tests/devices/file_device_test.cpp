// The file and string-store devices in-process: the file's logical position for
// $VIEW, and the records of devices whose OPEN or CLOSE raised.
#include <filesystem>
#include <fstream>
#include <string>

#include "engine/devices/rt_dev.h"
#include "engine/devices/rt_dev_file.h"
#include "tests/runtime/variables_fixture.h"
#include "tests/support/value_helpers.h"

namespace kovra {
namespace {

namespace fs = std::filesystem;

// Each test starts with no open device and an empty directory. TearDown closes the devices before
// it removes the files under them, and both before the base class tears down.
struct FileRecordTest : test::VariablesTest {
  void SetUp() override {
    VariablesTest::SetUp();
    // Room in the table, whatever another test left open.
    rt_dev_close_all();
    fs::remove_all(dir);
    fs::create_directories(dir);
  }
  void TearDown() override {
    rt_dev_close_all();
    fs::remove_all(dir);
    VariablesTest::TearDown();
  }
  void put(const std::string& name, const std::string& bytes) const {
    std::ofstream(dir + name, std::ios::binary | std::ios::trunc) << bytes;
  }
  // The line after S f="|FILE|<dir>t.txt",d="<dir>".
  std::string named(const std::string& line) const {
    return "S f=\"|FILE|" + dir + "t.txt\",d=\"" + dir + "\" " + line;
  }
  // When the position function raises, at stays -1 and the failure is recorded here, so the test
  // goes on to its next check.
  int64_t position_of(const Value* name) {
    const StringStackMark mark;
    int64_t at = -1;
    const std::string error = test::raised([&] { at = rt_var_integer(rt_dev_file_position(name)); });
    EXPECT_EQ(error, "no error");
    return at;
  }
  // Opens nothing: it asks whether the device table still holds a record under this name.
  bool open(const std::string& name) { return rt_dev_find(test::make(name)) != nullptr; }

  const std::string dir = test::test_installation().home + "records/";
  // Uses dir, so dir must stay declared above it: members are initialised in declaration order.
  const std::string file = "|FILE|" + dir + "t.txt";
};

TEST_F(FileRecordTest, PositionIsTheLogicalOne) {
  put("t.txt", "ab\ncd\n");
  // READ takes "ab" and its LF, three bytes, hence 3. READ x#1 then takes "c" for 4, and writing
  // "ZZ" moves on two bytes to 6.
  EXPECT_EQ(screen(named("O f:\"RW\" U f R x U 0")), "");
  EXPECT_EQ(position_of(test::make(file)), 3) << "the read-ahead holds the rest of the file";
  EXPECT_EQ(screen(named("U f R x#1")), "");
  // A run ends with the principal current again.
  rt_dev_set_current(rt_dev_find(test::make(file)));
  EXPECT_EQ(position_of(nullptr), 4) << "the current device";
  EXPECT_EQ(screen(named("U f W \"ZZ\"")), "");
  EXPECT_EQ(position_of(test::make(file)), 6);
  EXPECT_EQ(screen(named("U f:(/POS=1:/OFFSET=2)")), "");
  EXPECT_EQ(position_of(test::make(file)), 7);
  EXPECT_EQ(screen("O \"|NULL|\""), "");
  rt_dev_set_current(nullptr);
  // No name, an open device of another kind and a file that is not open all raise the same error.
  // The cast gives the braced list one element type; 20 characters keep the error and drop its
  // place.
  for (const Value* name : {static_cast<const Value*>(nullptr), test::make("|NULL|"), test::make("|FILE|none")})
    EXPECT_EQ(test::raised([&] { rt_dev_file_position(name); }).substr(0, 20), "FUNCTION ,ZFUNCTION,");
}

// A CLOSE whose RENAME is refused raises DEVICE once the device is closed.
TEST_F(FileRecordTest, RefusedRenameClosesTheDevice) {
  put("t.txt", "old");
  put("n.txt", "new");
  // The target n.txt already exists, so the rename is refused and both files must keep their
  // bytes.
  EXPECT_EQ(failure(named("O f C f:/RENAME=d_\"n.txt\"")), "DEVICE ,ZDEVICE, rt_dev_file*1322");
  EXPECT_FALSE(open(file));
  EXPECT_EQ(test::read_file(dir + "t.txt"), "old");
  EXPECT_EQ(test::read_file(dir + "n.txt"), "new");
}

TEST_F(FileRecordTest, StoreOpenThatRaisesLeavesNoRecord) {
  EXPECT_EQ(failure("O \"|STORE|^|\"\"1x\"\"|A(1)\""), "FUNCTION ,ZFUNCTION, rt_linear*116");
  EXPECT_FALSE(open("|STORE|^|\"1x\"|A(1)"));
  EXPECT_NE(failure("O \"|STORE|X(1\""), "no error");
  EXPECT_FALSE(open("|STORE|X(1"));
  // With a timeout of 0 the refused OPEN shows as $T=0 instead of an error, and it too must leave
  // no record. The same store with a subscript opens.
  EXPECT_EQ(screen("O \"|STORE|X\"::0 W $T"), "0");
  EXPECT_FALSE(open("|STORE|X"));
  EXPECT_EQ(screen("O \"|STORE|X(1)\"::0 W $T"), "1");
  EXPECT_TRUE(open("|STORE|X(1)"));
}

}  // namespace
}  // namespace kovra
