// The one list codec against the bytes that every writer of lists puts out: the engine's
// elements, the gateway's (negative numbers in their fewest bytes, decimals with the
// exponent -8) and the client library's strings, each read back as the engine, the client
// library and the gateway read them, including the forms only the clients accept.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "formats/list_codec.h"

namespace kovra {
namespace {

using Bytes = std::vector<unsigned char>;

Bytes list_written(int length, const unsigned char* out) { return Bytes(out, out + length); }

TEST(ListFormats, IntegersOfBothWidthsReadBackAlike) {
  const struct {
    int64_t value;
    Bytes engine;   // a negative value in the width of its sign
    Bytes fewest;   // a negative value up to its last byte that is not 0xFF
  } cases[] = {
      {0, {3, 4, 0}, {3, 4, 0}},
      {200, {3, 4, 0xC8}, {3, 4, 0xC8}},
      {256, {4, 4, 0, 1}, {4, 4, 0, 1}},
      {-1, {3, 5, 0xFF}, {3, 5, 0xFF}},
      {-2, {3, 5, 0xFE}, {3, 5, 0xFE}},
      {-129, {3, 5, 0x7F}, {3, 5, 0x7F}},
      {-130, {4, 5, 0x7E, 0xFF}, {3, 5, 0x7E}},
      {-200, {4, 5, 0x38, 0xFF}, {3, 5, 0x38}},
      {-65536, {6, 5, 0, 0, 0xFF, 0xFF}, {4, 5, 0, 0}},
      {INT64_MAX, {10, 4, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F}, {10, 4, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F}},
      {INT64_MIN, {10, 5, 0, 0, 0, 0, 0, 0, 0, 0x80}, {10, 5, 0, 0, 0, 0, 0, 0, 0, 0x80}},
  };
  for (const auto& c : cases) {
    unsigned char out[kListNumberMax];
    EXPECT_EQ(list_written(rt_lists_put_integer(out, c.value), out), c.engine) << c.value;
    EXPECT_EQ(list_written(rt_lists_put_integer_fewest(out, c.value), out), c.fewest) << c.value;
    for (const Bytes& bytes : {c.engine, c.fewest}) {
      ListElement element;
      ASSERT_EQ(rt_lists_decode(bytes.data(), long(bytes.size()), &element), ls_ok) << c.value;
      EXPECT_EQ(element.integer, c.value);
      ListElementParts parts;
      ASSERT_EQ(rt_lists_element_parts(bytes.data(), long(bytes.size()), &parts), ls_ok);
      EXPECT_EQ(rt_lists_number_bytes(parts.data, int(parts.data_length), parts.type == lt_negative_integer), c.value);
    }
  }
}

TEST(ListFormats, DecimalsOfEveryWriterReadBackAlike) {
  const struct {
    int64_t mantissa;
    int exponent;
    Bytes bytes;   // as put from the mantissa and exponent
    double value;  // as read, rounded once
  } cases[] = {
      {150000000, -8, {7, 6, 0xF8, 0x80, 0xD1, 0xF0, 0x08}, 1.5},
      {-50000000, -8, {7, 7, 0xF8, 0x80, 0x0F, 0x05, 0xFD}, -0.5},
      {12345679, -8, {6, 6, 0xF8, 0x4F, 0x61, 0xBC}, 0.12345679},
      {0, -8, {3, 6, 0xF8}, 0},
      {-1, -8, {3, 7, 0xF8}, -1e-8},
      {5, -1, {4, 6, 0xFF, 5}, 0.5},
      {5, 2, {4, 6, 2, 5}, 500},
      {1, 20, {4, 6, 20, 1}, 1e20},
      {INT64_MAX, -127, {11, 6, 0x81, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F}, 9.223372036854775807e-109},
  };
  for (const auto& c : cases) {
    unsigned char out[kListNumberMax];
    EXPECT_EQ(list_written(rt_lists_put_decimal_parts(out, c.mantissa, c.exponent), out), c.bytes) << c.mantissa;
    ListElementParts parts;
    ASSERT_EQ(rt_lists_element_parts(c.bytes.data(), long(c.bytes.size()), &parts), ls_ok);
    EXPECT_EQ(int8_t(parts.data[0]), c.exponent);
    const double exact = rt_lists_decimal_exact(parts.data + 1, int(parts.data_length - 1),
                                                parts.type == lt_negative_decimal, int8_t(parts.data[0]));
    EXPECT_EQ(exact, c.value) << c.mantissa;
    ListElement element;
    ASSERT_EQ(rt_lists_decode(c.bytes.data(), long(c.bytes.size()), &element), ls_ok) << c.mantissa;
    EXPECT_DOUBLE_EQ(element.decimal, c.value) << c.mantissa;
  }
  // The engine's own decimals, read back rounded once.
  for (const double x : {0.5, -0.25, 2.0, 0.1, 1e20, -3.25e-90, 123456789.123}) {
    unsigned char out[kListNumberMax];
    int length = 0;
    ASSERT_EQ(rt_lists_put_decimal(out, x, &length), ls_ok);
    ListElementParts parts;
    ASSERT_EQ(rt_lists_element_parts(out, length, &parts), ls_ok);
    EXPECT_EQ(rt_lists_decimal_exact(parts.data + 1, int(parts.data_length - 1), parts.type == lt_negative_decimal,
                                     int8_t(parts.data[0])),
              x);
  }
}

// What the element parts give for the forms the clients read and the engine refuses or
// never writes: the clients decide what to make of them.
TEST(ListFormats, PartsOfEveryForm) {
  const struct {
    const char* what;
    Bytes bytes;
    ListStatus status;
    int type;
    long data_length;
  } cases[] = {
      {"short string", {5, 1, 'a', 'b', 'c'}, ls_ok, lt_string, 3},
      {"empty string", {2, 1}, ls_ok, lt_string, 0},
      {"undefined", {1}, ls_undefined, 0, 0},
      {"long-form integer without data", {0, 1, 0, 4}, ls_ok, lt_integer, 0},
      {"long-form negative without data", {0, 1, 0, 5}, ls_ok, lt_negative_integer, 0},
      {"8 unsigned bytes with the top bit", {10, 4, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, ls_ok, lt_integer, 8},
      {"type 9", {3, 9, 0}, ls_ok, 9, 1},
      {"no bytes", {}, ls_malformed, 0, 0},
      {"past the bytes left", {5, 1, 'a'}, ls_malformed, 0, 0},
      {"long form cut short", {0, 5}, ls_malformed, 0, 0},
      {"long form shorter than its header", {0, 0, 0}, ls_malformed, 0, 0},
  };
  for (const auto& c : cases) {
    ListElementParts parts;
    EXPECT_EQ(rt_lists_element_parts(c.bytes.data(), long(c.bytes.size()), &parts), c.status) << c.what;
    if (c.status != ls_ok) continue;
    EXPECT_EQ(parts.size, long(c.bytes.size())) << c.what;
    EXPECT_EQ(parts.type, c.type) << c.what;
    EXPECT_EQ(parts.data_length, c.data_length) << c.what;
    EXPECT_EQ(parts.data, c.bytes.data() + c.bytes.size() - c.data_length) << c.what;
  }
  const unsigned char all_ones[8] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
  EXPECT_EQ(rt_lists_unsigned_bytes(all_ones, 8), UINT64_MAX);
  EXPECT_EQ(rt_lists_number_bytes(all_ones, 8, true), -1);
  EXPECT_EQ(rt_lists_number_bytes(all_ones, 0, true), -1);
  EXPECT_EQ(rt_lists_unsigned_bytes(all_ones, 0), 0u);
  EXPECT_EQ(rt_lists_decimal_exact(all_ones, 8, false, 0), 18446744073709551615.0);
  EXPECT_EQ(rt_lists_decimal_exact(all_ones, 1, true, -1), -0.1);
}

// A string element of every length a writer puts out: short up to 253 bytes, long after;
// the walk and the parts read it whole.
TEST(ListFormats, StringsOfEveryFormWalkWhole) {
  for (const std::size_t length : {0u, 1u, 253u, 254u, 255u, 32767u}) {
    Bytes element(kListHeaderMax);
    element.resize(std::size_t(rt_lists_put_string_header(element.data(), length)));
    element.resize(element.size() + length, 'x');
    EXPECT_EQ(rt_lists_walk_step(element.data(), long(element.size())), long(element.size())) << length;
    ListElementParts parts;
    ASSERT_EQ(rt_lists_element_parts(element.data(), long(element.size()), &parts), ls_ok) << length;
    EXPECT_EQ(parts.data_length, long(length));
    EXPECT_EQ(parts.type, lt_string);
  }
}

}  // namespace
}  // namespace kovra
