// Packed integers and the $Z math functions against the value API: arguments as tagged
// texts (value_helpers), results shown with their kind, faults as the errors they raise.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "engine/core/rt_math.h"
#include "engine/functions/rt_func_zlc.h"
#include "engine/functions/rt_func_zmath.h"
#include "tests/support/value_helpers.h"

namespace kovra {
namespace {

using test::raised;
using test::show;

// Checks packing, unpacking and math functions by feeding them values written as short tagged
// texts and comparing what comes back as text. The fixture empties the value stack around a test
// and clears the pending math fault before it, so no result or fault carries over. Arguments go
// through arg; packed gathers them into the count and pointer array that the packing functions
// take. Packed strings are compared as byte codes through codes, numbers through show, which puts
// the kind in front, so a right number of the wrong kind still fails.
struct PackedMathTest : testing::Test {
  void SetUp() override {
    rt_var_stack_reset();
    g_math_fault = {};
  }
  void TearDown() override { rt_var_stack_reset(); }
};

// A null text gives a null pointer, not a value: the tables use it for an argument that is left
// out.
const Value* arg(const char* written) { return written ? test::make(written) : nullptr; }

// The bytes of a string value as decimal codes, for texts with unprintable bytes.
std::string codes(const Value* v) {
  std::string out;
  // The cast matters where char is signed: without it \xFF would print as -1 instead of 255. A
  // space follows each code, the last one too, so expected texts end in a space.
  for (const char c : rt_var_string_view(v)) out += std::to_string(static_cast<unsigned char>(c)) + " ";
  return out;
}

const Value* packed(const Value* (*f)(int, const Value* const*), std::vector<const char*> written) {
  std::vector<const Value*> args;
  for (const char* w : written) args.push_back(arg(w));
  // The array belongs to the local vector, so the function may use it just for the length of this
  // call.
  return f(int(args.size()), args.data());
}

TEST_F(PackedMathTest, PackingKeepsOnlyValuesOfTheWidthLowByteFirst) {
  // A value outside the width is dropped and leaves no gap: of -1, 65536 and 65535 just the last
  // fits two unsigned bytes, giving 255 255. 258.9 is cut to 258 = 1*256 + 2, so byte 2 comes
  // before byte 1, and the non-numeric x packs as 0. Eight bytes hold a signed number, so there -1
  // is kept as eight 255s.
  const struct {
    const Value* (*f)(int, const Value* const*);
    std::vector<const char*> args;
    const char* bytes;
  } cases[] = {
      {rt_func_zlc_wchar, {"i:65", "i:66"}, "65 0 66 0 "},
      {rt_func_zlc_wchar, {"i:-1", "i:65536", "i:65535"}, "255 255 "},
      {rt_func_zlc_wchar, {"258.9", "x"}, "2 1 0 0 "},  // numeric interpretation, truncated
      {rt_func_zlc_lchar, {"i:1"}, "1 0 0 0 "},
      {rt_func_zlc_lchar, {"I:4294967295", "I:4294967296", "i:-1"}, "255 255 255 255 "},
      {rt_func_zlc_qchar, {"i:1", "i:2"}, "1 0 0 0 0 0 0 0 2 0 0 0 0 0 0 0 "},
      {rt_func_zlc_qchar, {"i:-1"}, "255 255 255 255 255 255 255 255 "},
      {rt_func_zlc_qchar, {"I:-9223372036854775808"}, "0 0 0 0 0 0 0 128 "},
  };
  for (const auto& c : cases) EXPECT_EQ(codes(packed(c.f, c.args)), c.bytes) << c.bytes;
}

TEST_F(PackedMathTest, ReadingBackGivesTheNumberOrMinusOne) {
  const std::string all_ff(8, '\xFF');
  // Positions count from 1, and a null position reads from the start: bytes 1 and 2 give 1 + 2*256
  // = 513. Position 0, or too few bytes from the position on, gives -1. Two bytes are read
  // unsigned (65535), four and eight signed, so for those widths -1 can also be a real result, as
  // all_ff shows. Strings with zero bytes are built with an explicit length, since a plain literal
  // would end at the first zero.
  const struct {
    const Value* (*f)(const Value*, const Value*);
    std::string s;
    const char* p;
    const char* shown;
  } cases[] = {
      {rt_func_zlc_wascii, "\x01\x02", nullptr, "i:513"},
      {rt_func_zlc_wascii, "\x01\x02", "i:2", "i:-1"},
      {rt_func_zlc_wascii, "a\xFF\xFF", "i:2", "i:65535"},
      {rt_func_zlc_wascii, "\x01\x02", "i:0", "i:-1"},
      {rt_func_zlc_lascii, all_ff, nullptr, "i:-1"},
      {rt_func_zlc_lascii, std::string("\x00\x00\x00\x80", 4), nullptr, "i:-2147483648"},
      {rt_func_zlc_lascii, "abc", nullptr, "i:-1"},
      {rt_func_zlc_qascii, "ab", "i:0", "I:-1"},
      {rt_func_zlc_qascii, "x" + std::string("\x07\x00\x00\x00\x00\x00\x00\x00", 8), "i:2", "I:7"},
      {rt_func_zlc_qascii, std::string("\x00\x00\x00\x00\x00\x00\x00\x80", 8), nullptr, "I:-9223372036854775808"},
      {rt_func_zlc_qascii, all_ff, "i:2147483647", "I:-1"},
  };
  for (const auto& c : cases) {
    const Value* s = rt_var_push_bytes(c.s.size(), c.s.data());
    EXPECT_EQ(show(c.f(s, arg(c.p))), c.shown) << codes(s) << (c.p ? c.p : "");
  }
}

TEST_F(PackedMathTest, MathFunctionsGiveDoubles) {
  // The lambdas delay making the arguments until the loop calls them, and allow nesting such as
  // $ZLN of $ZEXP. Expected texts have at most 12 significant digits, so a rounding error in the
  // last bits of a double does not show.
  const struct {
    const char* what;
    std::function<const Value*()> call;
    const char* shown;
  } cases[] = {
      {"$ZPI", [] { return rt_func_zmath_pi(); }, "d:3.14159265359"},
      {"$ZSQR(16)", [] { return rt_func_zmath_sqr(arg("i:16")); }, "d:4"},
      {"$ZSQR(\"2.25x\")", [] { return rt_func_zmath_sqr(arg("2.25x")); }, "d:1.5"},
      {"$ZEXP(0)", [] { return rt_func_zmath_exp(arg("")); }, "d:1"},
      {"$ZLN($ZEXP(2))", [] { return rt_func_zmath_ln(rt_func_zmath_exp(arg("i:2"))); }, "d:2"},
      {"$ZLOG(1000)", [] { return rt_func_zmath_log(arg("i:1000")); }, "d:3"},
      {"$ZSIN(0)", [] { return rt_func_zmath_sin(arg("i:0")); }, "d:0"},
      {"$ZCOS(0)", [] { return rt_func_zmath_cos(arg("i:0")); }, "d:1"},
      {"$ZTAN(1)", [] { return rt_func_zmath_tan(arg("i:1")); }, "d:1.55740772465"},
      {"$ZCOT(1)", [] { return rt_func_zmath_cot(arg("i:1")); }, "d:.642092615934"},
      {"$ZCSC(1)", [] { return rt_func_zmath_csc(arg("i:1")); }, "d:1.18839510578"},
      {"$ZSEC(1)", [] { return rt_func_zmath_sec(arg("i:1")); }, "d:1.85081571768"},
      {"$ZARCSIN(1)", [] { return rt_func_zmath_arcsin(arg("i:1")); }, "d:1.57079632679"},
      {"$ZARCCOS(-1)", [] { return rt_func_zmath_arccos(arg("i:-1")); }, "d:3.14159265359"},
      {"$ZARCTAN(1)", [] { return rt_func_zmath_arctan(arg("i:1")); }, "d:.785398163397"},
      {"$ZSQR(4E18)", [] { return rt_func_zmath_sqr(arg("I:4000000000000000000")); }, "d:2000000000"},
  };
  for (const auto& c : cases) EXPECT_EQ(show(c.call()), c.shown) << c.what;
}

TEST_F(PackedMathTest, AbsKeepsTheKindAndWidensTheOneValueThatDoesNotFit) {
  // The smallest 32-bit integer has no positive partner in 32 bits, so its result moves to the
  // 64-bit kind; the smallest 64-bit one moves on to a double and shows as 9.22337203685E+18.
  // Their neighbours, one higher, keep their kind. An untagged text is read as a number first:
  // -7.25 gives a double, abc the integer 0.
  const struct {
    const char* x;
    const char* shown;
  } cases[] = {
      {"i:-5", "i:5"},
      {"i:5", "i:5"},
      {"d:-2.5", "d:2.5"},
      {"I:-5000000000", "I:5000000000"},
      {"-7.25", "d:7.25"},
      {"abc", "i:0"},
      {"i:-2147483648", "I:2147483648"},
      {"i:-2147483647", "i:2147483647"},
      {"I:-9223372036854775808", "d:9.22337203685E+18"},
      {"I:-9223372036854775807", "I:9223372036854775807"},
  };
  for (const auto& c : cases) EXPECT_EQ(show(rt_func_zmath_abs(arg(c.x))), c.shown) << c.x;
}

// Each fault raises its error in rt_math, leaves no fault pending, and the next step
// runs clean.
TEST_F(PackedMathTest, FloatingPointFaultsRaiseTheirErrorsOnce) {
  // The cases group by kind of fault: an argument outside the domain is ILLEGAL, a pole such as ln
  // 0 or cot 0 is DIVIDE, and a result beyond the range of a double is MAXNUMBER or MINNUMBER.
  // e^1000 is about 10^434, far above the largest double of about 1.8*10^308, and e^-1000 is as
  // far below the smallest.
  const struct {
    const char* what;
    std::function<const Value*()> call;
    const char* error;
  } cases[] = {
      {"$ZSQR(-1)", [] { return rt_func_zmath_sqr(arg("i:-1")); }, "ILLEGAL ,ZILLEGAL, rt_math*378"},
      {"$ZLN(-1)", [] { return rt_func_zmath_ln(arg("i:-1")); }, "ILLEGAL ,ZILLEGAL, rt_math*378"},
      {"$ZARCSIN(2)", [] { return rt_func_zmath_arcsin(arg("i:2")); }, "ILLEGAL ,ZILLEGAL, rt_math*378"},
      {"$ZARCCOS(-1.5)", [] { return rt_func_zmath_arccos(arg("d:-1.5")); }, "ILLEGAL ,ZILLEGAL, rt_math*378"},
      {"$ZLN(0)", [] { return rt_func_zmath_ln(arg("i:0")); }, "DIVIDE ,M9, rt_math*376"},
      {"$ZLOG(0)", [] { return rt_func_zmath_log(arg("i:0")); }, "DIVIDE ,M9, rt_math*376"},
      {"$ZCOT(0)", [] { return rt_func_zmath_cot(arg("i:0")); }, "DIVIDE ,M9, rt_math*376"},
      {"$ZCSC(0)", [] { return rt_func_zmath_csc(arg("i:0")); }, "DIVIDE ,M9, rt_math*376"},
      {"$ZEXP(1000)", [] { return rt_func_zmath_exp(arg("i:1000")); }, "MAXNUMBER ,ZMAXNUMBER, rt_math*378"},
      {"$ZEXP(-1000)", [] { return rt_func_zmath_exp(arg("i:-1000")); }, "MINNUMBER ,ZMINNUMBER, rt_math*378"},
      // exp(-709) is a normal double, exp(-740) a subnormal one: an underflow too.
      {"$ZEXP(-740)", [] { return rt_func_zmath_exp(arg("i:-740")); }, "MINNUMBER ,ZMINNUMBER, rt_math*378"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(raised(c.call), c.error);
    EXPECT_EQ(g_math_fault.sub_code, 0) << "the fault is cleared when raised";
    // A fault left pending would surface here, in a square root that is valid by itself.
    EXPECT_EQ(show(rt_func_zmath_sqr(arg("i:9"))), "d:3") << "the next step runs";
  }
}

}  // namespace
}  // namespace kovra
