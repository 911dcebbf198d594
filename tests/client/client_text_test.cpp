// The client library's text helpers and list values, in-process: the bounded Copy the
// protocol parsing relies on, number texts, pieces, M literals (KVRText) and lists
// (KVRListSet, KVRListGet, KVRListLength) byte for byte.
#include <gtest/gtest.h>

#include <cstring>
#include <limits>
#include <memory>
#include <string>

#include "client/binstring.h"
#include "client/kovrasc.h"
#include "tests/client/counted_strings.h"
#include "client/mpiece.h"

namespace kovra::client {
namespace {

using test::counted;
using test::text;

// Builds the string from pointer and length, so NUL bytes inside the value survive into the
// comparison.
std::string text(const binstring& s) { return std::string(s.data(), s.length()); }

TEST(ClientText, CopyPosNumbersAndPieces) {
  // Positions count from 1. "abcdef" has 6 bytes, so asking for 5 from position 1 stops after 4,
  // and position 6 gives nothing.
  EXPECT_EQ(text(Copy(binstring("<OK>\0", 5), 1, 4)), "<OK") << "never the last two bytes";
  EXPECT_EQ(text(Copy(binstring("abcdef"), 1, 5)), "abcd");
  EXPECT_EQ(text(Copy(binstring("abcdef"), 6, 1)), "");
  // The result is the 1-based position of the colon, and 0 means not found: without a '>' before
  // it, the colon in the second text does not count.
  EXPECT_EQ(PosAfter(':', '>', binstring("<GO ON>:12")), 8u);
  EXPECT_EQ(PosAfter(':', '>', binstring("<GO ON:12")), 0u);
  // The smallest int64_t has no positive counterpart, so a conversion that negates first and then
  // prints digits would overflow here.
  EXPECT_EQ(text(Int64ToStr(std::numeric_limits<int64_t>::min())), "-9223372036854775808");
  EXPECT_EQ(text(IntToStr(-42)), "-42");
  EXPECT_EQ(text(FloatToStr(0.1)), "0.1");
  // Six significant digits are kept, so the seventh digit of 1234567 is rounded away.
  EXPECT_EQ(text(FloatToStr(1234567)), "1.23457E+06");
  EXPECT_EQ(text(FloatToStr(1e-10)), "1E-10");
  const binstring formatted = Format("%c%c%s", 'x', 0, std::string(40000, 'n').c_str());
  EXPECT_EQ(formatted.length(), 40002u) << "a NUL from %c stays, and any length fits";

  EXPECT_EQ(mpiece(binstring("a:b"), ':').count(), 2u);
  // An empty string has no pieces at all, while two bare delimiters separate three empty ones.
  EXPECT_EQ(mpiece(binstring(""), ':').count(), 0u);
  EXPECT_EQ(mpiece(binstring("::"), ':').count(), 3u);
  // Pieces are numbered from 0, unlike the positions of Copy and of lists. Reading past the end
  // gives an empty text.
  mpiece pieces(binstring("ab:cd:ef"), ':');
  EXPECT_EQ(text(pieces.GetPiece(0)), "ab");
  EXPECT_EQ(text(pieces.GetPiece(5)), "");
  pieces.SetPiece(3, binstring("g"));
  EXPECT_EQ(pieces.count(), 4u) << "an index equal to the count appends one piece";
  EXPECT_EQ(text(pieces.GetPiece(3)), "g");
}

TEST(ClientText, LiteralsOfValues) {
  const std::string cr_lf = "A\r\nB";
  // One $C call takes at most 255 codes, so 256 NULs need a second call: the first 0 and the 254
  // added by the loop fill the first.
  std::string groups = "$C(0";
  for (int i = 1; i < 255; ++i) groups += ",0";
  groups += ")_$C(0)";
  // Quotes are doubled and neighbouring control bytes share one $C, while 0x7f and 0xff stay
  // inside the quotes. In the last case each byte becomes two digits and a comma, about 60000
  // characters, which cannot fit, so the output keeps its old content.
  const struct {
    std::string value;
    int result;
    std::string literal;
  } cases[] = {
      {"", 1, "\"\""},
      {"\"", 1, "\"\"\"\""},
      {cr_lf, 1, "\"A\"_$C(13,10)_\"B\""},
      {"\x07", 1, "$C(7)"},
      {"\x01x\x7f\xff", 1, "$C(1)_\"x\x7f\xff\""},
      {std::string(256, '\0'), 1, groups},
      {std::string(20000, '\x1f'), 0, "untouched"},
  };
  for (const auto& c : cases) {
    auto out = counted("untouched");
    EXPECT_EQ(KVRText(counted(c.value).get(), out.get()), c.result) << c.literal;
    EXPECT_EQ(text(*out), c.literal);
  }
  auto too_long = counted("");
  too_long->length = 32769;
  auto out = counted("untouched");
  EXPECT_EQ(KVRText(too_long.get(), out.get()), 0);
}

// A short element starts with a length that counts itself, the type byte and the data: "abc" gives
// 1+1+3 = 5. For 254 bytes that would be 256, too much for one byte, so a 0 is followed by a
// 16-bit length, low byte first, of type and data: 255, or ff 00. Skipped positions are filled
// with the single byte 01.
TEST(ClientText, ListsBuiltByteForByte) {
  const std::string long_value(254, 'v');
  const struct {
    std::string list;
    int position;
    std::string value;
    std::string bytes;
  } cases[] = {
      {"", 1, "abc", std::string("\x05\x01" "abc")},
      {"", 3, "x", std::string("\x01\x01\x03\x01x")},
      {"", 1, long_value, std::string("\x00\xff\x00\x01", 4) + long_value},
      {"", 0, "a", std::string("\x03\x01" "a")},
      // Replacing keeps the elements around it; a malformed tail is dropped.
      {std::string("\x03\x01" "a\x03\x01" "b\x03\x01" "c"), 2, "xy", std::string("\x03\x01" "a\x04\x01" "xy\x03\x01" "c")},
      {std::string("\x03\x01" "a\x09\x01" "b"), 3, "z", std::string("\x03\x01" "a\x01\x03\x01" "z")},
  };
  for (const auto& c : cases) {
    auto list = counted(c.list);
    EXPECT_EQ(KVRListSet(list.get(), c.position, counted(c.value).get()), 1) << c.position;
    EXPECT_EQ(text(*list), c.bytes) << c.position;
  }
  auto list = counted("");
  EXPECT_EQ(KVRListSet(list.get(), 2, counted("x").get()), 1);
  EXPECT_EQ(KVRListLength(list.get()), 2);

  // Growing past 32768 bytes fails and leaves the list as it was.
  auto full = counted("");
  // Each block takes 20004 bytes with its header, so the first fits and the second would bring the
  // list to 40008.
  const std::string block(20000, 'b');
  ASSERT_EQ(KVRListSet(full.get(), 1, counted(block).get()), 1);
  const std::string before = text(*full);
  EXPECT_EQ(KVRListSet(full.get(), 2, counted(block).get()), 0);
  EXPECT_EQ(text(*full), before);
}

// Type 4 holds a non-negative integer and type 5 a negative one, low byte first; with no data
// bytes they read as 0 and -1. Type 6 puts a signed power of ten before the digits: f8 is -8 and
// a1 b0 b9 12 is 314159265, giving 3.14159265. Lists containing a NUL pass their size, since the
// constructor would otherwise stop there.
TEST(ClientText, ListElementsReadAsText) {
  const struct {
    std::string list;
    int position;
    std::string text;
  } cases[] = {
      {std::string("\x03\x04\xc8"), 1, "200"},
      {std::string("\x03\x05\xff"), 1, "-1"},
      {std::string("\x02\x05"), 1, "-1"},
      {std::string("\x02\x04"), 1, "0"},
      {std::string("\x04\x06\xff\x05"), 1, "0.5"},
      {std::string("\x04\x06\x02\x05"), 1, "500"},
      {std::string("\x07\x06\xf8\xa1\xb0\xb9\x12"), 1, "3.14159265"},
      {std::string("\x0a\x05\x00\x00\x00\x00\x00\x00\x00\x80", 10), 1, "-9223372036854775808"},
      {std::string("\x0b\x04\x01\x02\x03\x04\x05\x06\x07\x08\x09"), 1, ""},  // 9 data bytes
      {std::string("\x03\x02\x01"), 1, ""},                                    // no such type
      {std::string("\x01\x03\x01x"), 1, ""},
      {std::string("\x01\x03\x01x"), 2, "x"},
      {std::string("\x01\x03\x01x"), -1, ""},
      {std::string("\x03\x01x"), 0, ""},
      {std::string("\x03\x01x\x03\x01y"), 5, ""},
      {std::string("\x00\x02\x00\x01z", 5), 1, "z"},
  };
  for (const auto& c : cases) {
    auto out = counted("untouched");
    // The result is 1 even for a missing or unreadable element, whose text is then empty, so
    // callers cannot tell these from an empty value by the return.
    EXPECT_EQ(KVRListGet(counted(c.list).get(), c.position, out.get()), 1) << c.text;
    EXPECT_EQ(text(*out), c.text);
  }

  // Placeholders and empty texts count as elements. Counting stops at the first malformed one: in
  // the third list 09 claims nine bytes where six are left, so the valid element behind it is not
  // counted either.
  const struct {
    std::string list;
    int length;
  } lengths[] = {
      {"", 0},
      {std::string("\x03\x01x\x01\x02\x01"), 3},
      {std::string("\x03\x01x\x09\x01y\x03\x01z"), 1},  // the second element runs past the end
      {std::string("\x03\x01x\x00\x05", 5), 1},          // a long-form header cut off
  };
  for (const auto& c : lengths) EXPECT_EQ(KVRListLength(counted(c.list).get()), c.length) << c.length;
}

}  // namespace
}  // namespace kovra::client
