// The gateway's list and piece classes: element bytes, reading, SetList's choice of
// element type, and cutting texts into pieces.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "webgateway/wa_mlist.h"
#include "webgateway/wa_mpiece.h"

namespace kovra {
namespace {

// Compares TMList with hand-written element bytes in both directions and checks how TMPiece cuts a
// text at a delimiter. An element starts with a size byte that counts itself, then a type byte and
// the data; a zero first byte announces a two-byte length instead. The helper functions turn
// numbers into raw bytes, raw bytes into a list, and list data into hex text for comparison. Type
// 1 is text, 4 and 5 are integers, and 6 and 7 are decimals, the second of each pair being
// negative.
std::string bytes(std::initializer_list<int> values) {
  std::string text;
  for (const int v : values) text += char(v);
  return text;
}

std::string hex(const std::string& text) {
  static const char digits[] = "0123456789ABCDEF";
  std::string out;
  for (const char c : text) {
    if (!out.empty()) out += ' ';
    // The cast matters where char is signed: a byte such as 0xFF would otherwise be negative and
    // index outside the table.
    out += digits[uint8_t(c) >> 4];
    out += digits[uint8_t(c) & 15];
  }
  return out;
}

TMList list_of(const std::string& data) {
  TMList list;
  // Takes the bytes as they stand, which lets the tests load malformed lists too.
  list.SetAllList(data);
  return list;
}

TEST(TMList, LengthOfWellFormedAndMalformedData) {
  // A single byte 1 counts as no list, yet 1 1 is two empty elements. In the long form 0 2 0 1
  // 0x61 the length 2 covers the type byte and the one character. A size that runs past the data
  // makes the whole length 0.
  const std::vector<std::pair<std::string, int>> cases = {
      {"", 0},
      {bytes({1}), 0},
      {bytes({3, 4, 1, 1}), 2},
      {bytes({2, 1}), 1},
      {bytes({5, 1, 0x61}), 0},
      {bytes({0, 1}), 0},
      {bytes({1, 1}), 2},
      {bytes({0, 2, 0, 1, 0x61, 2, 1}), 2},
      {bytes({0, 9, 0, 1, 0x61}), 0},
  };
  for (const auto& [data, length] : cases) {
    TMList list = list_of(data);
    EXPECT_EQ(list.GetLength(), length) << hex(data);
    if (length == 0) {
      EXPECT_EQ(list.GetList(1), "") << hex(data);
    }
  }
}

TEST(TMList, ReadsEveryElementType) {
  struct ReadCase {
    std::string data;
    std::vector<std::string> texts;  // elements 0 to length + 1
  };
  // A decimal is a signed power of ten followed by a low-byte-first mantissa: 2 5 is 5 times 10^2,
  // or 500, and 0xFF 0x0F is 15 times 10^-1, or 1.5. In types 5 and 7 the absent high bytes count
  // as 0xFF, so 0x7E reads as 0xFF7E, or -130, and a missing mantissa is -1. The unknown type 9
  // reads as empty.
  const std::vector<ReadCase> cases = {
      {bytes({3, 4, 1, 1}), {"", "1", "", ""}},
      {bytes({4, 6, 2, 5}), {"", "500", ""}},
      {bytes({3, 5, 0xFE, 3, 5, 0x7E, 4, 5, 0x7E, 0xFF}), {"", "-2", "-130", "-130", ""}},
      {bytes({4, 6, 0xFF, 0x0F, 7, 6, 0xF8, 0x80, 0xD1, 0xF0, 8, 4, 7, 0xFF, 0xFB, 3, 7, 0xF8}),
       {"", "1.5", "1.5", "-0.5", "-1E-8", ""}},
      {bytes({7, 6, 0xF8, 0x4F, 0x61, 0xBC, 0}), {"", "0.12345679", ""}},
      {bytes({10, 4, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}), {"", "18446744073709551615", ""}},
      // A mantissa of 8 bytes is unsigned in type 6 as the integer is in type 4.
      {bytes({11, 6, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}), {"", "1.84467440737096E19", ""}},
      {bytes({4, 6, 20, 1}), {"", "1E20", ""}},
      {bytes({2, 1, 0, 3, 0, 1, 0x61, 0x62, 3, 9, 0}), {"", "", "ab", "", ""}},
  };
  for (const ReadCase& c : cases) {
    TMList list = list_of(c.data);
    // The texts also hold index 0 and the index past the end, both of which must read as empty,
    // hence the 2.
    ASSERT_EQ(list.GetLength(), int(c.texts.size()) - 2) << hex(c.data);
    for (size_t i = 0; i < c.texts.size(); ++i) EXPECT_EQ(list.GetList(int(i)), c.texts[i]) << hex(c.data) << " #" << i;
  }
  TMList numbers = list_of(bytes({3, 4, 7, 3, 1, 0x78, 3, 5, 0xFE}));
  EXPECT_EQ(numbers.GetIli(1), 7);
  // Text that is no number reads as 0.
  EXPECT_EQ(numbers.GetIli(2), 0);
  EXPECT_EQ(numbers.GetIli(3), -2);
}

TEST(TMList, WritesElements) {
  // 253 characters plus size and type make 255, the most a size byte holds. One more needs the
  // long form, whose length 0x00FF counts the type byte and 254 characters, giving 258 bytes in
  // all.
  const std::string s253(253, 's');
  const std::string s254(254, 's');
  EXPECT_EQ(hex(TMList::MakeStringList(s253).substr(0, 2)), "FF 01");
  EXPECT_EQ(TMList::MakeStringList(s253).size(), 255u);
  EXPECT_EQ(hex(TMList::MakeStringList(s254).substr(0, 4)), "00 FF 00 01");
  EXPECT_EQ(TMList::MakeStringList(s254).size(), 258u);
  EXPECT_EQ(hex(TMList().lb({"a", "", "bc"})), "03 01 61 02 01 04 01 62 63");
  // After the two numbers, the remaining four arguments add just one byte between them.
  EXPECT_EQ(hex(TMList().lb({7, 1.5, nullptr, true, 'c', 5L})), "03 04 07 07 06 F8 80 D1 F0 08 01");

  // The type carries the sign, so redundant high bytes are left out: 200 fits in C8, and -130, or
  // 0xFF7E, in 7E. At least one data byte stays, even for 0 and -1.
  const std::vector<std::pair<int64_t, std::string>> integers = {
      {-2, "03 05 FE"}, {200, "03 04 C8"}, {0, "03 04 00"},     {-1, "03 05 FF"},
      {-130, "03 05 7E"}, {256, "04 04 00 01"}, {-129, "03 05 7F"}, {INT64_MIN, "0A 05 00 00 00 00 00 00 00 80"},
  };
  for (const auto& [value, element] : integers) EXPECT_EQ(hex(TMList::MakeIntList(value)), element) << value;

  // Values are scaled by 10^8 with the fixed exponent byte F8, which is -8: 2.5 becomes 250000000,
  // or 0EE6B280, stored low byte first. Unlike integers, a mantissa of 0 or -1 is left out
  // altogether.
  const std::vector<std::pair<double, std::string>> decimals = {
      {1.5, "07 06 F8 80 D1 F0 08"}, {2.5, "07 06 F8 80 B2 E6 0E"}, {-2.5, "07 07 F8 80 4D 19 F1"},
      {0, "03 06 F8"},               {-1e-8, "03 07 F8"},           {0.12345678, "06 06 F8 4E 61 BC"},
  };
  TMList list;
  for (const auto& [value, element] : decimals) EXPECT_EQ(hex(list.MakeFloatList(value)), element) << value;
}

TEST(TMList, BuildingPastTheLimitRaisesAndStoresNothing) {
  const std::string big(20000, 'b');
  TMList list;
  try {
    // Each element takes 20004 bytes. The temporary raises while it is being built, so the
    // assignment never happens and the list stays empty.
    list = TMList{big, big};
    FAIL() << "no exception";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "MAX LIST LENGTH (32768) EXCEEDED");
  }
  EXPECT_EQ(list.data(), "");
  EXPECT_EQ(list.GetLength(), 0);
  // 32764 characters and a four-byte header reach the limit exactly, which is still allowed.
  EXPECT_EQ(TMList({std::string(32764, 'b')}).data().size(), 32768u);
}

TEST(TMList, SetListChoosesTheElementType) {
  // A number type is used only where the same text comes back on reading. 007 and 2.50 would lose
  // digits, 0.123456789 has more than eight decimals, and 100000000000.5 times 10^8 exceeds a
  // signed 64-bit integer, so these are stored as text.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"007", "05 01 30 30 37"},
      {"7", "03 04 07"},
      {"-130", "03 05 7E"},
      {"2.5", "07 06 F8 80 B2 E6 0E"},
      {"-2.5", "07 07 F8 80 4D 19 F1"},
      {"0.5", "07 06 F8 80 F0 FA 02"},
      {"0.12345678", "06 06 F8 4E 61 BC"},
      {"0.123456789", "0D 01 30 2E 31 32 33 34 35 36 37 38 39"},
      {"100000000000.5", "10 01 31 30 30 30 30 30 30 30 30 30 30 30 2E 35"},
      {"-100000000000.5", "11 01 2D 31 30 30 30 30 30 30 30 30 30 30 30 2E 35"},
      {"2.50", "06 01 32 2E 35 30"},
      {".5", "04 01 2E 35"},
      {"inf", "05 01 69 6E 66"},
      {"1E20", "06 01 31 45 32 30"},
      {"1E-9", "06 01 31 45 2D 39"},
      {"0x10", "06 01 30 78 31 30"},
      {"", "02 01"},
      {"9223372036854775808", "15 01 39 32 32 33 33 37 32 30 33 36 38 35 34 37 37 35 38 30 38"},
  };
  for (const auto& [text, element] : cases) {
    TMList list;
    list.SetList(1, text);
    EXPECT_EQ(hex(list.data()), element) << text;
    EXPECT_EQ(list.GetList(1), text);
  }
}

