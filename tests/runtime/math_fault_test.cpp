/*
 * Tests how arithmetic faults get from g_math_fault, the record shared by all cases here, to an M
 * error. A fault enters the record through rt_math_record, or through a step bracketed by
 * rt_math_begin and rt_math_end, and rt_math_check then raises it and empties the record.
 * rt_math_raise throws directly, without the record.
 */
#include <gtest/gtest.h>

#include <cfenv>
#include <cfloat>
#include <csignal>
#include <string>

#include "engine/core/rt_error.h"
#include "engine/core/rt_math.h"
#include "tests/support/value_helpers.h"

namespace kovra {
namespace {

// The record is global and outlives a test, so it is emptied on both sides of each one.
class MathFaultTest : public testing::Test {
 protected:
  void SetUp() override { g_math_fault = {}; }
  void TearDown() override { g_math_fault = {}; }
};


TEST_F(MathFaultTest, CheckMapsEachSubCodeToItsError) {
  const struct {
    int sub_code;
    // The last piece is module*line: msc_divide ends in rt_math*376, the same values
    // RaiseNeedsNoRecord reads from the exception.
    const char* error;
  } cases[] = {
      {msc_domain, "ILLEGAL VALUE ,ZILLEGAL VALUE, rt_math*378"},
      {msc_singularity, "ILLEGAL VALUE ,ZILLEGAL VALUE, rt_math*378"},
      {msc_lib_overflow, "MAXNUMBER ,ZMAXNUMBER, rt_math*378"},
      {msc_int_overflow, "MAXNUMBER ,ZMAXNUMBER, rt_math*378"},
      {msc_overflow, "MAXNUMBER ,ZMAXNUMBER, rt_math*378"},
      {msc_lib_underflow, "MINNUMBER ,ZMINNUMBER, rt_math*378"},
      {msc_underflow, "MINNUMBER ,ZMINNUMBER, rt_math*378"},
      {msc_int_divide, "DIVIDE ,M9, rt_math*376"},
      {msc_divide, "DIVIDE ,M9, rt_math*376"},
      {msc_invalid, "ILLEGAL ,ZILLEGAL, rt_math*378"},
      {msc_inexact, "ILLEGAL ,ZILLEGAL, rt_math*378"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sub_code);
    rt_math_record(SIGFPE, c.sub_code);
    EXPECT_EQ(test::raised(rt_math_check), c.error);
    EXPECT_EQ(g_math_fault.signal, 0) << "the record is cleared";
    EXPECT_EQ(g_math_fault.sub_code, 0);
    EXPECT_EQ(test::raised(rt_math_check), "no error") << "a fault is raised once";
  }
}

// A record with signal -1 and msc_other raises nothing and, unlike a raised fault, stays in place.
TEST_F(MathFaultTest, NonFloatingFaultIsLeftAlone) {
  EXPECT_EQ(test::raised(rt_math_check), "no error");
  rt_math_record(-1, msc_other);
  EXPECT_EQ(test::raised(rt_math_check), "no error");
  EXPECT_EQ(g_math_fault.signal, -1);
  EXPECT_EQ(g_math_fault.sub_code, msc_other);
}

// Inexact alone is no fault, and invalid wins when overflow is flagged with it.
TEST_F(MathFaultTest, StepRecordsTheFlagsItRaised) {
  const struct {
    int flags;
    int sub_code;
  } cases[] = {
      {0, 0},
      {FE_INEXACT, 0},
      {FE_INVALID | FE_INEXACT, msc_invalid},
      {FE_DIVBYZERO, msc_divide},
      {FE_OVERFLOW | FE_INEXACT, msc_overflow},
      {FE_UNDERFLOW | FE_INEXACT, msc_underflow},
      {FE_INVALID | FE_OVERFLOW, msc_invalid},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.flags);
    // Nothing in this loop calls rt_math_check, so a fault from the row before would still be
    // recorded.
    g_math_fault = {};
    rt_math_begin();
    if (c.flags != 0) std::feraiseexcept(c.flags);
    // 1.0 is a normal number, so only the flags can make this step a fault.
    EXPECT_EQ(rt_math_end(1.0), c.sub_code != 0);
    EXPECT_EQ(g_math_fault.sub_code, c.sub_code);
    EXPECT_EQ(g_math_fault.signal, c.sub_code != 0 ? SIGFPE : 0);
  }
}

// DBL_MIN / 2 is subnormal but exact, so the result itself must be examined. Both zeros and
// DBL_MIN, the smallest normal number, pass.
TEST_F(MathFaultTest, SubnormalResultIsAnUnderflow) {
  const struct {
    double result;
    int sub_code;
  } cases[] = {
      {DBL_MIN, 0}, {-DBL_MIN, 0}, {0.0, 0}, {-0.0, 0}, {DBL_MIN / 2, msc_underflow}, {-DBL_TRUE_MIN, msc_underflow},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.result);
    g_math_fault = {};
    rt_math_begin();
    EXPECT_EQ(rt_math_end(c.result), c.sub_code != 0);
    EXPECT_EQ(g_math_fault.sub_code, c.sub_code);
  }
  g_math_fault = {};
  rt_math_begin();
  EXPECT_FALSE(rt_math_end()) << "without a result only the flags count";
}

TEST_F(MathFaultTest, RaiseNeedsNoRecord) {
  try {
    rt_math_raise(msc_divide);
    FAIL() << "no error";
  } catch (const mexception& e) {
    EXPECT_EQ(e.kind, ek_divide);
    EXPECT_STREQ(e.module, "rt_math");
    EXPECT_EQ(e.line, 376);
  }
  EXPECT_EQ(g_math_fault.sub_code, 0);
}

}  // namespace
}  // namespace kovra
