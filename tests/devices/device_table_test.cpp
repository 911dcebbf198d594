// The device table itself: kinds by prefix, the sorted name index and ^$DEVICE $ORDER,
// whole-name lookup, the record limit and reuse, and what freeing and closing do to
// the principal and the current device.
#include <gtest/gtest.h>

#include <string>

#include "engine/devices/rt_dev.h"
#include "engine/core/rt_error.h"
#include "tests/support/recording_device.h"
#include "tests/support/value_helpers.h"

namespace kovra {
namespace {

using test::make;
using test::raised;
using test::show;

struct DeviceTableTest : testing::Test {
  void SetUp() override {
    rt_var_stack_reset();
    // Four records and names of 8 bytes: small enough for the tests to fill the table and to cut a
    // name short.
    rt_dev_init_table(4, 8);
  }
  void TearDown() override {
    rt_dev_free_table();
    rt_var_stack_reset();
  }
  // show puts the type and a colon in front of a string; substr(2) takes off those two characters.
  static std::string next(const std::string& name) { return show(rt_dev_next_name(make(name))).substr(2); }
  static DeviceRecord* alloc(const std::string& name) { return rt_dev_alloc(make(name)); }
};

TEST_F(DeviceTableTest, KindIsTheFirstMatchingPrefixCaseSensitive) {
  // The closing bar is part of the prefix, so |FILE without it is no kind, and neither is the
  // lower-case |file|. The DLL kind, in contrast, is found for both |Zlib|dev and |zlib.
  const struct {
    const char* name;
    DeviceKind kind;
  } cases[] = {
      {"|FILE|/tmp/a", dk_file}, {"|CON|", dk_con},       {"|PIPE|ls", dk_pipe},  {"|TCP|80", dk_tcp},
      {"|UDP|1", dk_udp},        {"|ICMP|x", dk_icmp},    {"|COM|1", dk_com},     {"|LPT|1", dk_lpt},
      {"|TNT|7", dk_tnt},        {"|NULL|", dk_null},     {"|STD|", dk_std},      {"|MEM|a", dk_mem},
      {"|STORE|a", dk_store},    {"|PRN|", dk_prn},       {"|Zlib|dev", dk_dll},  {"|zlib", dk_dll},
      {"|^x", dk_caret},         {"|file|/tmp/a", dk_none}, {"|FILE", dk_none},   {"NULL", dk_none},
      {"", dk_none},             {"0", dk_none},
  };
  for (const auto& c : cases) EXPECT_EQ(rt_dev_kind(make(c.name)), c.kind) << c.name;
}

TEST_F(DeviceTableTest, SizesAreClampedToTheirRanges) {
  // Requests below the range are raised to 4 records and 4 name bytes; those above it are cut to
  // 1000 and 1024.
  rt_dev_init_table(1, 2);
  EXPECT_EQ(rt_dev_table_size(), 4);
  EXPECT_EQ(rt_dev_name_size(), 4);
  rt_dev_init_table(5000, 5000);
  EXPECT_EQ(rt_dev_table_size(), 1000);
  EXPECT_EQ(rt_dev_name_size(), 1024);
}

// The index sorts by unsigned bytes with a prefix first; $ORDER gives the first open
// name after the given one, whether or not that one is open.
TEST_F(DeviceTableTest, NextNameWalksTheOpenNamesInByteOrder) {
  EXPECT_EQ(next(""), "") << "nothing open";
  // The names are opened out of order, so the index has to sort them. The byte E9 must come after
  // b; compared as a signed char it would be negative and come before a.
  DeviceRecord* b = alloc("|Z|b");
  alloc("|Z|\xE9");
  alloc("|Z|a");
  alloc("|Z|ab");
  // |Z|aa is not open and still leads on to |Z|ab. The tilde sorts after the bar every open name
  // starts with, so nothing follows it.
  const struct {
    const char* after;
    const char* next;
  } walk[] = {{"", "|Z|a"},   {"|Z|a", "|Z|ab"},  {"|Z|aa", "|Z|ab"}, {"|Z|ab", "|Z|b"},
              {"|Z|b", "|Z|\xE9"}, {"|Z|\xE9", ""}, {"|A", "|Z|a"},   {"~", ""}};
  for (const auto& w : walk) EXPECT_EQ(next(w.after), w.next) << w.after;
  rt_dev_free(b);
  EXPECT_EQ(next("|Z|ab"), "|Z|\xE9") << "a freed name leaves the index";
}

TEST_F(DeviceTableTest, FindMatchesWholeNamesOfOpenRecordsOnly) {
  DeviceRecord* a = alloc("|Z|a");
  EXPECT_EQ(rt_dev_find(make("|Z|a")), a);
  EXPECT_EQ(rt_dev_find(make("|Z|")), nullptr) << "a prefix is not the name";
  EXPECT_EQ(rt_dev_find(make("|Z|ab")), nullptr);
  EXPECT_EQ(rt_dev_find(make("|z|a")), nullptr);
  rt_dev_free(a);
  EXPECT_EQ(rt_dev_find(make("|Z|a")), nullptr) << "the freed record keeps its bytes, not its name";
}

TEST_F(DeviceTableTest, PrincipalNamesAreKeptUpToTheNameSize) {
  // The name has 14 bytes and the table keeps 8, so the record is found under |TNT|123.
  DeviceRecord* dev = rt_dev_alloc_principal("|TNT|123456789");
  EXPECT_EQ(show(rt_dev_name(dev)), "s:|TNT|123");
  EXPECT_EQ(dev->kind, dk_tnt) << "the kind comes from the whole name";
  EXPECT_EQ(rt_dev_find(make("|TNT|123")), dev);
}

TEST_F(DeviceTableTest, EveryRecordTakenRaisesDevicelimitUntilOneIsFreed) {
  // No principal was allocated here, so all four records can be taken by name.
  DeviceRecord* taken[4];
  for (int i = 0; i < 4; ++i) taken[i] = alloc("|Z|" + std::to_string(i));
  EXPECT_EQ(raised([] { alloc("|Z|x"); }), "DEVICELIMIT ,ZDEVICELIMIT, rt_dev*810");
  // The principal comes out of the same records as the others; none is set aside for it.
  EXPECT_EQ(raised([] { rt_dev_alloc_principal("|STD|"); }), "DEVICELIMIT ,ZDEVICELIMIT, rt_dev*831");
  rt_dev_free(taken[2]);
  DeviceRecord* again = alloc("|Z|x");
  EXPECT_EQ(again, taken[2]) << "the freed record is taken again";
  EXPECT_EQ(again->in_use, 1);
  EXPECT_EQ(again->state, nullptr) << "cleared";
  EXPECT_EQ(show(rt_dev_name(again)), "s:|Z|x");
}

TEST_F(DeviceTableTest, FreeingTheCurrentOrThePrincipalLeavesNothingDangling) {
  DeviceRecord* principal = rt_dev_alloc_principal("|NULL|");
  DeviceRecord* other = alloc("|Z|a");
  rt_dev_set_principal(principal);
  rt_dev_set_current(other);
  // Freeing the current device makes the principal current. Freeing the principal next leaves a
  // device with an empty name in both roles, so neither pointer still leads to a freed record.
  rt_dev_free(other);
  EXPECT_EQ(rt_dev_current(), principal);
  rt_dev_free(principal);
  EXPECT_NE(rt_dev_principal(), principal);
  EXPECT_EQ(rt_dev_current(), rt_dev_principal());
  EXPECT_EQ(show(rt_dev_name(rt_dev_current())), "s:") << "no device";
}

TEST_F(DeviceTableTest, CloseFreesTheRecordEvenWhenItsSlotRaises) {
  test::RecordingDevice principal("P");
  test::RecordingDevice failing("|Z|f");
  principal.make_principal();
  rt_dev_set_current(&failing.record);
  // The error still reaches the caller of rt_dev_close, but by then the record is free, its name
  // is out of the index and the principal is current. Without that, a device whose close fails
  // could never be got rid of and would hold its record.
  failing.record.ops.close = [](DeviceRecord*, const DeviceParam*, int) { rt_raise_kind(ek_write, "rt_dev_z", 7); };
  EXPECT_EQ(raised([&] { rt_dev_close(&failing.record, nullptr, 0); }), "WRITE ,ZWRITE, rt_dev_z*7");
  EXPECT_EQ(failing.record.in_use, 0);
  EXPECT_EQ(rt_dev_current(), &principal.record);
  EXPECT_EQ(rt_dev_find(make("|Z|f")), nullptr);
}

TEST_F(DeviceTableTest, CloseAllStopsAtTheFirstFailingCloseAndKeepsThePrincipal) {
  // The devices come in the order a, b, c both by creation and by name, so the failure of b falls
  // between a close that has run and one that has not.
  test::RecordingDevice a("|Z|a"), principal("P"), b("|Z|b"), c("|Z|c");
  principal.make_principal();
  // c is current and is not reached by the first pass, yet the principal is current afterwards:
  // the switch back does not depend on the current device having been closed.
  rt_dev_set_current(&c.record);
  // Static, so that a lambda without captures can count in it. It keeps its value between runs of
  // the test in one process, hence the separate reset.
  static int closed;
  closed = 0;
  a.record.ops.close = [](DeviceRecord*, const DeviceParam*, int) { ++closed; };
  b.record.ops.close = [](DeviceRecord*, const DeviceParam*, int) { rt_raise_kind(ek_write, "rt_dev_z", 9); };
  EXPECT_EQ(raised([] { rt_dev_close_all(); }), "WRITE ,ZWRITE, rt_dev_z*9");
  EXPECT_EQ(closed, 1);
  EXPECT_EQ(a.record.in_use, 0);
  EXPECT_EQ(b.record.in_use, 0) << "freed despite its error";
  EXPECT_EQ(c.record.in_use, 1) << "after the failure: still open";
  EXPECT_EQ(principal.record.in_use, 1);
  EXPECT_EQ(rt_dev_current(), &principal.record);
  // b was freed despite its error, so a second call does not meet the failing close again and gets
  // as far as c.
  rt_dev_close_all();
  EXPECT_EQ(c.record.in_use, 0);
  EXPECT_EQ(principal.record.in_use, 1);
}

TEST_F(DeviceTableTest, OnlyDevicesThatCanDeliverInputCanRead) {
  const auto read_nothing = [](DeviceRecord*, const Value*, const Value*) { return (const Value*)rt_var_push_bytes(0, ""); };
  DeviceRecord* plain = alloc("|Z|a");
  EXPECT_FALSE(rt_dev_can_read(plain)) << "no read_string slot";
  plain->ops.read_string = read_nothing;
  EXPECT_TRUE(rt_dev_can_read(plain));
  // It gets the same read function as the plain device, so the differing answer can come only from
  // the kind.
  DeviceRecord* null_device = alloc("|NULL|");
  null_device->ops.read_string = read_nothing;
  EXPECT_FALSE(rt_dev_can_read(null_device)) << "the null device's reads never deliver";
}

}  // namespace
}  // namespace kovra