TEST(TMList, SetListPlacesElements) {
  TMList list;
  // The gap before element 3 is filled with single 01 bytes, each an empty element.
  list.SetList(3, "x");
  EXPECT_EQ(hex(list.data()), "01 01 03 01 78");
  EXPECT_EQ(list.GetLength(), 3);
  // The new element is longer than the one it replaces, so the bytes behind it must move and not
  // be overwritten.
  list.SetList(2, "abc");
  EXPECT_EQ(hex(list.data()), "01 05 01 61 62 63 03 01 78");
  list.SetIli(1, -2);
  EXPECT_EQ(hex(list.data()), "03 05 FE 05 01 61 62 63 03 01 78");
  list.SetList(5, "");
  EXPECT_EQ(list.GetLength(), 5);
  EXPECT_EQ(list.GetList(3), "x");
  // The quote is doubled in the finished bytes, so the size byte 5 still counts the three
  // characters of a"b.
  EXPECT_EQ(TMList({"a\"b"}).AsString(), "\x05\x01" "a\"\"b");
}

TEST(TMList, NumberReading) {
  // The default -1 marks refusal. Only a leading minus, digits with one point and a capital E with
  // digits after it pass; a plus, a blank or a small e does not.
  const std::vector<std::pair<std::string, double>> cases = {
      {"2.5", 2.5}, {"-3", -3}, {"1E-5", 1e-5}, {"1.5E20", 1.5e20}, {".5", 0.5},  {"5.", 5},
      {"x", -1},    {"", -1},   {"inf", -1},    {"nan", -1},        {"0x1", -1}, {"1e5", -1},
      {"+1", -1},   {" 1", -1}, {"1.2.3", -1},  {"-", -1},          {"1E", -1},  {"1,5", -1},
  };
  for (const auto& [text, value] : cases) EXPECT_EQ(StrToFloatDef(text, -1), value) << text;
  EXPECT_EQ(TMList::StrToFloatDef("0.25", 0), 0.25);
}

