// The list element codec over plain bytes: the encodings byte for byte, each decoded
// back, the exponent range of decimals, and the malformed elements that the decoder and
// the validity walk both refuse.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "formats/list_codec.h"

namespace kovra {
namespace {

using Bytes = std::vector<unsigned char>;

// The buffer holds the largest number element; the returned length cuts the copy, so the tests
// compare no unused tail bytes.
Bytes encode_integer(int64_t v) {
  unsigned char out[kListNumberMax];
  return Bytes(out, out + rt_lists_put_integer(out, v));
}

// A refused value leaves length at 0, so the result is then empty and the failed expectation names
// the value.
Bytes encode_decimal(double x) {
  unsigned char out[kListNumberMax];
  int length = 0;
  EXPECT_EQ(rt_lists_put_decimal(out, x, &length), ls_ok) << x;
  return Bytes(out, out + length);
}

// Expects the element to fill the buffer exactly. The text pointer of a string element points into
// these bytes, so they must outlive the result.
ListElement decode(const Bytes& bytes) {
  ListElement e;
  EXPECT_EQ(rt_lists_decode(bytes.data(), long(bytes.size()), &e), ls_ok);
  EXPECT_EQ(e.size, long(bytes.size()));
  return e;
}

// A double's canonic 12 significant digits.
std::string canonic(double x) {
  // Twelve digits hide the last-bit differences that scaling by powers of ten can leave in values
  // such as 1.0 / 3.
  char text[32];
  std::snprintf(text, sizeof text, "%.12g", x);
  return text;
}

TEST(ListCodec, IntegersByteForByteAndBack) {
  // Short form: total size, type (4 or 5 for negative), then the value's low bytes, lowest first.
  // A negative drops its high 0xFF bytes: -129 is ...FF 7F and keeps only 127. Its neighbour -130
  // is ...FF 7E, yet keeps 126, 255, so the width must be checked on both sides of such edges.
  const struct {
    int64_t value;
    Bytes bytes;
  } cases[] = {
      {0, {3, 4, 0}},
      {127, {3, 4, 127}},
      {128, {3, 4, 128}},
      {255, {3, 4, 255}},
      {256, {4, 4, 0, 1}},
      {200, {3, 4, 0xC8}},
      {-1, {3, 5, 255}},
      {-2, {3, 5, 0xFE}},
      {-129, {3, 5, 127}},
      {-130, {4, 5, 126, 255}},
      {-300, {4, 5, 212, 254}},
      {-32769, {4, 5, 255, 127}},
      {-2147483649LL, {6, 5, 0xFF, 0xFF, 0xFF, 0x7F}},
      {-2147483650LL, {10, 5, 0xFE, 0xFF, 0xFF, 0x7F, 0xFF, 0xFF, 0xFF, 0xFF}},
      {INT64_MAX, {10, 4, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F}},
      {INT64_MIN, {10, 5, 0, 0, 0, 0, 0, 0, 0, 0x80}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(encode_integer(c.value), c.bytes) << c.value;
    const ListElement e = decode(c.bytes);
    EXPECT_EQ(e.type, c.value < 0 ? lt_negative_integer : lt_integer) << c.value;
    EXPECT_EQ(e.integer, c.value);
  }
}

TEST(ListCodec, DecimalsByteForByteAndBack) {
  // After size and type come a signed exponent byte of ten and an integer mantissa, lowest byte
  // first. -0.25 is 254, 231: -25 times 10^-2. 2.0 is stored as 20 times 10^-1, and 1e20 as 10^18
  // times 10^2, its mantissa filling eight bytes.
  const struct {
    double value;
    Bytes bytes;  // empty: only the round trip is checked
  } cases[] = {
      {0.5, {4, 6, 255, 5}},
      {-0.5, {4, 7, 255, 251}},
      {2.0, {4, 6, 255, 20}},
      {0.0, {4, 6, 255, 0}},
      {1e20, {11, 6, 2, 0, 0, 0x64, 0xA7, 0xB3, 0xB6, 0xE0, 0x0D}},
      {1.5e100, {}},
      {-3.25e-90, {}},
      {0.1, {4, 6, 255, 1}},
      {-0.25, {4, 7, 254, 231}},
      {1.0 / 3, {}},
      {123456789.123, {}},
      {-9.2e18, {}},
      {1e-100, {}},
  };
  for (const auto& c : cases) {
    const Bytes bytes = encode_decimal(c.value);
    if (!c.bytes.empty()) {
      EXPECT_EQ(bytes, c.bytes) << c.value;
    }
    const ListElement e = decode(bytes);
    EXPECT_EQ(e.type, bytes[1]);
    EXPECT_EQ(canonic(e.decimal), canonic(c.value));
  }
}

// Exponents beyond one signed byte are refused, also where ×10 would reach infinity.
TEST(ListCodec, DecimalExponentRange) {
  // 1e147 sits just past the edge: even a full eight-byte mantissa, about 9.2e18, needs exponent
  // 129, and a signed byte ends at 127.
  const struct {
    double value;
    ListStatus status;
  } cases[] = {
      {1e300, ls_too_large}, {-1e300, ls_too_large}, {9e307, ls_too_large}, {-9e307, ls_too_large},
      {1.7e308, ls_too_large}, {1e147, ls_too_large}, {1e-300, ls_too_small}, {-1e-300, ls_too_small},
      {5e-324, ls_too_small},
  };
  for (const auto& c : cases) {
    unsigned char out[kListNumberMax] = {};
    // A sentinel no encoding could return, which shows that a refusal leaves the length untouched.
    int length = -7;
    EXPECT_EQ(rt_lists_put_decimal(out, c.value, &length), c.status) << c.value;
    EXPECT_EQ(length, -7) << c.value;
  }
}

TEST(ListCodec, StringHeaders) {
  unsigned char header[kListHeaderMax];
  EXPECT_EQ(rt_lists_put_string_header(header, 0), 2);
  EXPECT_EQ(Bytes(header, header + 2), (Bytes{2, 1}));
  // 253 characters plus size and type make 255, the most one size byte holds. One more switches to
  // the long form: a 0, then a two-byte length, low byte first, that counts the type and the data
  // but not itself, here 1 + 254 = 255.
  EXPECT_EQ(rt_lists_put_string_header(header, 253), 2);
  EXPECT_EQ(Bytes(header, header + 2), (Bytes{255, 1}));
  EXPECT_EQ(rt_lists_put_string_header(header, 254), 4);
  EXPECT_EQ(Bytes(header, header + 4), (Bytes{0, 255, 0, 1}));

  Bytes element{0, 255, 0, 1};
  // Four header bytes and 254 characters.
  element.resize(258, 'a');
  const ListElement e = decode(element);
  EXPECT_EQ(e.type, lt_string);
  EXPECT_EQ(e.text_length, 254u);
  // The decoded text is a pointer into the input, just behind the long header.
  EXPECT_EQ(e.text, element.data() + 4);
}

// Each malformed element: the decoder's verdict, and the validity walk agreeing.
TEST(ListCodec, MalformedElements) {
  const struct {
    const char* what;
    Bytes bytes;
    ListStatus status;
  } cases[] = {
      {"undefined element", {1}, ls_undefined},
      {"no bytes", {}, ls_malformed},
      {"a one-byte element other than 0x01", {2}, ls_malformed},
      {"type 2", {3, 2, 0}, ls_malformed},
      {"type 8", {3, 8, 0}, ls_malformed},
      {"longer than the bytes left", {5, 1, 'a'}, ls_malformed},
      {"long form cut short", {0, 5}, ls_malformed},
      {"long form without a type", {0, 0, 0}, ls_malformed},
      {"integer without data", {2, 4}, ls_malformed},
      {"decimal without data", {2, 6}, ls_malformed},
      {"12 integer bytes", {14, 4, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}, ls_malformed},
      {"9 mantissa bytes", {12, 6, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9}, ls_malformed},
      {"long form of 20 integer bytes", [] { Bytes b{0, 21, 0, 4}; b.resize(24, 1); return b; }(), ls_malformed},
      {"positive integer with the sign bit of 8 bytes", {10, 4, 0, 0, 0, 0, 0, 0, 0, 0x80}, ls_malformed},
      {"negative integer without it", {10, 5, 0, 0, 0, 0, 0, 0, 0, 0x7F}, ls_malformed},
      {"long-form decimal without an exponent", {0, 1, 0, 6}, ls_malformed},
  };
  for (const auto& c : cases) {
    ListElement e;
    EXPECT_EQ(rt_lists_decode(c.bytes.data(), long(c.bytes.size()), &e), c.status) << c.what;
    // The walk differs from the decoder in two cases: an undefined element is valid in a list, and
    // no bytes at all are a valid empty list although there is no element to decode.
    EXPECT_EQ(rt_lists_bytes_valid(c.bytes.data(), long(c.bytes.size())), c.status != ls_malformed || c.bytes.empty())
        << c.what;
  }
  // Long forms with no data bytes are the integers 0 and -1.
  EXPECT_EQ(decode({0, 1, 0, 4}).integer, 0);
  // The sign fill alone gives -1. The short form {2, 4} without data is refused above, so the two
  // forms need separate handling.
  EXPECT_EQ(decode({0, 1, 0, 5}).integer, -1);
}

}  // namespace
}  // namespace kovra
