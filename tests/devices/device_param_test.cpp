// Device parameters looked up by keyword and position, the timeout in milliseconds, and
// the terminator store behind $KEY.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

#include "engine/devices/rt_dev.h"
#include "tests/support/value_helpers.h"

namespace kovra {
namespace {

using test::make;
using test::show;

struct DeviceParamTest : testing::Test {
  void SetUp() override { rt_var_stack_reset(); }
  void TearDown() override { rt_var_stack_reset(); }
  // A lookup that finds nothing returns null, shown as none, which stays distinct from an empty
  // string, shown as s: with nothing after it.
  static std::string shown(const Value* v) { return v == nullptr ? "none" : show(v); }
};

// (/columns=100:25::/ECHO:/LINES=i:24:/ECHO=1)
TEST_F(DeviceParamTest, KeywordsMatchWholeInAnyCaseAndPositionsCountEveryPair) {
  // ECHO stands here twice, first as a bare switch and later with a value. The value lookup passes
  // over the switch and gives 1, while rt_dev_param_present answers for the switch; COLUMNS, which
  // has a value, does not count as present.
  const DeviceParam list[] = {
      {make("columns"), make("100")}, {nullptr, make("25")},  {nullptr, nullptr},
      {make("ECHO"), nullptr},        {make("LINES"), make("i:24")}, {make("Echo"), make("1")},
  };
  const int n = 6;
  const struct {
    const char* keyword;
    const char* value;
    int present;
  } lookups[] = {
      {"COLUMNS", "s:100", 0}, {"Columns", "s:100", 0}, {"COLUMN", "none", 0}, {"COLUMNSX", "none", 0},
      {"ECHO", "s:1", 1},      {"lines", "i:24", 0},    {"TERM", "none", 0},
  };
  for (const auto& l : lookups) {
    EXPECT_EQ(shown(rt_dev_param_value(list, l.keyword, n)), l.value) << l.keyword;
    EXPECT_EQ(rt_dev_param_present(list, l.keyword, n), l.present) << l.keyword;
  }
  EXPECT_EQ(rt_dev_param_present(list, "ECHO", 3), 0) << "only the pairs counted";
  EXPECT_EQ(shown(rt_dev_param_value(list, "ECHO", 4)), "none") << "a switch has no value";

  // Keyword pairs and empty slots take up positions but have no positional value, so 25 is at
  // position 2, behind columns. Position 7 lies past the six pairs, and position 0 is tried below.
  const char* positions[] = {"none", "s:25", "none", "none", "none", "none", "none"};
  for (int p = 0; p <= 6; ++p)
    EXPECT_EQ(shown(rt_dev_param_positional(list, p + 1, n)), positions[p]) << "position " << p + 1;
  EXPECT_EQ(shown(rt_dev_param_positional(list, 0, n)), "none");

  EXPECT_EQ(shown(rt_dev_param_setting(list, 2, "LINES", n)), "i:24") << "the keyword overrides";
  // MODE is not in the list, so the value at position 2 is used; in the next case position 3 is an
  // empty slot and nothing is found.
  EXPECT_EQ(shown(rt_dev_param_setting(list, 2, "MODE", n)), "s:25");
  EXPECT_EQ(shown(rt_dev_param_setting(list, 3, "MODE", n)), "none");
}

TEST_F(DeviceParamTest, TimeoutIsMillisecondsTruncatedAndClamped) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max(), kMin = std::numeric_limits<int64_t>::min();
  // A string counts by its leading number, so 3abc is 3 seconds and abc is 0. Fractions are cut
  // towards zero after scaling: -0.0019 s is -1.9 ms and gives -1. 9223372036854775 seconds is the
  // last whole number whose thousandfold still fits in 64 bits; one more gives the maximum.
  const struct {
    const char* timeout;
    int64_t ms;
  } cases[] = {
      {"d:2.5", 2500},   {"2.5", 2500},         {"d:0.0004", 0},   {"i:-1", -1000},  {"-1", -1000},
      {"3abc", 3000},    {"abc", 0},            {"", 0},           {"i:0", 0},       {"d:-0.0019", -1},
      {"I:3000000", 3000000000},                {"d:1e300", kMax}, {"d:-1e300", kMin},
      {"I:9223372036854775", 9223372036854775000}, {"I:9223372036854776", kMax},
      {"I:-9223372036854776", kMin},
  };
  for (const auto& c : cases) EXPECT_EQ(rt_dev_timeout_ms(make(c.timeout)), c.ms) << c.timeout;
}

TEST_F(DeviceParamTest, TerminatorStoreIsTheKeyOfTheFileLikeKinds) {
  DeviceRecord dev;
  EXPECT_EQ(show(rt_dev_terminator_key(&dev)), "s:") << "empty from the start";
  rt_dev_set_terminator(&dev, "\r\n", 2);
  EXPECT_EQ(show(rt_dev_terminator_key(&dev)), "s:\r\n");
  // The length decides, not the bytes: with 0 the store is emptied although x is passed.
  rt_dev_set_terminator(&dev, "x", 0);
  EXPECT_EQ(show(rt_dev_terminator_key(&dev)), "s:");
  // A number is stored as its text, so the key comes back as a string.
  rt_dev_set_terminator_key(&dev, make("d:1.5"));
  EXPECT_EQ(show(rt_dev_terminator_key(&dev)), "s:1.5");
  rt_dev_set_terminator_key(&dev, make(""));
  EXPECT_EQ(show(rt_dev_terminator_key(&dev)), "s:");
}

}  // namespace
}  // namespace kovra
