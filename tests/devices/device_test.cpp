/*
 * Checks the calls that write to the current device, read its variables and switch between
 * devices, mostly against a RecordingDevice that notes each operation in a transcript and keeps
 * $X, $Y and the like in its own fields. A test makes such a device principal, which also makes it
 * current; rt_dev_set_current then sends output elsewhere and rt_dev_use_principal brings it back.
 * Output and getters go through the slots of the record's ops, where an empty slot drops the write
 * or gives a default. The principal, the current device and the value stack outlive a test, so the
 * fixture resets them.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "engine/devices/rt_dev.h"
#include "engine/core/rt_var.h"
#include "tests/support/recording_device.h"
#include "tests/support/value_helpers.h"

namespace kovra {
namespace {

using test::make;
using test::raised;
using test::RecordingDevice;
using test::show;

struct DeviceTest : testing::Test {
  void SetUp() override { rt_var_stack_reset(); }
  void TearDown() override {
    rt_dev_set_principal(nullptr);
    rt_var_stack_reset();
  }
};

struct Getter {
  const char* name;
  std::function<const Value*()> get;
  // What the getter gives when no device is set: the integer 0, except for $DEVICE, which is a
  // text and starts empty.
  const char* no_device;
};

const Getter kGetters[] = {
    {"$X", rt_dev_get_x, "i:0"},     {"$Y", rt_dev_get_y, "i:0"},     {"$KEY", rt_dev_get_key, "i:0"},
    {"$ZA", rt_dev_get_za, "i:0"},   {"$ZB", rt_dev_get_zb, "i:0"},   {"$ZEOF", rt_dev_get_zeof, "i:0"},
    {"$DEVICE", rt_dev_device_var, "s:"},
};

TEST_F(DeviceTest, WithoutAPrincipalDeviceWritesAreDroppedAndGettersGiveTheirDefaults) {
  ASSERT_NE(rt_dev_principal(), nullptr) << "a device without operations, not null";
  EXPECT_EQ(rt_dev_current(), rt_dev_principal());
  // Taken before the calls, so that whatever they leave on the value stack is given back at the
  // end.
  const StackMark before = rt_var_stack_mark();
  rt_dev_write_string(make("i:42"));
  rt_dev_write_string(make("text"));
  rt_dev_write_newline();
  rt_dev_write_tab(make("i:10"));
  rt_dev_write_char(make("i:65"));
  rt_dev_write_formfeed();
  rt_dev_finish_line();
  // A flag of 1 asks for echo to be switched on, which has to be passed over on a device without
  // operations.
  const int flag = 1;
  rt_dev_use_principal(&flag);
  for (const Getter& g : kGetters) EXPECT_EQ(show(g.get()), g.no_device) << g.name;
  EXPECT_EQ(show(rt_dev_name(rt_dev_principal())), "s:");
  rt_var_stack_restore(before);
}

TEST_F(DeviceTest, OperationsArriveInOrderAndMoveXAndY) {
  RecordingDevice dev;
  dev.make_principal();
  rt_dev_write_string(make("ab"));
  rt_dev_write_string(make("i:3"));
  rt_dev_write_string(make("d:0.5"));       // canonic form: .5
  rt_dev_write_string(make("1.50"));        // a string stays as it is
  rt_dev_write_string(make(""));            // nothing reaches the device
  rt_dev_write_string(make("say \"hi\""));
  // 2 for ab, 1 for 3, 2 for .5, 4 for 1.50 and 8 for the quoted text make 17; the empty string
  // adds nothing.
  EXPECT_EQ(dev.x, 17);
  rt_dev_write_newline();
  EXPECT_EQ(dev.x, 0);
  EXPECT_EQ(dev.y, 1);
  rt_dev_write_string(make("x"));
  // x leaves the column at 1, so the tab writes four spaces to reach 5, and the A moves it to 6.
  // The later tab to 2 is still recorded as an item but adds nothing to the output.
  rt_dev_write_tab(make("i:5"));
  rt_dev_write_char(make("i:65"));
  rt_dev_write_tab(make("i:2"));            // already past column 2: no spaces
  rt_dev_write_formfeed();
  EXPECT_EQ(dev.transcript(), R"("ab","3",".5","1.50","say ""hi""",!,"x",?5,*65,?2,#)");
  EXPECT_EQ(dev.output, "ab3.51.50say \"hi\"\nx    A\f");
  EXPECT_EQ(dev.x, 0);
  EXPECT_EQ(dev.y, 0);
}

TEST_F(DeviceTest, WritingNumbersLeavesTheStringStackAsItWas) {
  RecordingDevice dev;
  dev.make_principal();
  const Value* number = make("d:-12.25");
  const Value* column = make("7.9");
  // The mark is taken after both values are made, so the comparison covers just what the two
  // writes leave behind.
  const StackMark before = rt_var_stack_mark();
  rt_dev_write_string(number);
  rt_dev_write_tab(column);
  EXPECT_EQ(rt_var_stack_mark(), before);
  EXPECT_EQ(dev.transcript(), R"("-12.25",?7)");
}

TEST_F(DeviceTest, TabColumnIsTheIntegerOfItsValue) {
  RecordingDevice dev;
  // From column 0 the last case would have the device write five billion spaces.
  dev.x = 6000000000;  // past every column below: the tabs write no spaces
  dev.make_principal();
  const struct {
    const char* column;
    const char* item;
  } cases[] = {{"i:12", "?12"}, {"7abc", "?7"}, {"d:3.9", "?3"}, {"abc", "?0"}, {"I:5000000000", "?5000000000"}};
  for (const auto& c : cases) {
    dev.items.clear();
    rt_dev_write_tab(make(c.column));
    EXPECT_EQ(dev.transcript(), c.item) << c.column;
  }
}

TEST_F(DeviceTest, FinishLineWritesANewLineOnlyAfterText) {
  RecordingDevice dev;
  dev.make_principal();
  rt_dev_finish_line();
  EXPECT_EQ(dev.transcript(), "") << "at column 0";
  rt_dev_write_string(make("a"));
  rt_dev_finish_line();
  // The new line of the first call brought the column back to 0, so this one writes nothing.
  rt_dev_finish_line();
  EXPECT_EQ(dev.transcript(), R"("a",!)");
}

TEST_F(DeviceTest, EmptySlotsAreSkippedOrGiveTheirDefaults) {
  RecordingDevice dev;
  dev.x = 9;
  dev.key.assign(1, 'k');
  dev.make_principal();
  dev.record.ops.write_string = nullptr;
  // x is 9, so with this slot in place rt_dev_finish_line would write a new line. The single item
  // in the transcript is therefore the one from rt_dev_write_newline, and $Y, whose slot is kept,
  // counts it.
  dev.record.ops.get_x = nullptr;
  dev.record.ops.get_key = nullptr;
  dev.record.ops.get_zb = nullptr;
  rt_dev_write_string(make("lost"));
  rt_dev_finish_line();                     // $X reads 0 without its slot
  rt_dev_write_newline();
  EXPECT_EQ(dev.transcript(), "!");
  EXPECT_EQ(show(rt_dev_get_x()), "i:0");
  EXPECT_EQ(show(rt_dev_get_y()), "i:1");
  EXPECT_EQ(show(rt_dev_get_key()), "i:0");
  EXPECT_EQ(show(rt_dev_get_zb()), "i:0");
}

TEST_F(DeviceTest, GettersReadTheCurrentDevice) {
  RecordingDevice dev("|TCP|1");
  dev.x = 7;
  dev.y = 5000000000;
  dev.key.assign(1, '\r');
  dev.za = -1;
  dev.zb = "\x1b[A";
  dev.zeof = 1;
  dev.make_principal();
  EXPECT_EQ(show(rt_dev_get_x()), "i:7");
  EXPECT_EQ(show(rt_dev_get_y()), "I:5000000000") << "too wide for int32";
  EXPECT_EQ(show(rt_dev_get_key()), "s:\r");
  EXPECT_EQ(show(rt_dev_get_za()), "i:-1");
  EXPECT_EQ(show(rt_dev_get_zb()), "s:\x1b[A");
  EXPECT_EQ(show(rt_dev_get_zeof()), "i:1");
  EXPECT_EQ(show(rt_dev_name(rt_dev_current())), "s:|TCP|1");
  EXPECT_EQ(show(rt_dev_name(nullptr)), "s:");
}

TEST_F(DeviceTest, UsePrincipalReturnsToThePrincipalWithEchoOnlyWhenAsked) {
  RecordingDevice principal("CON");
  RecordingDevice file("/tmp/out.txt");
  principal.make_principal();
  rt_dev_set_current(&file.record);
  rt_dev_write_string(make("to file"));

  const int off = 0;
  // A null flag and a flag of 0 both do nothing at all: the file stays current and echo is not
  // touched.
  rt_dev_use_principal(nullptr);
  rt_dev_use_principal(&off);
  EXPECT_EQ(rt_dev_current(), &file.record);
  EXPECT_EQ(principal.echo_on_calls, 0);

  const int on = 1;
  rt_dev_use_principal(&on);
  EXPECT_EQ(rt_dev_current(), &principal.record);
  EXPECT_EQ(principal.echo_on_calls, 1);
  rt_dev_write_string(make("to console"));
  EXPECT_EQ(file.transcript(), R"("to file")");
  EXPECT_EQ(principal.transcript(), R"("to console")");

  // The file has to be current again first, otherwise the step back to the principal would show
  // nothing.
  rt_dev_set_current(&file.record);
  rt_dev_set_current(nullptr);
  EXPECT_EQ(rt_dev_current(), &principal.record) << "no device: back to the principal";
}

TEST_F(DeviceTest, DeviceGoneIsNoLongerPrincipalOrCurrent) {
  {
    RecordingDevice dev;
    // Nothing here takes the device out again before the block ends; its going out of scope has to
    // do so.
    dev.make_principal();
  }
  rt_dev_write_string(make("after"));       // must not reach the dead record
  EXPECT_EQ(show(rt_dev_name(rt_dev_current())), "s:");
}

TEST_F(DeviceTest, PositionIsANonNegativeInteger) {
  const struct {
    const char* value;
    int64_t position;
  } accepted[] = {{"i:0", 0}, {"5", 5}, {"d:2.9", 2}, {"12abc", 12}, {"abc", 0}, {"d:-0.5", 0}, {"I:4294967296", 4294967296}};
  for (const auto& c : accepted) EXPECT_EQ(rt_dev_check_position(make(c.value)), c.position) << c.value;

  for (const char* negative : {"i:-1", "-3abc", "d:-1.5", "I:-4294967296"})
    EXPECT_EQ(raised([&] { rt_dev_check_position(make(negative)); }), "ILLEGAL VALUE ,M43, rt_dev*1391") << negative;
}

TEST_F(DeviceTest, DeviceVariableKeepsItsText) {
  EXPECT_EQ(show(rt_dev_device_var()), "s:") << "never set";
  // The value lives on the value stack, which the next two steps empty and fill again, so the text
  // can come back unchanged only if it is kept elsewhere.
  rt_dev_set_device_var(make("1,Connection refused"));
  rt_var_stack_reset();
  make(std::string(200, 'x'));              // overwrites where the value stood
  EXPECT_EQ(show(rt_dev_device_var()), "s:1,Connection refused");
  rt_dev_set_device_var(make("d:2.50"));
  EXPECT_EQ(show(rt_dev_device_var()), "s:2.5");
  // The fixture does not reset this text, and the test without a principal expects it empty, so it
  // is left empty here.
  rt_dev_set_device_var(make(""));
  EXPECT_EQ(show(rt_dev_device_var()), "s:");
}

}  // namespace
}  // namespace kovra
