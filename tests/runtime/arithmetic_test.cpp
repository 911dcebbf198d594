/*
 * Calls the runtime's arithmetic operators directly on values pushed to the value stack, with no
 * interpreter in between, and checks both the result and its kind. Operands and expectations are
 * short texts whose prefix names the kind: make turns such a text into a value, show turns a
 * result back, and raised gives the text of an error. One table holds operations that succeed and
 * another those that must raise, and both are walked row by row. Further tests hold the int32 fast
 * path against the general operators, set floating-point flags beforehand, and cover the unary
 * operators. The value stack and the math fault record are global, so the fixture resets them
 * before each test.
 */
#include <gtest/gtest.h>

#include <cfenv>
#include <cstdlib>
#include <string>

#include "engine/core/rt_binary_oper.h"
#include "engine/core/rt_error.h"
#include "engine/core/rt_math.h"
#include "engine/core/rt_var.h"
#include "tests/support/value_helpers.h"

namespace kovra {
namespace {

using test::make;
using test::raised;
using test::show;

class ArithmeticTest : public testing::Test {
 protected:
  // The fault record is cleared along with the stack because the tests assert that its sub_code is
  // 0 after an operation. A fault left by an earlier test would otherwise fail the first row here.
  void SetUp() override {
    rt_var_stack_reset();
    g_math_fault = {};
  }
  void TearDown() override { rt_var_stack_reset(); }
};




using Binary = const Value* (*)(const Value*, const Value*);

// One row for either table. The sign serves only the trace text of a failing row; op alone decides
// what is called.
struct BinaryCase {
  Binary op;
  const char* sign;
  const char* left;
  const char* right;
  const char* result;  // a number, or the error raised
};

// The rows sit on the borders between kinds. An int32 sum of 2147483648 becomes an int64, and a
// sum past the int64 range becomes a decimal shown with 12 digits. In multiplication, -3 times
// 3074457345618258603 is -9223372036854775809, one below the int64 minimum, so it turns decimal,
// while -4611686018427387904 times 2 is exactly the minimum and stays an int64. Division gives a
// decimal even when it is exact, as 6/3 does. Modulo takes the divisor's sign: -7#3 is -7+9=2 and
// 7#-3 is 7-9=-2.
const BinaryCase kResults[] = {
    {rt_binary_oper_add, "+", "i:2", "i:3", "i:5"},
    {rt_binary_oper_add, "+", "i:2147483647", "i:1", "I:2147483648"},
    {rt_binary_oper_add, "+", "i:-2147483648", "i:-2147483648", "I:-4294967296"},
    {rt_binary_oper_add, "+", "I:9223372036854775800", "i:100", "d:9.22337203685E+18"},
    {rt_binary_oper_add, "+", "I:-9223372036854775800", "i:-100", "d:-9.22337203685E+18"},
    {rt_binary_oper_add, "+", "I:9223372036854775807", "I:-9223372036854775807", "i:0"},
    {rt_binary_oper_add, "+", "I:4294967296", "I:-4294967295", "i:1"},
    {rt_binary_oper_add, "+", "i:1", "d:.5", "d:1.5"},
    {rt_binary_oper_add, "+", "d:.1", "d:.2", "d:.3"},
    {rt_binary_oper_add, "+", "s:3abc", "s:2", "i:5"},
    {rt_binary_oper_add, "+", "s:", "s:1.5E2", "d:150"},
    {rt_binary_oper_subtract, "-", "i:-2147483648", "i:1", "I:-2147483649"},
    {rt_binary_oper_subtract, "-", "i:0", "i:-2147483648", "I:2147483648"},
    {rt_binary_oper_subtract, "-", "i:0", "I:-9223372036854775808", "d:9.22337203685E+18"},
    {rt_binary_oper_subtract, "-", "s:5x", "d:.5", "d:4.5"},
    {rt_binary_oper_subtract, "-", "d:-0", "i:0", "d:0"},
    {rt_binary_oper_multiply, "*", "i:100000", "i:100000", "I:10000000000"},
    {rt_binary_oper_multiply, "*", "i:-46341", "i:46341", "I:-2147488281"},
    {rt_binary_oper_multiply, "*", "I:3000000000", "I:4000000000", "d:1.2E+19"},
    {rt_binary_oper_multiply, "*", "i:-3", "I:3074457345618258603", "d:-9.22337203685E+18"},
    {rt_binary_oper_multiply, "*", "I:3074457345618258603", "i:-3", "d:-9.22337203685E+18"},
    {rt_binary_oper_multiply, "*", "I:4611686018427387904", "i:2", "d:9.22337203685E+18"},
    {rt_binary_oper_multiply, "*", "I:-4611686018427387904", "i:2", "I:-9223372036854775808"},
    {rt_binary_oper_multiply, "*", "I:-9223372036854775808", "i:-1", "d:9.22337203685E+18"},
    {rt_binary_oper_multiply, "*", "d:1.5", "i:4", "d:6"},
    {rt_binary_oper_divide, "/", "i:1", "i:3", "d:.333333333333"},
    {rt_binary_oper_divide, "/", "i:6", "i:3", "d:2"},
    {rt_binary_oper_divide, "/", "I:-9223372036854775808", "i:-1", "d:9.22337203685E+18"},
    {rt_binary_oper_divide, "/", "s:1", "s:8", "d:.125"},
    {rt_binary_oper_int_divide, "\\", "i:7", "i:2", "i:3"},
    {rt_binary_oper_int_divide, "\\", "i:-7", "i:2", "i:-3"},
    {rt_binary_oper_int_divide, "\\", "d:7.9", "i:2", "i:3"},
    {rt_binary_oper_int_divide, "\\", "d:-7.5", "d:2.5", "i:-3"},
    {rt_binary_oper_int_divide, "\\", "d:1E10", "i:1", "I:10000000000"},
    {rt_binary_oper_int_divide, "\\", "I:-9223372036854775808", "i:1", "I:-9223372036854775808"},
    {rt_binary_oper_int_divide, "\\", "I:9223372036854775807", "I:9223372036854775806", "i:1"},
    {rt_binary_oper_int_divide, "\\", "d:1E-300", "d:1E300", "i:0"},
    {rt_binary_oper_int_divide, "\\", "I:9223372036854775807", "d:1", "I:9223372036854775807"},
    {rt_binary_oper_int_divide, "\\", "I:9007199254740993", "d:-1", "I:-9007199254740993"},
    // On the decimal forms # takes: the quotient of .5 and .1 is 5, not 4.999...
    {rt_binary_oper_int_divide, "\\", "d:.5", "d:.1", "i:5"},
    {rt_binary_oper_int_divide, "\\", "d:4.35", "d:.01", "i:435"},
    {rt_binary_oper_int_divide, "\\", "d:-.7", "d:.1", "i:-7"},
    {rt_binary_oper_int_divide, "\\", "d:123456789012", "d:.001", "I:123456789012000"},
    {rt_binary_oper_int_divide, "\\", "I:-9223372036854775808", "d:1", "I:-9223372036854775808"},
    {rt_binary_oper_int_divide, "\\", "d:0", "d:-1E-300", "i:0"},
    {rt_binary_oper_modulo, "#", "i:7", "i:3", "i:1"},
    {rt_binary_oper_modulo, "#", "i:-7", "i:3", "i:2"},
    {rt_binary_oper_modulo, "#", "i:7", "i:-3", "i:-2"},
    {rt_binary_oper_modulo, "#", "i:-7", "i:-3", "i:-1"},
    {rt_binary_oper_modulo, "#", "i:6", "i:-3", "i:0"},
    {rt_binary_oper_modulo, "#", "I:-9223372036854775808", "i:-1", "i:0"},
    {rt_binary_oper_modulo, "#", "I:-9223372036854775808", "I:9223372036854775807", "I:9223372036854775806"},
    {rt_binary_oper_modulo, "#", "d:5.5", "i:2", "d:1.5"},
    {rt_binary_oper_modulo, "#", "d:-5.5", "i:2", "d:.5"},
    {rt_binary_oper_modulo, "#", "d:.3", "d:.1", "d:0"},
    {rt_binary_oper_modulo, "#", "d:5.5", "d:-.25", "d:0"},
    {rt_binary_oper_modulo, "#", "d:1E20", "i:3", "d:1"},
    {rt_binary_oper_modulo, "#", "d:1E-20", "i:3", "d:1E-20"},
    {rt_binary_oper_modulo, "#", "d:-1E-20", "i:3", "d:3"},
    {rt_binary_oper_modulo, "#", "d:1E300", "i:7", "d:1"},
    {rt_binary_oper_modulo, "#", "d:-1", "d:1E30", "d:1E+30"},
    {rt_binary_oper_modulo, "#", "d:1.5", "d:-1E30", "d:-1E+30"},
    {rt_binary_oper_modulo, "#", "i:12345", "d:20", "d:5"},
    {rt_binary_oper_modulo, "#", "I:123456789012345678", "d:1E5", "d:45678"},
    {rt_binary_oper_modulo, "#", "I:9223372036854775807", "d:1.1", "d:.4"},
    {rt_binary_oper_modulo, "#", "I:-9223372036854775807", "d:1.1", "d:.7"},
    {rt_binary_oper_modulo, "#", "d:0", "d:.7", "d:0"},
    {rt_binary_oper_power, "**", "i:2", "i:10", "i:1024"},
    {rt_binary_oper_power, "**", "i:2", "i:30", "i:1073741824"},
    {rt_binary_oper_power, "**", "i:2", "i:31", "I:2147483648"},
    {rt_binary_oper_power, "**", "i:-2", "i:31", "I:-2147483648"},
    {rt_binary_oper_power, "**", "i:2147483647", "i:1", "I:2147483647"},
    {rt_binary_oper_power, "**", "i:-2147483647", "i:1", "i:-2147483647"},
    {rt_binary_oper_power, "**", "i:-2", "i:63", "I:-9223372036854775808"},
    {rt_binary_oper_power, "**", "i:2", "i:63", "d:9.22337203685E+18"},
    {rt_binary_oper_power, "**", "i:2", "i:64", "d:1.84467440737E+19"},
    {rt_binary_oper_power, "**", "i:3", "I:40", "d:1.21576654591E+19"},
    {rt_binary_oper_power, "**", "i:-1", "I:9223372036854775807", "i:-1"},
    {rt_binary_oper_power, "**", "I:1", "I:9223372036854775807", "i:1"},
    {rt_binary_oper_power, "**", "i:7", "i:0", "i:1"},
    {rt_binary_oper_power, "**", "i:2", "i:-1", "d:.5"},
    {rt_binary_oper_power, "**", "i:-2", "i:3", "i:-8"},
    {rt_binary_oper_power, "**", "i:0", "i:2", "d:0"},
    {rt_binary_oper_power, "**", "d:4", "d:.5", "d:2"},
    {rt_binary_oper_power, "**", "i:10", "i:-2", "d:.01"},
    {rt_binary_oper_power, "**", "s:2", "s:3x", "i:8"},
};

// The comparison is on the shown text, so a right number of the wrong kind fails too: i:5, I:5 and
// d:5 are three different results.
TEST_F(ArithmeticTest, BinaryOperatorsChooseTheResultKind) {
  for (const auto& c : kResults) {
    SCOPED_TRACE(std::string(c.left) + " " + c.sign + " " + c.right);
    // The mark is scoped to one row and is set before the operands are pushed, so each row has its
    // own.
    StringStackMark mark;
    const Value* left = make(c.left);
    const Value* right = make(c.right);
    EXPECT_EQ(show(c.op(left, right)), c.result);
    // A successful operation must leave no fault recorded, or a later one could be blamed for it.
    EXPECT_EQ(g_math_fault.sub_code, 0);
  }
}

// The error text is made of the kind, the $ECODE item and the place, separated by blanks. Zero
// divisors share this one text whichever operator and operand kinds are involved, and so does
// 0**-1, which amounts to dividing by zero.
constexpr const char* kM9 = "DIVIDE ,M9, rt_math*376";

const BinaryCase kErrors[] = {
    {rt_binary_oper_divide, "/", "i:1", "i:0", kM9},
    {rt_binary_oper_divide, "/", "d:1.5", "d:0", kM9},
    {rt_binary_oper_divide, "/", "i:0", "d:-0", kM9},
    {rt_binary_oper_divide, "/", "s:1", "s:abc", kM9},
    {rt_binary_oper_int_divide, "\\", "i:1", "i:0", kM9},
    {rt_binary_oper_int_divide, "\\", "d:1.5", "I:0", kM9},
    {rt_binary_oper_modulo, "#", "i:1", "i:0", kM9},
    {rt_binary_oper_modulo, "#", "d:1.5", "d:0", kM9},
    {rt_binary_oper_modulo, "#", "d:1.5", "i:0", kM9},
    {rt_binary_oper_power, "**", "i:0", "i:-1", kM9},
    {rt_binary_oper_int_divide, "\\", "I:-9223372036854775808", "i:-1", "ILLEGAL ,ZILLEGAL, rt_math*378"},
    {rt_binary_oper_int_divide, "\\", "d:1E300", "d:1E-300", "ILLEGAL ,ZILLEGAL, rt_math*378"},
    {rt_binary_oper_int_divide, "\\", "d:9.3E18", "i:1", "ILLEGAL ,ZILLEGAL, rt_math*378"},
    {rt_binary_oper_int_divide, "\\", "I:-9223372036854775808", "d:-1", "ILLEGAL ,ZILLEGAL, rt_math*378"},
    {rt_binary_oper_int_divide, "\\", "d:1E20", "d:3", "ILLEGAL ,ZILLEGAL, rt_math*378"},
    {rt_binary_oper_int_divide, "\\", "d:1E300", "d:3", "ILLEGAL ,ZILLEGAL, rt_math*378"},
    {rt_binary_oper_power, "**", "i:-8", "d:.5", "ILLEGAL ,ZILLEGAL, rt_math*378"},
    {rt_binary_oper_add, "+", "d:1.7E308", "d:1.7E308", "MAXNUMBER ,ZMAXNUMBER, rt_math*378"},
    {rt_binary_oper_multiply, "*", "d:1E300", "d:1E300", "MAXNUMBER ,ZMAXNUMBER, rt_math*378"},
    {rt_binary_oper_divide, "/", "d:1E300", "d:1E-300", "MAXNUMBER ,ZMAXNUMBER, rt_math*378"},
    {rt_binary_oper_power, "**", "i:10", "i:400", "MAXNUMBER ,ZMAXNUMBER, rt_math*378"},
    {rt_binary_oper_multiply, "*", "d:1E-300", "d:1E-300", "MINNUMBER ,ZMINNUMBER, rt_math*378"},
    {rt_binary_oper_power, "**", "i:10", "i:-400", "MINNUMBER ,ZMINNUMBER, rt_math*378"},
    // Exact subnormal results raise no flag but never come out either.
    {rt_binary_oper_divide, "/", "d:2.2250738585072014E-308", "i:2", "MINNUMBER ,ZMINNUMBER, rt_math*378"},
    {rt_binary_oper_add, "+", "d:2.2250738585072014E-308", "d:-1.1125369292536007E-308",
     "MINNUMBER ,ZMINNUMBER, rt_math*378"},
    {rt_binary_oper_modulo, "#", "d:2.5E-308", "d:2.4E-308", "MINNUMBER ,ZMINNUMBER, rt_math*378"},
    {rt_binary_oper_power, "**", "i:0", "i:0", "ILLEGAL VALUE ,ZILLEGAL VALUE, rt_binary_oper*54"},
    {rt_binary_oper_power, "**", "i:0", "I:0", "ILLEGAL VALUE ,ZILLEGAL VALUE, rt_binary_oper*70"},
    {rt_binary_oper_power, "**", "I:0", "i:0", "ILLEGAL VALUE ,ZILLEGAL VALUE, rt_binary_oper*91"},
    {rt_binary_oper_power, "**", "I:0", "I:0", "ILLEGAL VALUE ,ZILLEGAL VALUE, rt_binary_oper*107"},
    {rt_binary_oper_power, "**", "i:0", "d:0", "ILLEGAL VALUE ,ZILLEGAL VALUE, rt_binary_oper*179"},
    {rt_binary_oper_power, "**", "I:0", "d:0", "ILLEGAL VALUE ,ZILLEGAL VALUE, rt_binary_oper*208"},
    {rt_binary_oper_power, "**", "d:0", "i:0", "ILLEGAL VALUE ,ZILLEGAL VALUE, rt_binary_oper*223"},
    {rt_binary_oper_power, "**", "d:0", "I:0", "ILLEGAL VALUE ,ZILLEGAL VALUE, rt_binary_oper*230"},
    {rt_binary_oper_power, "**", "d:-0", "d:0", "ILLEGAL VALUE ,ZILLEGAL VALUE, rt_binary_oper*237"},
    {rt_binary_oper_power, "**", "s:", "s:0", "ILLEGAL VALUE ,ZILLEGAL VALUE, rt_binary_oper*54"},
};

// An operator has to detect the fault first and push afterwards. Otherwise the error handling
// would find a half-finished result on the stack.
TEST_F(ArithmeticTest, FaultsRaiseBeforeAnyResultIsPushed) {
  for (const auto& c : kErrors) {
    SCOPED_TRACE(std::string(c.left) + " " + c.sign + " " + c.right);
    StringStackMark mark;
    const Value* left = make(c.left);
    const Value* right = make(c.right);
    // Taken after both operands are pushed, so any difference later comes from the operator
    // itself.
    const StackMark before = rt_var_stack_mark();
    // The stack position is compared only when neither operand is a string; for rows with strings
    // just the error text counts.
    const bool typed = !rt_var_is_string(left) && !rt_var_is_string(right);
    EXPECT_EQ(raised([&] { c.op(left, right); }), c.result);
    if (typed) {
      EXPECT_EQ(rt_var_stack_mark(), before) << "no partial result";
    }
    // raised has caught the error by now, so a sub_code other than 0 would mean that the fault
    // outlived its own report and could strike the next operation.
    EXPECT_EQ(g_math_fault.sub_code, 0) << "the raise clears the fault";
  }
  // The last table row raises ILLEGAL VALUE, so a division by zero is raised once more to give the
  // error state a known content before its $ECODE item is read.
  EXPECT_EQ(raised([] { rt_binary_oper_divide(rt_var_push_int(1), rt_var_push_int(0)); }), kM9);
  EXPECT_EQ(rt_error_state().ecode_item, ",M9,");
}

// The interpreter's fast path for two int32 operands gives what the operators give, and
// hands the zero divisor over to them.
TEST_F(ArithmeticTest, SmallIntegerFastPathAgreesWithTheOperators) {
  // Pairs each fast operation with the general operator that must agree with it. Only modulo and
  // integer division can meet a zero divisor.
  const struct {
    SmallArith op;
    Binary slow;
    const char* sign;
  } operators[] = {
      {SmallArith::add, rt_binary_oper_add, "+"},
      {SmallArith::subtract, rt_binary_oper_subtract, "-"},
      {SmallArith::multiply, rt_binary_oper_multiply, "*"},
      {SmallArith::modulo, rt_binary_oper_modulo, "#"},
      {SmallArith::int_divide, rt_binary_oper_int_divide, "\\"},
  };
  // The values lie where int32 results begin to overflow: 46341 is the smallest integer whose
  // square, 2147488281, exceeds INT32_MAX, and 65536 squared is 4294967296. The small numbers of
  // both signs cover rounding and the sign of modulo. With 17 values on each side and five
  // operators, 1445 combinations run.
  const int32_t values[] = {INT32_MIN, INT32_MIN + 1, -65536, -46341, -7, -3, -2, -1, 0,
                            1,         2,             3,      7,      46341, 65536, INT32_MAX - 1, INT32_MAX};
  for (const auto& o : operators) {
    for (const int32_t x : values) {
      for (const int32_t y : values) {
        SCOPED_TRACE(std::to_string(x) + " " + o.sign + " " + std::to_string(y));
        StringStackMark mark;
        const Value* left = rt_var_push_int(x);
        const Value* right = rt_var_push_int(y);
        // Wide enough for any result of two int32 operands: the largest product, INT32_MIN times
        // itself, is 4611686018427387904.
        int64_t fast = 0;
        if (rt_binary_oper_small(o.op, x, y, &fast)) {
          EXPECT_EQ(show(rt_binary_oper_push_integer(fast)), show(o.slow(left, right)));
        } else {
          // A zero right side is the only reason the fast path may decline. The general operator
          // must then raise the divide error, which also catches an addition, subtraction or
          // multiplication that declines for zero.
          EXPECT_EQ(y, 0);
          EXPECT_EQ(raised([&] { o.slow(left, right); }), kM9);
        }
      }
    }
  }
}

TEST_F(ArithmeticTest, StaleFlagsOfEarlierCodeDoNotCount) {
  // The floating-point exception flags are sticky: they stay set until something clears them. An
  // operator that reads them after its calculation without clearing them first would report an
  // overflow for 1.5+1.
  std::feraiseexcept(FE_OVERFLOW | FE_DIVBYZERO | FE_INVALID | FE_UNDERFLOW);
  EXPECT_EQ(show(rt_binary_oper_add(make("d:1.5"), make("i:1"))), "d:2.5");
  // Raised again because the addition before may have changed the flags. The quotient 4.75 is cut
  // to 4 and must not be taken for an invalid operation.
  std::feraiseexcept(FE_INVALID);
  EXPECT_EQ(show(rt_binary_oper_int_divide(make("d:9.5"), make("i:2"))), "i:4");
}

// Negation widens where the positive counterpart does not fit: -2147483648 gives an int64 and the
// int64 minimum gives a decimal. Not looks at the numeric value, so the string 0.0 counts as zero
// and gives 1, while .1 gives 0. Strings contribute their leading number, 5 for 5abc, and a string
// with an exponent yields a decimal even if its value is whole, as -.5E1x yields d:-5.
TEST_F(ArithmeticTest, UnaryOperators) {
  const struct {
    const Value* (*op)(const Value*);
    const char* sign;
    const char* operand;
    const char* result;
  } cases[] = {
      {rt_var_negate, "-", "s:", "i:0"},
      {rt_var_negate, "-", "s:5abc", "i:-5"},
      {rt_var_negate, "-", "s:--5", "i:0"},
      {rt_var_negate, "-", "i:-2147483647", "i:2147483647"},
      {rt_var_negate, "-", "i:-2147483648", "I:2147483648"},
      {rt_var_negate, "-", "I:-9223372036854775807", "I:9223372036854775807"},
      {rt_var_negate, "-", "I:-9223372036854775808", "d:9.22337203685E+18"},
      {rt_var_negate, "-", "I:5", "I:-5"},
      {rt_var_negate, "-", "d:1.5", "d:-1.5"},
      {rt_var_not, "'", "s:abc", "i:1"},
      {rt_var_not, "'", "s:1", "i:0"},
      {rt_var_not, "'", "s:0.0", "i:1"},
      {rt_var_not, "'", "d:.1", "i:0"},
      {rt_var_not, "'", "I:0", "i:1"},
      {rt_var_plus, "+", "s:3abc", "i:3"},
      {rt_var_plus, "+", "s:-.5E1x", "d:-5"},
      {rt_var_plus, "+", "s:12345678901234567890", "d:1.23456789012E+19"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.sign) + c.operand);
    StringStackMark mark;
    EXPECT_EQ(show(c.op(make(c.operand))), c.result);
  }
  // The shown form has only 12 digits, so the double itself is compared here: it must be exactly 2
  // to the power of 63.
  EXPECT_EQ(rt_var_double(rt_var_negate(make("I:-9223372036854775808"))), 9223372036854775808.0);
  const Value* typed = make("d:2.5");
  // Pointers are compared, not values: a number must come back as the very same object, without a
  // new push.
  EXPECT_EQ(rt_var_plus(typed), typed) << "a typed number is its own unary plus";
}

}  // namespace
}  // namespace kovra
