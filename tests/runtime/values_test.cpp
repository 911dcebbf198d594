/*
 * Checks the runtime's tagged values and the two stacks that carry them. A value is a two-byte
 * little-endian header and a body: a string's header is its length, while numbers and references
 * have headers near 0xFFFF. The push functions build values on the string stack, and the
 * evaluation stack holds pointers to them mixed with single bytes. The tests go from layout, sizes
 * and stack limits to reading numbers from text, writing them and converting between kinds. Both
 * stacks and g_math_fault are global, so tests reset them. In expected results i: is an int32, I:
 * an int64 and d: a double.
 */
#include <gtest/gtest.h>

#include <array>
#include <cfloat>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "engine/core/rt_error.h"
#include "engine/core/rt_math.h"
#include "engine/core/rt_stack.h"
#include "engine/core/rt_var.h"
#include "tests/support/value_helpers.h"

namespace kovra {
namespace {

using test::pushed_string;

// Resets the string stack on both sides of a test, so values left by one, even after a failed
// assertion, don't shift the addresses or use up the room of the next. The pending fault is
// cleared as well, because several tests assert that their calls leave none.
class ValueTest : public testing::Test {
 protected:
  void SetUp() override {
    rt_var_stack_reset();
    g_math_fault = {};
  }
  void TearDown() override { rt_var_stack_reset(); }
};
using StringStackTest = ValueTest;
using test::raised;
using test::show;



// The length comes from the value's own header through rt_var_size, so the bytes are only as right
// as that size. The result is a copy and outlives the string stack's contents.
std::vector<unsigned char> bytes_of(const Value* v) {
  const auto* p = reinterpret_cast<const unsigned char*>(v);
  return {p, p + rt_var_size(v)};
}


// The returned length excludes the terminator; comparing it with strlen shows that the buffer is
// terminated exactly there.
std::string format(double x) {
  std::array<char, kNumberTextSize> buffer;
  const int length = rt_var_format_double(x, buffer.data());
  EXPECT_EQ(std::strlen(buffer.data()), static_cast<std::size_t>(length));
  return {buffer.data(), static_cast<std::size_t>(length)};
}

TEST_F(ValueTest, HeadersAndBodiesAreLittleEndianAtAnyAddress) {
  rt_var_reserve(1);  // every value below sits at an odd address
  // The header 0xFFFF is followed by the four bytes of -2, lowest first.
  EXPECT_EQ(bytes_of(rt_var_push_int(-2)), (std::vector<unsigned char>{0xFF, 0xFF, 0xFE, 0xFF, 0xFF, 0xFF}));
  const Value* wide = rt_var_push_int64(0x0000000100000002);
  EXPECT_EQ(bytes_of(wide), (std::vector<unsigned char>{0xFE, 0xFF, 2, 0, 0, 0, 1, 0, 0, 0}));
  EXPECT_EQ(rt_var_int64(wide), 0x0000000100000002);
  const Value* one = rt_var_push_double(1.0);
  // The double 1.0 is 0x3FF0000000000000, so its only nonzero bytes, F0 3F, come last.
  EXPECT_EQ(bytes_of(one), (std::vector<unsigned char>{0xFD, 0xFF, 0, 0, 0, 0, 0, 0, 0xF0, 0x3F}));
  EXPECT_EQ(rt_var_double(one), 1.0);
  const Value* ab = rt_var_push_cstr("ab");
  // A string has no separate kind code: the header 2 is its length, and the text follows without a
  // terminator.
  EXPECT_EQ(bytes_of(ab), (std::vector<unsigned char>{2, 0, 'a', 'b'}));
  EXPECT_TRUE(rt_var_is_string(ab));
  EXPECT_FALSE(rt_var_is_number(ab));
  // The empty string therefore has kind 0, its length.
  EXPECT_EQ(rt_var_kind(rt_var_push_bytes(0, "")), 0);
}

TEST_F(ValueTest, SizesFollowTheKinds) {
  const unsigned char none[2] = {0xFB, 0xFF};
  // Only the header matters for the size; the rest is filled with zeros so that all 10 bytes can
  // be copied and compared.
  const unsigned char long_value[10] = {0xF9, 0xFF};
  const unsigned char svn_target[6] = {0xF6, 0xFF, 3};
  // An unknown kind counts as the bare header, 2 bytes, so copying a damaged value doesn't run on
  // into the memory behind it. 0x8000 is also the first header above the longest string, whose
  // length 32767 is 0x7FFF.
  const unsigned char unknown_kind[2] = {0x00, 0x80};  // a damaged stored header
  // Aligned by hand, since this value is a whole RefRecord that lies outside the string stack,
  // where pushing would have aligned it.
  alignas(8) unsigned char naked[sizeof(RefRecord)] = {0xF7, 0xFF};
  const struct {
    const Value* value;
    std::size_t size;
  } cases[] = {
      {rt_var_push_int(7), 6},     {rt_var_push_int64(7), 10},
      {rt_var_push_double(7), 10}, {rt_var_push_ref(), sizeof(RefRecord)},
      {rt_var_at(none), 2},        {rt_var_at(long_value), 10},
      {rt_var_push_cstr(""), 2},   {rt_var_push_bytes(32767, std::string(32767, 'x').data()), 32769},
      {rt_var_at(svn_target), 6},  {rt_var_at(naked), sizeof(RefRecord)},
      {rt_var_at(unknown_kind), 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(rt_var_kind(c.value));
    EXPECT_EQ(rt_var_size(c.value), c.size);
    std::vector<unsigned char> copy(c.size);
    rt_var_copy_to(c.value, copy.data());
    EXPECT_EQ(copy, bytes_of(c.value));
    // The copy must be a new value with the same bytes, also for sources that never were on the
    // string stack.
    const Value* pushed = rt_var_push_copy(c.value);
    EXPECT_NE(pushed, c.value);
    EXPECT_EQ(bytes_of(pushed), bytes_of(c.value));
  }
}

TEST_F(ValueTest, ReferencesArePushedEmptyAndAligned) {
  // Each round moves the top by an odd byte before the reference and again before its copy, so the
  // push has to pad up to the record's alignment from different offsets.
  for (int odd = 0; odd < 3; ++odd) {
    rt_var_reserve(1);
    Value* v = rt_var_push_ref();
    ASSERT_EQ(reinterpret_cast<std::uintptr_t>(v) % alignof(RefRecord), 0u);
    EXPECT_EQ(rt_var_header(v), 0xFFFC);
    RefRecord* ref = rt_var_ref(v);
    EXPECT_EQ(ref->ref_kind, rk_building);
    EXPECT_EQ(ref->nspace, nullptr);
    EXPECT_EQ(ref->name, nullptr);
    EXPECT_EQ(ref->count, 0);
    // The name and the subscript are pushed after the reference and lie above it; the record holds
    // just pointers to them.
    ref->name = rt_var_push_cstr("X");
    ref->count = 1;
    ref->subscripts[0] = rt_var_push_int(5);
    rt_var_reserve(1);
    const Value* copy = rt_var_push_copy(v);
    ASSERT_EQ(reinterpret_cast<std::uintptr_t>(copy) % alignof(RefRecord), 0u);
    // Copying a reference copies its pointers, not what they point to. The copy is valid only as
    // long as the original name and subscripts stay on the string stack.
    EXPECT_EQ(rt_var_ref(copy)->name, ref->name);
    EXPECT_EQ(rt_var_ref(copy)->subscripts[0], ref->subscripts[0]);
  }
}

TEST_F(StringStackTest, PushEndingExactlyAtTheLimitSucceedsOneByteMoreRaises) {
  ASSERT_EQ(g_string_stack.limit - g_string_stack.base, static_cast<std::ptrdiff_t>(kStringStackSize));
  // Leaves exactly 10 bytes free, the size of an int64 value: 2 for the header and 8 for the body.
  // The push below then ends on the limit itself.
  rt_var_reserve(static_cast<std::size_t>(g_string_stack.limit - g_string_stack.top) - 10);
  const Value* last = rt_var_push_int64(42);
  EXPECT_EQ(g_string_stack.top, g_string_stack.limit);
  EXPECT_EQ(rt_var_int64(last), 42);

  // Now 9 bytes are free, one too few for an int64 or for a string of 8 characters, which needs 2
  // + 8.
  rt_var_stack_restore(g_string_stack.limit - 9);
  // The free bytes are saved so that the check after the refused pushes can tell a clean refusal
  // from one that wrote a header first. The top must not have moved either.
  unsigned char before[9];
  std::memcpy(before, g_string_stack.top, sizeof before);
  EXPECT_EQ(raised([] { rt_var_push_int64(1); }), "STRINGSTACK ,ZSTRINGSTACK, rt_var*263");
  EXPECT_EQ(raised([] { rt_var_push_bytes(8, "abcdefgh"); }), "STRINGSTACK ,ZSTRINGSTACK, rt_var*263");
  EXPECT_EQ(raised([] { rt_var_push_copy(rt_var_push_double(1)); }), "STRINGSTACK ,ZSTRINGSTACK, rt_var*263");
  EXPECT_EQ(raised([] { rt_var_push_ref(); }), "STRINGSTACK ,ZSTRINGSTACK, rt_var*263");
  EXPECT_EQ(g_string_stack.top, g_string_stack.limit - 9);
  EXPECT_EQ(std::memcmp(before, g_string_stack.top, sizeof before), 0) << "nothing is written before the check";
}

TEST_F(StringStackTest, MarkGuardRestoresOnReturnAndOnError) {
  const StackMark start = rt_var_stack_mark();
  {
    StringStackMark mark;
    rt_var_push_cstr("temporary");
  }
  EXPECT_EQ(rt_var_stack_mark(), start);
  // The error leaves the lambda while the guard is alive, and its destructor puts the top back.
  // The int takes 6 bytes, so a request for the size of the whole stack can't fit.
  EXPECT_EQ(raised([] {
              StringStackMark mark;
              rt_var_push_int(1);
              rt_var_reserve(kStringStackSize);
            }),
            "STRINGSTACK ,ZSTRINGSTACK, rt_var*263");
  EXPECT_EQ(rt_var_stack_mark(), start);
}

TEST(EvalStack, PointersAndBytesShareOneSequence) {
  // These tests don't use the fixture, so the string stack is reset here before values are pushed
  // for the pointers.
  rt_var_stack_reset();
  const std::size_t start = rt_stack_depth();
  const Value* a = rt_var_push_int(1);
  const Value* b = rt_var_push_cstr("b");
  rt_stack_push(a);
  rt_stack_push_byte(7);
  rt_stack_push(b);
  // Depth is counted in bytes, not entries: two pointers and one byte make 17 where a pointer has
  // 8 bytes.
  EXPECT_EQ(rt_stack_depth(), start + 2 * sizeof(const Value*) + 1);
  EXPECT_EQ(rt_stack_top(), b);
  // Pops have to mirror the pushes in order and kind, as pointers and bytes share one sequence.
  // The comparisons are of addresses: the stack gives back the same pointer, not an equal value.
  EXPECT_EQ(rt_stack_pop(), b);
  EXPECT_EQ(rt_stack_pop_byte(), 7);
  EXPECT_EQ(rt_stack_pop(), a);
  EXPECT_EQ(rt_stack_depth(), start);
}

TEST(EvalStack, UnderflowRaisesCommand) {
  rt_stack_set_depth(0);
  EXPECT_EQ(raised([] { rt_stack_pop(); }), "COMMAND ,ZCOMMAND, rt_stack*36");
  EXPECT_EQ(raised([] { rt_stack_top(); }), "COMMAND ,ZCOMMAND, rt_stack*36");
  EXPECT_EQ(raised([] { rt_stack_pop_byte(); }), "COMMAND ,ZCOMMAND, rt_stack*36");
  // Three bytes are less than one pointer, so the pointer pop below must refuse them and leave
  // them in place.
  rt_stack_push_byte(1);
  rt_stack_push_byte(2);
  rt_stack_push_byte(3);
  EXPECT_EQ(raised([] { rt_stack_pop(); }), "COMMAND ,ZCOMMAND, rt_stack*36") << "3 bytes hold no pointer";
  rt_stack_push(nullptr);
  // Three bytes and one pointer are on the stack. Popping two pointers needs more than that and
  // raises without removing the one that is there, which the depth check confirms.
  EXPECT_EQ(raised([] { rt_stack_pop_n(2); }), "COMMAND ,ZCOMMAND, rt_stack*36");
  EXPECT_EQ(rt_stack_depth(), 3 + sizeof(const Value*));
  rt_stack_pop_n(1);
  EXPECT_EQ(rt_stack_depth(), 3u);
  // Leaves the evaluation stack empty, since it is global and the three bytes would show up in a
  // later test's depth.
  rt_stack_set_depth(0);
}

// A text is canonic when it is already in the form the runtime writes for a number: no plus sign,
// no spare zeros, no bare point, an exponent only with sign and capital E. Thus 1000000000000
// passes as an int64 and 1E+12 as a double, but 1E3 fails. From text the int32 kind ends at
// 2147483646. Doubles hold 12 significant digits, so the 13 of 1.234567890123 are refused.
TEST_F(ValueTest, CanonicNumbers) {
  const struct {
    const char* text;
    const char* number;  // "" when not canonic
  } cases[] = {
      {"0", "i:0"},
      {"1", "i:1"},
      {"-1", "i:-1"},
      {".5", "d:.5"},
      {"-.5", "d:-.5"},
      {"123.456", "d:123.456"},
      {"2147483646", "i:2147483646"},
      {"2147483647", "I:2147483647"},
      {"-2147483647", "I:-2147483647"},
      {"1E+12", "d:1E+12"},
      {"1E-12", "d:1E-12"},
      {"1000000000000", "I:1000000000000"},
      {"9223372036854775800", "I:9223372036854775800"},
      {"-9223372036854775800", "I:-9223372036854775800"},
      {"1.23456789012E+300", "d:1.23456789012E+300"},
      {"100000000000", "I:100000000000"},
      {".000000123456789012", "d:.000000123456789012"},
      {"-.0000000000123456789012", "d:-.0000000000123456789012"},
      {"", ""},
      {"-", ""},
      {".", ""},
      {"+1", ""},
      {"01", ""},
      {"0.5", ""},
      {"-0", ""},
      {"-05", ""},
      {"1.", ""},
      {"1.0", ""},
      {"1.50", ""},
      {"1E3", ""},
      {"1e+12", ""},
      {"1E+012", ""},
      {" 1", ""},
      {"1 ", ""},
      {"1x", ""},
      {"1E", ""},
      {"1E+", ""},
      {"9223372036854775807", ""},
      {"12345678901234567890", ""},
      {"1.0000000000000000000001", ""},
      {"1E+400", ""},
      {"1.234567890123", ""},
      {".0000001234567890123", ""},
      {"abc", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // Drops the pushed text and number at the end of each round, so the table's length never
    // matters to the string stack.
    StringStackMark mark;
    const Value* out = nullptr;
    const int canonic = rt_var_to_number(pushed_string(c.text), &out, nm_canonic);
    // A refused text returns 0 and leaves out as it was, here null.
    if (*c.number == '\0') {
      EXPECT_EQ(canonic, 0);
      EXPECT_EQ(out, nullptr);
    } else {
      ASSERT_EQ(canonic, 1);
      EXPECT_EQ(show(out), c.number);
    }
    EXPECT_EQ(g_math_fault.sub_code, 0) << "the canonic test leaves no fault pending";
  }
}

// Reads the longest numeric start of a text and ignores the rest; count is the number of
// characters used. An exponent without digits isn't taken, so 12E+ uses 2 characters and gives 12,
// and 1.E5 stops after the point. A point or an exponent makes the result a double, as in 1.5E2,
// except where the exponent is not taken up, as in 5. or 0E5.
TEST_F(ValueTest, NumericInterpretation) {
  const struct {
    const char* text;
    const char* number;
    std::size_t count;
  } cases[] = {
      {"", "i:0", 0},
      {"abc", "i:0", 0},
      {"007", "i:7", 3},
      {"-5x", "i:-5", 2},
      {"--5", "i:0", 0},
      {"+-5", "i:0", 0},
      {"-", "i:0", 0},
      {"+3", "i:3", 2},
      {"1.5E2", "d:150", 5},
      {".5E1", "d:5", 4},
      {"12E", "i:12", 2},
      {"12E+", "i:12", 2},
      {"1.5E-", "d:1.5", 3},
      {"0E5", "i:0", 1},
      {"5.", "i:5", 2},
      {"1.E5", "i:1", 2},
      {"5.5.5", "d:5.5", 3},
      {"1e3", "d:1000", 3},
      {"-.25abc", "d:-.25", 4},
      {"2147483646", "i:2147483646", 10},
      {"2147483647", "I:2147483647", 10},
      {"-2147483646", "i:-2147483646", 11},
      {"-2147483647", "I:-2147483647", 11},
      {"9223372036854775800", "I:9223372036854775800", 19},
      // Digits the digit rule refuses still count, and the value is a double.
      {"12345678901234567890", "d:1.23456789012E+19", 20},
      // The digit rule stops short of these, but they fit int64: read exactly.
      {"9223372036854775807", "I:9223372036854775807", 19},
      {"-9223372036854775808", "I:-9223372036854775808", 20},
      {"9223372036854775808", "d:9.22337203685E+18", 19},
      {"-123456789012345678901.5E-3", "d:-1.23456789012E+17", 27},
      {"123456789012345678901234567890E-10", "d:1.23456789012E+19", 34},
      {".1234567890123456789012345E5", "d:12345.6789012", 28},
      {"0.000", "d:0", 5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    StringStackMark mark;
    const Value* out = nullptr;
    // Parsing sets out even when it uses no characters: the value is then 0, and the count of 0 is
    // the only sign that the text had no number.
    EXPECT_EQ(rt_var_parse_number(c.text, std::strlen(c.text), &out, nm_numeric), c.count);
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(show(out), c.number);
    const Value* viewed = nullptr;
    // The value-level call must agree with the parser; it reports 1 if characters were used and 0
    // if not.
    EXPECT_EQ(rt_var_to_number(pushed_string(c.text), &viewed, nm_numeric), c.count > 0 ? 1 : 0);
    EXPECT_EQ(show(viewed), c.number);
  }
}

// Two checks raise here. Exponents of 308 and more, of either sign, are refused while the text is
// read, whatever the digits before them: .5E-308 gives MAXNUMBER too. What passes that check can
// still leave the range of a double: 99E307 is 9.9E308, above the largest, about 1.8E308.
TEST_F(ValueTest, NumericInterpretationOutOfRangeRaises) {
  const std::string zeros(400, '0');
  const struct {
    std::string text;
    const char* error;
  } cases[] = {
      {"1E400", "MAXNUMBER ,ZMAXNUMBER, rt_var*1084"},
      {"1E-400", "MAXNUMBER ,ZMAXNUMBER, rt_var*1084"},
      {"1E308", "MAXNUMBER ,ZMAXNUMBER, rt_var*1084"},
      {".5E-308", "MAXNUMBER ,ZMAXNUMBER, rt_var*1084"},
      {"1E99999999999999999999999", "MAXNUMBER ,ZMAXNUMBER, rt_var*1084"},
      {"1" + zeros, "MAXNUMBER ,ZMAXNUMBER, rt_math*378"},
      {"99E307", "MAXNUMBER ,ZMAXNUMBER, rt_math*378"},
      {"." + zeros + "1", "MINNUMBER ,ZMINNUMBER, rt_math*378"},
      {".0001E-307", "MINNUMBER ,ZMINNUMBER, rt_math*378"},  // would be subnormal
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const Value* text = pushed_string(c.text);
    const Value* out = nullptr;
    EXPECT_EQ(raised([&] { rt_var_to_number(text, &out, nm_numeric); }), c.error);
    // The fault is taken back when the error is raised; a leftover sub_code would be charged to
    // the next calculation.
    EXPECT_EQ(g_math_fault.sub_code, 0);
    // The canonic test answers the same text with 0 instead of raising, so callers may ask about
    // arbitrary strings.
    EXPECT_EQ(rt_var_to_number(text, &out, nm_canonic), 0);
    EXPECT_EQ(g_math_fault.sub_code, 0);
  }
  const Value* out = nullptr;
  EXPECT_EQ(rt_var_parse_number("1E400", 5, nullptr, nm_numeric), 5u) << "counting builds nothing";
  // Four hundred zeros are all consumed and still give an int32 0: zeros in front add no
  // magnitude, so the text's length alone causes no overflow.
  EXPECT_EQ(rt_var_parse_number(zeros.data(), zeros.size(), &out, nm_numeric), 400u);
  EXPECT_EQ(show(out), "i:0");
}

// Doubles are written with 12 significant digits, trailing zeros dropped and no 0 before the
// point. Rounding comes before the choice of form: 999999999999.9 rounds up to 1E+12 and takes the
// exponent form, although the value itself is below that limit. 1E11 and 1E-11 are still written
// out, 1E12 and 1E-12 are not.
TEST_F(ValueTest, FormatsDoublesCanonically) {
  const struct {
    double value;
    const char* text;
  } cases[] = {
      {0.0, "0"},
      {-0.0, "0"},
      {0.5, ".5"},
      {-0.25, "-.25"},
      {1.0 / 3, ".333333333333"},
      {2.0 / 3, ".666666666667"},
      {0.000015, ".000015"},
      {1E-11, ".00000000001"},
      {1E-12, "1E-12"},
      {1E15, "1E+15"},
      {1E11, "100000000000"},
      {1E12, "1E+12"},
      {123.456, "123.456"},
      {123456789012.0, "123456789012"},
      {1234567890123.0, "1.23456789012E+12"},
      {123456789012345.0, "1.23456789012E+14"},
      {999999999999.9, "1E+12"},
      {0.99999999999999, "1"},
      {9223372036854775808.0, "9.22337203685E+18"},
      {1.5E-300, "1.5E-300"},
      {-DBL_MIN, "-2.22507385851E-308"},
      {DBL_MAX, "1.79769313486E+308"},
      {1.23456789012E-7, ".000000123456789012"},
      {-1.23456789012E-11, "-.0000000000123456789012"},
      {1.23456789012E-5, ".0000123456789012"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(format(c.value), c.text);
    if (c.value != 0) {
      StringStackMark mark;
      const Value* out = nullptr;
      const bool parses = std::fabs(c.value) > 1E-300 && std::fabs(c.value) < 1E300;  // not with exponents of 308
      // Ties the writer to the reader: what is written must be canonic when read back, so a change
      // to one form has to be made on both sides.
      EXPECT_EQ(rt_var_to_number(pushed_string(c.text), &out, nm_canonic), parses ? 1 : 0);
    }
  }
}

TEST_F(ValueTest, StringForms) {
  const Value* text = pushed_string("12abc");
  // Compares addresses: a string comes back as the same value, without a copy, so the result
  // shares the lifetime of the argument.
  EXPECT_EQ(rt_var_string_of(text), text) << "a string is its own string form";
  // The smallest int32 is spelled -2147483647 - 1 because 2147483648 doesn't fit an int and its
  // negation would have a wider type.
  const struct {
    const Value* number;
    const char* text;
  } cases[] = {
      {rt_var_push_int(-2147483647 - 1), "-2147483648"},
      {rt_var_push_int(0), "0"},
      {rt_var_push_int64(INT64_MIN), "-9223372036854775808"},
      {rt_var_push_int64(INT64_MAX), "9223372036854775807"},
      {rt_var_push_double(-1E-12), "-1E-12"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const Value* out = rt_var_string_of(c.number);
    ASSERT_TRUE(rt_var_is_string(out));
    EXPECT_EQ(rt_var_string_view(out), c.text);
  }
}

// Integers formatted one after another, as a loop's counter is, across every carry and
// sign, give the same texts as formatted alone.
TEST_F(ValueTest, CountedIntegersFormatAsAlone) {
  // Twelve steps from each start cross a change of digits: 95 runs past 99 to 106, and -12 ends at
  // -1, next to the run that begins at 0. The condition on k stops the last start after four
  // values, before the sum could overflow.
  const int64_t starts[] = {-12, 0, 7, 95, 195, 997, 1099, 9995, 99990, 2147483640, 9999999995, INT64_MAX - 3};
  for (const int64_t start : starts)
    for (int64_t k = 0; k < 12 && start <= INT64_MAX - k; ++k) {
      const int64_t x = start + k;
      // The kind follows the value, so the run from 2147483640 has eight int32 values up to
      // 2147483647 and goes on as int64 in the same loop.
      const Value* number = x >= INT32_MIN && x <= INT32_MAX ? rt_var_push_int(int32_t(x)) : rt_var_push_int64(x);
      char buffer[kNumberTextSize];
      // Formats once into the caller's buffer and once as a string value, so both ways are checked
      // against the same expected text.
      EXPECT_EQ(rt_var_text_of(number, buffer), std::to_string(x));
      EXPECT_EQ(rt_var_string_view(rt_var_string_of(number)), std::to_string(x)) << "again, the same";
    }
}

TEST_F(ValueTest, Conversions) {
  // Conversions to integers cut towards zero, 3.99 to 3 and -3.99 to -3, and stop at the target's
  // limits instead of wrapping: 1E10 becomes 2147483647. The double 9223372036854775808.0 is 2^63,
  // one above the largest int64, and is held down, while -2^63 fits exactly. Strings are first
  // read as numbers, so 0.0 is false although it isn't empty.
  const struct {
    const Value* (*convert)(const Value*);
    const char* name;
    const Value* in;
    const char* out;
  } cases[] = {
      {rt_var_int_of, "int", rt_var_push_double(3.99), "i:3"},
      {rt_var_int_of, "int", rt_var_push_double(-3.99), "i:-3"},
      {rt_var_int_of, "int", rt_var_push_double(1E10), "i:2147483647"},
      {rt_var_int_of, "int", rt_var_push_double(-1E10), "i:-2147483648"},
      {rt_var_int_of, "int", rt_var_push_double(2147483647.9), "i:2147483647"},
      {rt_var_int_of, "int", rt_var_push_int64(-3000000000), "i:-2147483648"},
      {rt_var_int_of, "int", rt_var_push_int64(3000000000), "i:2147483647"},
      {rt_var_int_of, "int", rt_var_push_int64(-5), "i:-5"},
      {rt_var_int_of, "int", pushed_string("12.7abc"), "i:12"},
      {rt_var_int64_of, "int64", rt_var_push_int(-7), "I:-7"},
      {rt_var_int64_of, "int64", rt_var_push_double(-9.5), "I:-9"},
      {rt_var_int64_of, "int64", rt_var_push_double(1E19), "I:9223372036854775807"},
      {rt_var_int64_of, "int64", rt_var_push_double(9223372036854775808.0), "I:9223372036854775807"},
      {rt_var_int64_of, "int64", rt_var_push_double(-1E19), "I:-9223372036854775808"},
      {rt_var_int64_of, "int64", rt_var_push_double(-9223372036854775808.0), "I:-9223372036854775808"},
      {rt_var_int64_of, "int64", pushed_string("4294967296"), "I:4294967296"},
      {rt_var_double_of, "double", rt_var_push_int(-7), "d:-7"},
      {rt_var_double_of, "double", rt_var_push_int64(9007199254740993), "d:9.00719925474E+15"},
      {rt_var_double_of, "double", pushed_string("2.5x"), "d:2.5"},
      {rt_var_truth_of, "truth", pushed_string("abc"), "i:0"},
      {rt_var_truth_of, "truth", pushed_string("0.0"), "i:0"},
      {rt_var_truth_of, "truth", pushed_string(".1"), "i:1"},
      {rt_var_truth_of, "truth", rt_var_push_int64(-5), "i:1"},
      {rt_var_truth_of, "truth", rt_var_push_double(0), "i:0"},
      {rt_var_truth_of, "truth", rt_var_push_int(2), "i:1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " of " + show(c.in));
    EXPECT_EQ(show(c.convert(c.in)), c.out);
  }
  // 9007199254740993 is 2^53 + 1, which a double can't hold; it rounds to the even neighbour 2^53.
  // The table's text shows only 12 digits and would hide the difference, so the value is compared
  // here.
  EXPECT_EQ(rt_var_double(rt_var_double_of(rt_var_push_int64(9007199254740993))), 9007199254740992.0);

  const Value* i = rt_var_push_int(5);
  // A value already of the wanted kind is returned as it is; the equal addresses show that nothing
  // is pushed.
  EXPECT_EQ(rt_var_int_of(i), i) << "an int32 is its own int32";
  const Value* wide = rt_var_push_int64(5);
  EXPECT_EQ(rt_var_int64_of(wide), wide);
  const Value* d = rt_var_push_double(5);
  EXPECT_EQ(rt_var_double_of(d), d);
  const Value* truth = rt_var_truth_of(i);
  EXPECT_NE(truth, i) << "the truth value is always a new value";
  EXPECT_EQ(rt_var_int32(truth), 1);
  // Across kinds the same 5 changes only its tag, so whole numbers pass between the three kinds
  // without loss.
  EXPECT_EQ(show(rt_var_int_of(d)), "i:5");
  EXPECT_EQ(show(rt_var_int64_of(d)), "I:5");
  EXPECT_EQ(show(rt_var_double_of(i)), "d:5");
}

}  // namespace
}  // namespace kovra