TEST(TMPiece, CutsAndSetsPieces) {
  TMPiece greeting("OK:12:34", ':');
  ASSERT_EQ(greeting.PieceCount(), 3);
  EXPECT_EQ(greeting.GetPiece(0), "OK");
  EXPECT_EQ(greeting.GetPiece(1), "12");
  EXPECT_EQ(greeting.GetPiece(2), "34");
  EXPECT_EQ(greeting.GetPiece(3), "");
  EXPECT_EQ(greeting.GetPiece(-1), "");

  TMPiece trailing("a::", ':');
  // Each delimiter adds a piece, even an empty one at the end, but an empty text has no pieces at
  // all.
  ASSERT_EQ(trailing.PieceCount(), 3);
  EXPECT_EQ(trailing.GetPiece(0), "a");
  EXPECT_EQ(trailing.GetPiece(1), "");
  EXPECT_EQ(trailing.GetPiece(2), "");

  TMPiece none("", ':');
  EXPECT_EQ(none.PieceCount(), 0);
  EXPECT_EQ(none.GetPiece(0), "");

  TMPiece two("a:b", ':');
  std::string value(300, 'v');
  // A zero byte inside the value shows that pieces are kept by length and not ended at the first
  // zero.
  value[10] = '\0';
  // Setting piece 5 of two also creates the empty pieces 2 to 4.
  two.SetPiece(5, value);
  ASSERT_EQ(two.PieceCount(), 6);
  EXPECT_EQ(two.GetPiece(1), "b");
  EXPECT_EQ(two.GetPiece(4), "");
  EXPECT_EQ(two.GetPiece(5), value);
  two.SetPiece(0, "z");
  EXPECT_EQ(two.GetPiece(0), "z");
  EXPECT_EQ(two.PieceCount(), 6);
}

}  // namespace
}  // namespace kovra
