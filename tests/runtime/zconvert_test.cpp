// $ZCONVERT, $ZUCASE and $ZLCASE against the value API, one table per mode. No
// instance: the built-in case tables are in force.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "engine/functions/kvr_f_case.h"
#include "engine/functions/kvr_f_zconvert.h"
#include "tests/support/value_helpers.h"

namespace kovra {
namespace {

using test::raised;
using test::show;

// Calls the conversion functions directly on values and compares results that carry their kind, so
// an integer that comes back as a string counts as a failure. Most tests hand a table to
// expect_cases, which builds the arguments through zcvt and sorts each row into a result or an
// error by the first character of the expected text. Results near the length limit are checked by
// size alone. The value stack is reset before and after each test, so values pushed by one test do
// not pile up for the next.
struct ZconvertTest : testing::Test {
  void SetUp() override { rt_var_stack_reset(); }
  void TearDown() override { rt_var_stack_reset(); }
};

const Value* bytes(const std::string& s) { return rt_var_push_bytes(s.size(), s.data()); }

// $ZCONVERT with tagged-text arguments.
const Value* zcvt(std::vector<std::string> written) {
  // The number of texts becomes the argument count the function sees, so a row with one text tests
  // a call with a missing argument.
  std::vector<const Value*> args;
  for (const std::string& w : written) args.push_back(test::make(w));
  return kvr_f_zconvert(int(args.size()), args.data());
}

std::string text(const Value* v) { return std::string(rt_var_string_view(v)); }

struct Case {
  std::vector<std::string> args;
  std::string shown;  // the result with its kind, or "!KIND" for the error raised
};

// A row whose expected text starts with "!" must raise that error; any other row must return that
// value. The trace carries the arguments, since a failure inside this helper would otherwise not
// tell which row caused it.
void expect_cases(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    std::string what = "$ZCVT(";
    for (const std::string& a : c.args) what += a + ";";
    SCOPED_TRACE(what + ")");
    if (c.shown[0] != '!') {
      EXPECT_EQ(show(zcvt(c.args)), c.shown);
      continue;
    }
    const std::string error = raised([&] { zcvt(c.args); });
    // Only the kind in front of " ," is compared; for "RANGE ,..." that is "RANGE". The place is
    // tested separately: it must name kvr_f_utils, whichever conversion refused the argument.
    EXPECT_EQ(error.substr(0, error.find(" ,")), c.shown.substr(1)) << error;
    EXPECT_NE(error.find("kvr_f_utils*"), std::string::npos) << error;
  }
}

TEST_F(ZconvertTest, CaseAndTheArgumentForms) {
  // Numbers keep their kind through a case change, so i:5 stays an integer. Mode words match in
  // either case but only whole: "url" is accepted, "URLS" and "UP" are not.
  expect_cases({
      {{"aBc1", "u"}, "s:ABC1"},
      {{"aBc1", "U"}, "s:ABC1"},
      {{"aBc1", "l"}, "s:abc1"},
      {{"i:5", "U"}, "i:5"},
      {{"d:-2.5", "L"}, "d:-2.5"},
      {{"x", "UP"}, "!FUNCTION"},
      {{"x", ""}, "!FUNCTION"},
      {{"x", "i:1"}, "!FUNCTION"},
      {{"x"}, "!FUNCTION"},
      {{"x", "O", "URL", "4"}, "!FUNCTION"},
      {{"x", "X", "URL"}, "!FUNCTION"},
      {{"x", "OO", "URL"}, "!FUNCTION"},
      {{"x", "o", "URLS"}, "!FUNCTION"},
      {{"x", "o", "s3"}, "!FUNCTION"},
      {{"a b", "o", "url"}, "s:a+b"},
  });
  EXPECT_EQ(show(kvr_f_zucase(bytes("\xE9z"))), "s:\xE9Z") << "bytes without a case stay";
  EXPECT_EQ(show(kvr_f_zlcase(test::make("I:7"))), "I:7");
}

TEST_F(ZconvertTest, Url) {
  // An escape is decoded only when two hex digits follow the percent sign. "%4" at the end and
  // "%zz" therefore pass through unchanged.
  expect_cases({
      {{"a b", "O", "URL"}, "s:a+b"},
      {{"i:9", "O", "URL"}, "s:%39"},
      {{"09-._~/", "O", "URL"}, "s:0%39-._%7E%2F"},
      {{"a+b%41%4", "I", "URL"}, "s:a bA%4"},
      {{"%zz%", "I", "URL"}, "s:%zz%"},
      {{"%e9%E9", "I", "URL"}, "s:\xE9\xE9"},
  });
  // Each slash grows to three bytes: 10922 of them give 32766, which fits, and 10923 would give
  // 32769, which raises MAXSTRING.
  EXPECT_EQ(text(zcvt({std::string(10922, '/'), "O", "URL"})).size(), 32766u);
  expect_cases({{{std::string(10923, '/'), "O", "URL"}, "!MAXSTRING"}});
}

TEST_F(ZconvertTest, Xml) {
  const std::string all = "<a href=\"x\">&'</a>";
  const std::string encoded = "&lt;a href=&quot;x&quot;&gt;&amp;&#39;&lt;/a&gt;";
  EXPECT_EQ(text(zcvt({all, "O", "XML"})), encoded);
  EXPECT_EQ(text(zcvt({encoded, "I", "XML"})), all);
  // Decoding needs the exact lower-case name and its semicolon; anything else is copied. In
  // "&&lt;" the first ampersand stays and the second still starts an entity. 6554 ampersands would
  // encode to 32770 bytes, past the limit.
  expect_cases({
      {{"&amp", "I", "XML"}, "s:&amp"},
      {{"&AMP;&x;&&lt;", "I", "XML"}, "s:&AMP;&x;&<"},
      {{std::string(6554, '&'), "O", "XML"}, "!MAXSTRING"},
  });
}

TEST_F(ZconvertTest, Hex) {
  // IHEX converts a number and drops leading zeros; SHEX converts bytes, two digits each. An odd
  // digit count is read as if a zero stood in front: "ABC" gives 0A BC. On decoding, IHEX takes 16
  // digits if the value fits 2147483647, but refuses a seventeenth.
  expect_cases({
      {{"i:-1", "O", "IHEX"}, "s:FFFFFFFF"},
      {{"i:255", "O", "IHEX"}, "s:FF"},
      {{"i:0", "O", "IHEX"}, "s:0"},
      {{"7fffffff", "I", "IHEX"}, "i:2147483647"},
      {{"0000000000000001", "I", "IHEX"}, "i:1"},
      {{"", "I", "IHEX"}, "i:0"},
      {{"80000000", "I", "IHEX"}, "!MAXNUMBER"},
      {{"10000000000000000", "I", "IHEX"}, "!MAXNUMBER"},
      {{"G", "I", "IHEX"}, "!FUNCTION"},
      {{"ABC", "I", "SHEX"}, "s:\x0A\xBC"},
      {{"0a0B", "I", "SHEX"}, "s:\x0A\x0B"},
      {{"", "I", "SHEX"}, "s:"},
      {{"A-", "I", "SHEX"}, "!FUNCTION"},
      {{"\n\xBC", "O", "SHEX"}, "s:0ABC"},
      {{std::string(16384, 'x'), "O", "SHEX"}, "!MAXSTRING"},
  });
  EXPECT_EQ(text(zcvt({std::string(16383, 'x'), "O", "SHEX"})).size(), 32766u);
}

TEST_F(ZconvertTest, Base64) {
  // Line breaks are skipped, and decoding ends at the padding, so text after "aGk=" is ignored. A
  // single left-over character holds too few bits for a byte and is dropped: "aGVsb" gives "hel".
  expect_cases({
      {{"aGVsbG8=", "I", "BASE64"}, "s:hello"},
      {{"aGVs\r\nbG8=", "I", "BASE64"}, "s:hello"},
      {{"aGk=aGVsbG8=", "I", "BASE64"}, "s:hi"},
      {{"aA==", "I", "BASE64"}, "s:h"},
      {{"aGVsbG8h", "I", "BASE64"}, "s:hello!"},
      {{"aG=s", "I", "BASE64"}, "s:"},
      {{"aGVsb", "I", "BASE64"}, "s:hel"},
      {{"hello", "O", "BASE64"}, "s:aGVsbG8="},
      {{"hi", "O", "BASE64"}, "s:aGk="},
      {{"", "O", "BASE64"}, "s:"},
      {{std::string(24576, 'x'), "O", "BASE64"}, "!MAXSTRING"},
  });
  // Three bytes become four characters: 24573 / 3 * 4 is 32764, while 24576 bytes would need
  // 32768.
  EXPECT_EQ(text(zcvt({std::string(24573, 'x'), "O", "BASE64"})).size(), 32764u);
  EXPECT_EQ(raised([] { zcvt({std::string(24576, 'x'), "O", "BASE64"}); }).find("MAXSTRING ,M75,"), 0u);
}

// Encoding then decoding gives every text back: all lengths up to 70 over all byte
// values, from a fixed generator.
TEST_F(ZconvertTest, Base64RoundTrip) {
  // The fixed seed makes a failing text reproducible. The lengths cover the three remainders of a
  // division by three, and so no padding, one "=" and two.
  uint32_t state = 12345;
  for (std::size_t length = 0; length <= 70; ++length) {
    for (int round = 0; round < 20; ++round) {
      const StringStackMark mark;
      std::string in(length, '\0');
      for (char& c : in) {
        state = state * 1103515245 + 12345;
        // The higher bits are taken because the low bits of such a generator repeat after a short
        // period.
        c = char(state >> 16);
      }
      const Value* encoded = kvr_f_zconvert_base64_encode(bytes(in));
      ASSERT_EQ(text(kvr_f_zconvert_base64_decode(encoded)), in) << "length " << length;
    }
  }
}

TEST_F(ZconvertTest, BinaryEncode) {
  // Bytes are written lowest first: 5 as U2 is 05 00. A fraction is refused for the integer forms,
  // not rounded, while d:4 passes as a whole number. Expected texts with zero bytes need an
  // explicit length, or they would end at the first zero.
  expect_cases({
      {{"i:-128", "O", "S1"}, "s:\x80"},
      {{"i:128", "O", "S1"}, "!RANGE"},
      {{"I:5", "O", "S1"}, "s:\x05"},  // a 64-bit integer is taken by its value
      {{"I:5", "O", "U2"}, std::string("s:\x05\x00", 4)},
      {{"i:-32768", "O", "S2"}, std::string("s:\x00\x80", 4)},
      {{"i:32768", "O", "S2"}, "!RANGE"},
      {{"I:2147483648", "O", "S4"}, "!RANGE"},
      {{"d:1.5", "O", "S4"}, "!RANGE"},
      {{"1.5", "O", "S8"}, "!RANGE"},
      {{"d:1e19", "O", "S8"}, "!RANGE"},
      {{"d:4", "O", "S4"}, std::string("s:\x04\x00\x00\x00", 6)},
      {{"i:-1", "O", "S8"}, "s:" + std::string(8, '\xFF')},
      {{"i:256", "O", "U1"}, "!RANGE"},
      {{"i:-1", "O", "U1"}, "!RANGE"},
      {{"i:65536", "O", "U2"}, "!RANGE"},
      {{"i:0", "O", "U4"}, std::string("s:\x00\x00\x00\x00", 6)},
      {{"I:4294967295", "O", "U4"}, "s:\xFF\xFF\xFF\xFF"},
      {{"I:4294967296", "O", "U4"}, "!RANGE"},
      {{"i:-1", "O", "U4"}, "!RANGE"},
      {{"1.5", "O", "F4"}, std::string("s:\x00\x00\xC0\x3F", 6)},
      {{"d:1e39", "O", "F4"}, "!RANGE"},
      {{"d:1.5", "O", "F8"}, std::string("s:\x00\x00\x00\x00\x00\x00\xF8\x3F", 10)},
  });
}

TEST_F(ZconvertTest, BinaryDecode) {
  // Only the bytes of the format's width are read: "\xFFrest" as S1 uses one. Fewer bytes than the
  // width raise RANGE, as do infinity and NaN. A U4 value past 2147483647 comes back as a 64-bit
  // integer.
  expect_cases({
      {{"\xFFrest", "I", "S1"}, "i:-1"},
      {{"\xFF", "I", "U1"}, "i:255"},
      {{std::string("\x00\x80", 2), "I", "S2"}, "i:-32768"},
      {{"\xFF\xFF", "I", "U2"}, "i:65535"},
      {{"\xFF\xFF\xFF\xFF", "I", "S4"}, "i:-1"},
      {{"\xFF\xFF\xFF\x7F", "I", "U4"}, "i:2147483647"},
      {{std::string("\x00\x00\x00\x80", 4), "I", "U4"}, "I:2147483648"},
      {{std::string(8, '\xFF'), "I", "S8"}, "I:-1"},
      {{std::string("\x00\x00\xC0\x3F", 4), "I", "F4"}, "d:1.5"},
      {{"abc", "I", "S4"}, "!RANGE"},
      {{"", "I", "U1"}, "!RANGE"},
      {{std::string("\x00\x00\x80\x7F", 4), "I", "F4"}, "!RANGE"},
      {{std::string("\x00\x00\x00\x00\x00\x00\xF0\x7F", 8), "I", "F8"}, "!RANGE"},
      {{std::string("\x00\x00\x00\x00\x00\x00\xF8\x7F", 8), "I", "F8"}, "!RANGE"},
  });
}

}  // namespace
}  // namespace kovra
