/*
 * Checks how subscripts turn into key bytes and back, and how those bytes order keys and tree
 * nodes. Values are pushed on the runtime's variable stack, encoded into owned byte vectors by the
 * helpers at the top, and compared as bytes, as decoded values or as text cut to 12 digits. The
 * tests build up from single subscripts to concatenated keys, then to references, then to linear
 * keys that put a name before the subscripts, and last to trees of such keys held in a memory
 * area. Expected errors are pinned by kind, module and line number, so moving a check inside the
 * runtime can break a test whose logic still holds.
 */
#include "engine/core/rt_key.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cfloat>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "engine/core/rt_error.h"
#include "engine/core/rt_reftext.h"
#include "engine/storage/shared/db_dynmem.h"
#include "engine/storage/shared/db_linear_key.h"
#include "engine/storage/shared/db_name_context.h"
#include "tests/support/value_helpers.h"

namespace kovra {
namespace {

using test::pushed_int;
using test::pushed_string;

using Bytes = std::vector<uint8_t>;

// The helpers hand around bare pointers to values on the variable stack, so the stack is reset on
// both sides of a test: none starts with values left by another, and no pointer may be kept from
// one test to the next.
struct KeyTest : testing::Test {
  void SetUp() override { rt_var_stack_reset(); }
  void TearDown() override { rt_var_stack_reset(); }
};

// Encodes into a local buffer and returns an owned copy, so the result does not depend on the
// value afterwards. The encoder's return value is the number of bytes written, and it runs while
// the constructor's arguments are evaluated, hence before the bytes are copied.
Bytes encode(const Value* v) {
  uint8_t out[kMaxEncodedSubscript];
  return Bytes(out, out + rt_gbl_key_encode_subscript(out, v));
}

Bytes encode_int64(int64_t x) { return encode(rt_var_push_int64(x)); }
Bytes encode_double(double x) { return encode(rt_var_push_double(x)); }

std::string hex(const Bytes& b) {
  std::string s;
  // Two hex digits, a space and the terminator fill the four bytes exactly. Each byte leaves a
  // trailing space, which is why the messages below write "< " with no space before it.
  char two[4];
  for (const uint8_t c : b) {
    std::snprintf(two, sizeof two, "%02X ", c);
    s += two;
  }
  return s;
}

// Twelve significant digits are what a double keeps in a key, so doubles are compared through this
// text and not bit by bit. The longest result, such as -1.23456789012E-307, has 19 characters.
std::string g12(double x) {
  char text[40];
  std::snprintf(text, sizeof text, "%.12G", x);
  return text;
}

// Takes numbers only: any kind but the two integer ones is read as a double. A large int64 can
// lose low digits here, so callers compare the result at 12 digits and check int64 values exactly
// elsewhere.
double as_double(const Value* v) {
  switch (rt_var_kind(v)) {
    case vk_int32: return rt_var_int32(v);
    case vk_int64: return double(rt_var_int64(v));
    default: return rt_var_double(v);
  }
}


// Subscripts whose encodings are concatenated into one EncodedKey.
struct Key {
  Bytes bytes;
  // The joined bytes do not say how many subscripts they hold, so the key functions are given this
  // count beside the pointer.
  int count = 0;
};

// Appends the encodings in order with nothing between them; each one starts with its own length,
// so a reader can step over it. (1,"ab") becomes 03 81 41 31 03 FF 61 62 with count 2.
Key key_of(std::initializer_list<const Value*> subscripts) {
  Key k;
  for (const Value* s : subscripts) {
    const Bytes e = encode(s);
    k.bytes.insert(k.bytes.end(), e.begin(), e.end());
    ++k.count;
  }
  return k;
}


// The first byte counts those after it. A positive number follows as the word 0x8140 + E, high
// byte first, and the ASCII digits of 0.digits times 10 to the E: 10 is E 2 with digit 1, its
// trailing zero dropped. In the negative cases the word is 0x017C - E and the digits are the ten's
// complement, so -1.5 has 0x017B and 100 - 15 = 85. Zero has the word 0x8000, and a string has the
// marker 0xFF before its bytes.
TEST_F(KeyTest, EncodingsAreTheDocumentedBytes) {
  const struct {
    const char* what;
    const Value* value;
    Bytes bytes;
  } cases[] = {
      {"empty string", pushed_string(""), {0x00}},
      {"0", pushed_int(0), {0x02, 0x80, 0x00}},
      {"1", pushed_int(1), {0x03, 0x81, 0x41, 0x31}},
      {"10", pushed_int(10), {0x03, 0x81, 0x42, 0x31}},
      {"511", pushed_int(511), {0x05, 0x81, 0x43, 0x35, 0x31, 0x31}},
      {"512", pushed_int(512), {0x05, 0x81, 0x43, 0x35, 0x31, 0x32}},
      {"-1", pushed_int(-1), {0x03, 0x01, 0x7B, 0x39}},
      {"-1.5", rt_var_push_double(-1.5), {0x04, 0x01, 0x7B, 0x38, 0x35}},
      {"0.05: E 0, digits 05", rt_var_push_double(0.05), {0x04, 0x81, 0x40, 0x30, 0x35}},
      {"1E-05: E -4, digit 1", rt_var_push_double(1E-05), {0x03, 0x81, 0x3C, 0x31}},
      {"string ab", pushed_string("ab"), {0x03, 0xFF, 'a', 'b'}},
      {"int64 minimum: 19 digits", rt_var_push_int64(INT64_MIN),
       {0x15, 0x01, 0x69, 0x30, 0x37, 0x37, 0x36, 0x36, 0x32, 0x37, 0x39, 0x36, 0x33, 0x31, 0x34, 0x35, 0x32, 0x32,
        0x34, 0x31, 0x39, 0x32}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(hex(encode(c.value)), hex(c.bytes));
    // With a null buffer the encoder writes nothing and returns the size, so a caller can measure
    // first; that size must equal what the real call writes.
    EXPECT_EQ(rt_gbl_key_encode_subscript(nullptr, c.value), c.bytes.size()) << "measuring agrees";
  }
}

// A node's tag is kept in its data block, so its hash never changes: each byte taken in
// turn, h = (h * 8 + byte) ^ 0x5555 over 32 bits, then h modulo 9973. Keys of every
// length up to 40 bytes, and a few tags as stored.
TEST_F(KeyTest, TagsAreTheStoredHashOfTheWholeKey) {
  // A second, separate statement of the hash to hold the runtime against. For 04 80 14 31, h runs
  // through 0x5551, 0x2FE5D, 0x17A7A9 and 0xBD682C, and 12412972 modulo 9973 is 6560, the pinned
  // tag below.
  const auto stored = [](const Bytes& key) {
    uint32_t h = 0;
    // The wrap at 32 bits is part of the hash: a wider h would give longer keys other remainders
    // and so other tags.
    for (const uint8_t b : key) h = (h * 8 + b) ^ 0x5555u;
    return uint16_t(h % 9973);
  };
  Bytes key;
  for (size_t length = 0; length <= 40; ++length) {
    EXPECT_EQ(rt_name_hash(key.data(), key.size()), stored(key)) << "length " << length;
    // The byte is added after the check, so the empty key is covered too. The bytes step down by
    // 13 modulo 256, from F7 and EA to 00 at length 19 and then F3, so many have the high bit set
    // and would show a byte read as signed.
    key.push_back(uint8_t(0xF7 - 13 * length));
  }
  // Fixed tags catch a change made to the runtime and to the formula above alike, which the loop
  // would let through.
  const struct {
    Bytes key;
    uint16_t tag;
  } pinned[] = {{{}, 0}, {{1, 2, 3, 4, 5, 6, 7}, 295}, {{0x04, 0x80, 0x14, 0x31}, 6560}};
  for (const auto& p : pinned) EXPECT_EQ(rt_name_hash(p.key.data(), p.key.size()), p.tag) << hex(p.key);
}

// The kind a number happens to have must not show in its key, or a(5) set with an int32 would be
// another node than a(5) read with a double.
TEST_F(KeyTest, EveryNumberKindOfOneValueEncodesAlike) {
  // Trailing zeros, runs of nines, odd and even digit counts, both signs.
  for (const int32_t x : {0, 5, 123, 511, 512, -7, 100000, -2147483647, 10, -10, 90, 100, -1000, 1010, 999999, -999999,
                          1000001, -1200000, 2147483647, 2147483640, INT32_MIN}) {
    SCOPED_TRACE(x);
    const Bytes as_int32 = encode(pushed_int(x));
    EXPECT_EQ(encode_int64(x), as_int32);
    EXPECT_EQ(encode_double(x), as_int32);
  }
  // Past int32, at most 12 significant digits (a double key keeps 12).
  for (const int64_t x : {int64_t(10000000000), int64_t(-99999999990), int64_t(1000000000000000),
                          int64_t(-123456789012), int64_t(900000000000000000), int64_t(-4000000000000000000)}) {
    SCOPED_TRACE(x);
    // Within 12 digits both kinds give the same bytes. Past that they part, because an int64 keeps
    // up to 19 digits while a double is cut to 12.
    EXPECT_EQ(encode_int64(x), encode_double(double(x)));
  }
  // The key does not record that 123 was pushed as a double, so decoding chooses the kind from the
  // value alone and gives an int32.
  const Bytes b = encode(rt_var_push_double(123));
  const Value* back = rt_gbl_key_decode_subscript(b.data());
  ASSERT_EQ(rt_var_kind(back), vk_int32);
  EXPECT_EQ(rt_var_int32(back), 123);
}

// Decoding tries int32, then int64, then double. The limits are not symmetric: -2147483648 is
// still an int32 while 2147483648 needs an int64. A whole number pushed as a double, such as
// 1E+15, comes back as an integer when it fits.
TEST_F(KeyTest, DecodedNumbersTakeTheSmallestKindThatHoldsThem) {
  const struct {
    const char* what;
    const Value* value;
    int kind;
  } cases[] = {
      {"10000000000", rt_var_push_int64(10000000000), vk_int64},
      {"2147483647", rt_var_push_int64(2147483647), vk_int32},
      {"2147483648", rt_var_push_int64(2147483648), vk_int64},
      {"-2147483648", rt_var_push_int64(-2147483648LL), vk_int32},
      {"-2147483649", rt_var_push_int64(-2147483649LL), vk_int64},
      {"int64 maximum", rt_var_push_int64(INT64_MAX), vk_int64},
      {"int64 minimum", rt_var_push_int64(INT64_MIN), vk_int64},
      {"1E+25", rt_var_push_double(1E+25), vk_double},
      {"0.5", rt_var_push_double(0.5), vk_double},
      {"9.99999999999E+18, above the int64 range", rt_var_push_double(9.99999999999E+18), vk_double},
      {"1E+15 held as a double", rt_var_push_double(1E+15), vk_int64},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const Bytes b = encode(c.value);
    const Value* back = rt_gbl_key_decode_subscript(b.data());
    EXPECT_EQ(rt_var_kind(back), c.kind);
    EXPECT_EQ(g12(as_double(back)), g12(as_double(c.value)));
    // Twelve digits would hide an error in the last seven of a 19-digit integer, so int64 results
    // are compared exactly. The cast from double is reached only for 1E+15, which an int64 holds.
    if (c.kind == vk_int64) {
      EXPECT_EQ(rt_var_int64(back), rt_var_kind(c.value) == vk_int64 ? rt_var_int64(c.value)
                                                                    : int64_t(rt_var_double(c.value)));
    }
  }
  // This value has 19 digits before the point, as many as the int64 maximum, but is larger, so the
  // digit count alone cannot decide the kind. Its exponent word is 0x8000 + 320 + 19, the bytes 81
  // 53, and its length byte is 14: two exponent bytes and 12 digits.
  const Bytes big = encode(rt_var_push_double(9.99999999999E+18));
  EXPECT_EQ((big[1] << 8 | big[2]) - 0x8000 - 320, 19) << "E is 19";
  EXPECT_EQ(big[0], 2 + 12) << "12 digits";
}

// The order is the empty string, negative numbers, zero, positive numbers, then strings byte by
// byte. The leading words give the groups: 0x01 for the pinned negatives, 0x80 for zero, 0x81 for
// the pinned positives, 0xFF for strings. So "1a" lies after 1E+20, and complemented digits put
// -1.5 (85) before -1 (9).
TEST_F(KeyTest, EncodedOrderIsTheCollation) {
  // Ascending; each encoding is strictly below the next.
  const Value* ordered[] = {
      pushed_string(""),
      rt_var_push_double(-1E+20),
      rt_var_push_int64(INT64_MIN),
      pushed_int(-2),
      rt_var_push_double(-1.5),
      pushed_int(-1),
      rt_var_push_double(-0.5),
      rt_var_push_double(-0.05),
      rt_var_push_double(-1E-300),
      pushed_int(0),
      rt_var_push_double(1E-300),
      rt_var_push_double(0.00001),
      rt_var_push_double(0.0001),
      rt_var_push_double(0.05),
      rt_var_push_double(0.5),
      pushed_int(1),
      rt_var_push_double(1.5),
      pushed_int(2),
      pushed_int(10),
      rt_var_push_int64(INT64_MAX),
      rt_var_push_double(1E+20),
      pushed_string(" "),
      pushed_string("1a"),
      pushed_string("A"),
      pushed_string("a"),
      pushed_string("aa"),
      pushed_string("b"),
  };
  for (size_t i = 0; i + 1 < std::size(ordered); ++i) {
    SCOPED_TRACE(i);
    const Bytes a = encode(ordered[i]);
    const Bytes b = encode(ordered[i + 1]);
    EXPECT_LT(rt_gbl_key_compare_subscript(a.data(), b.data()), 0) << hex(a) << "< " << hex(b);
    // Swapping the arguments must flip the sign and comparing a key with itself must give 0; a
    // comparison without these two properties cannot keep a tree in order.
    EXPECT_GT(rt_gbl_key_compare_subscript(b.data(), a.data()), 0);
    EXPECT_EQ(rt_gbl_key_compare_subscript(a.data(), a.data()), 0);
  }
}

TEST_F(KeyTest, StringSubscriptsUpTo250Bytes) {
  for (const int first : {0, 6}) {  // between them every byte value
    std::string bytes;
    // The bytes run from 0 to 249 and then from 6 to 255. Zero bytes are among them, so the string
    // is passed with its size and not as a terminated text.
    for (int c = first; c < first + 250; ++c) bytes += char(c);
    const Bytes b = encode(rt_var_push_bytes(bytes.size(), bytes.data()));
    // The length byte counts the 0xFF marker and the 250 characters, 251 in all; with the length
    // byte itself the encoding takes 252.
    EXPECT_EQ(b[0], 251);
    EXPECT_EQ(b.size(), 252u);
    const Value* back = rt_gbl_key_decode_subscript(b.data());
    EXPECT_EQ(rt_var_string_view(back), bytes) << "the identity weights give every byte back";
  }

  // One byte over the encoder's limit. This limit is not the one of rt_name_utils_check_lengths,
  // which lets a string of 256 bytes pass and reports its own module and lines.
  const std::string too_long(251, 'x');
  const mexception e = test::raised_exception([&] { encode(rt_var_push_bytes(too_long.size(), too_long.data())); });
  EXPECT_EQ(e.kind, ek_subscript);
  EXPECT_STREQ(e.module, "rt_gbl_key_encode");
  EXPECT_EQ(e.line, 653);
  EXPECT_EQ(test::raised_exception([] { encode(rt_var_push_ref()); }).kind, ek_subscript) << "a reference is no subscript";
}

// Values numeric interpretation and arithmetic produce: integers over the int64 range
// and doubles between 1E-307 and 1E308 of both signs.
struct Samples {
  std::vector<int64_t> integers;
  std::vector<double> doubles;
};

Samples samples() {
  Samples s;
  // The fixed seed makes each call return the same samples within one build, so a failure can be
  // repeated and the tests that call this work on the same numbers.
  std::mt19937_64 random(20240613);
  s.integers = {0, 1, -1, 9, 10, -10, 511, 512, INT32_MAX, INT32_MIN, int64_t(INT32_MAX) + 1,
                int64_t(INT32_MIN) - 1, INT64_MAX, INT64_MIN, INT64_MAX - 1, INT64_MIN + 1,
                1000000000000000000, -1000000000000000000, 9223372036854775800};
  for (int i = 0; i < 3000; ++i) {
    const int64_t bits = int64_t(random());
    // A shift by 0 to 63 bits keeps the sign and spreads the sizes; unshifted draws would nearly
    // all have 18 or 19 digits. Large shifts often end at 0 or -1, so the list holds duplicates.
    s.integers.push_back(bits >> (random() % 64));  // every magnitude
  }
  s.doubles = {1E-307, -1E-307, 9.99999999999E+307, -9.99999999999E+307, 0.1, -0.1, 1E-05, 0.0001,
               0.3, 1.0 / 3, 2.0 / 3, 1E+12, 1E+11, 9.99999999999E+18, 1E+19, 9.2233720368547758E+18,
               123456789012.5, 2.2250738585072014E-307};
  std::uniform_real_distribution<double> mantissa(1.0, 10.0);
  // With a mantissa from 1 to 10 these exponents stay between 1E-307 and 1E308, clear of overflow
  // and of subnormal doubles, which would not have 12 good digits to compare.
  std::uniform_int_distribution<int> exponent(-307, 307);
  for (int i = 0; i < 3000; ++i) {
    const double x = mantissa(random) * std::pow(10.0, exponent(random));
    s.doubles.push_back(random() & 1 ? -x : x);
  }
  return s;
}

TEST_F(KeyTest, IntegersSurviveTheirKeysExactly) {
  const Samples s = samples();
  for (const int64_t x : s.integers) {
    SCOPED_TRACE(x);
    const StringStackMark mark;
    const Bytes b = encode_int64(x);
    const Value* back = rt_gbl_key_decode_subscript(b.data());
    const bool small = x >= INT32_MIN && x <= INT32_MAX;
    ASSERT_EQ(rt_var_kind(back), small ? vk_int32 : vk_int64);
    EXPECT_EQ(small ? rt_var_int32(back) : rt_var_int64(back), x);
    // Encoding the decoded value again must give the same bytes although its kind may have
    // changed, so a subscript taken from a key can be used to find that key.
    EXPECT_EQ(encode(back), b);
  }
  std::vector<int64_t> sorted = s.integers;
  std::sort(sorted.begin(), sorted.end());
  // The loop below asks for strictly rising keys, which repeated samples would fail, so duplicates
  // go first.
  sorted.erase(std::unique(sorted.begin(), sorted.end()), sorted.end());
  for (size_t i = 0; i + 1 < sorted.size(); ++i) {
    const StringStackMark mark;
    const Bytes a = encode_int64(sorted[i]);
    const Bytes b = encode_int64(sorted[i + 1]);
    ASSERT_LT(rt_gbl_key_compare_subscript(a.data(), b.data()), 0) << sorted[i] << " < " << sorted[i + 1];
  }
}

TEST_F(KeyTest, DoublesSurviveTheirKeysTo12Digits) {
  const Samples s = samples();
  for (const double x : s.doubles) {
    SCOPED_TRACE(g12(x));
    const StringStackMark mark;
    const Bytes b = encode_double(x);
    const Value* back = rt_gbl_key_decode_subscript(b.data());
    EXPECT_EQ(g12(as_double(back)), g12(x));
    EXPECT_EQ(encode(back), b);
  }
  std::vector<double> sorted = s.doubles;
  std::sort(sorted.begin(), sorted.end());
  for (size_t i = 0; i + 1 < sorted.size(); ++i) {
    const StringStackMark mark;
    const Bytes a = encode_double(sorted[i]);
    const Bytes b = encode_double(sorted[i + 1]);
    // Two different doubles may share their first 12 digits and so their key, hence less or equal
    // here where the integers above need strictly less.
    ASSERT_LE(rt_gbl_key_compare_subscript(a.data(), b.data()), 0) << g12(sorted[i]) << " <= " << g12(sorted[i + 1]);
    // Comparing two doubles directly must call them equal exactly when their 12-digit texts match,
    // so that it agrees with the keys without building them.
    ASSERT_EQ(rt_gbl_key_compare_doubles(sorted[i], sorted[i + 1]) == 0, g12(sorted[i]) == g12(sorted[i + 1]));
  }
}

// A number printed and then read again as a subscript must lead to the same node. The kind read
// may differ from the one printed; what counts is that the key bytes are the same.
TEST_F(KeyTest, TheTextOfANumberReadBackGivesItsKey) {
  const Samples s = samples();
  std::vector<const Value*> values;
  for (const int64_t x : s.integers) values.push_back(rt_var_push_int64(x));
  for (const double x : s.doubles) values.push_back(rt_var_push_double(x));
  for (const Value* v : values) {
    const StringStackMark mark;
    const std::string text(rt_var_string_view(rt_var_string_of(v)));
    SCOPED_TRACE(text);
    const Value* read = nullptr;
    // The parser returns how many characters it took, so a result shorter than the text means it
    // stopped at a character that the number formatting produced.
    EXPECT_EQ(rt_var_parse_number(text.data(), text.size(), &read, nm_numeric), text.size());
    ASSERT_NE(read, nullptr);
    EXPECT_EQ(hex(encode(read)), hex(encode(v)));
  }
}

TEST_F(KeyTest, WholeKeysJoinMeasureAndTurnIntoReferences) {
  const Key k = key_of({pushed_int(1), pushed_string("ab"), rt_var_push_double(2.5), pushed_string("")});
  // The encodings of 1 and "ab" take four bytes each. The whole key adds five for 2.5 and one for
  // the empty string, 14 in all.
  EXPECT_EQ(rt_gbl_key_length(2, k.bytes.data()), 4u + 4u);
  EXPECT_EQ(rt_gbl_key_length(4, k.bytes.data()), k.bytes.size());

  const Key tail = key_of({pushed_int(7)});
  uint8_t joined[kMaxKeyBytes];
  // Takes the first two subscripts of k and then one from the tail, so (1,"ab",2.5,"") joined with
  // (7) gives (1,"ab",7).
  const size_t n = rt_gbl_key_join(2, k.bytes.data(), tail.bytes.data(), 1, joined);
  EXPECT_EQ(Bytes(joined, joined + n), key_of({pushed_int(1), pushed_string("ab"), pushed_int(7)}).bytes);
  // Without a tail the further subscripts come from the first key itself, right after those
  // already taken: one and then two more give (1,"ab",2.5).
  const size_t m = rt_gbl_key_join(1, k.bytes.data(), nullptr, 2, joined);
  EXPECT_EQ(Bytes(joined, joined + m), key_of({pushed_int(1), pushed_string("ab"), rt_var_push_double(2.5)}).bytes);

  const Value* v = rt_gbl_key_make_ref_split(1, k.bytes.data(), 1, tail.bytes.data());
  const RefRecord& ref = *rt_var_ref(v);
  EXPECT_EQ(ref.ref_kind, rk_global);
  // The key bytes hold subscripts alone, so a reference made from them has neither namespace nor
  // name.
  EXPECT_EQ(ref.nspace, nullptr);
  EXPECT_EQ(ref.name, nullptr);
  ASSERT_EQ(ref.count, 2);
  EXPECT_EQ(rt_var_int32(ref.subscripts[0]), 1);
  EXPECT_EQ(rt_var_int32(ref.subscripts[1]), 7);

  const RefRecord& whole = *rt_var_ref(rt_gbl_key_make_ref(k.bytes.data(), k.count));
  ASSERT_EQ(whole.count, 4);
  uint8_t again[kMaxKeyBytes];
  // Turning the reference back into a key must restore the same bytes, the empty last subscript
  // included.
  EXPECT_EQ(Bytes(again, again + rt_gbl_key_from_ref(whole, again)), k.bytes);
}

TEST_F(KeyTest, AtMost63Subscripts) {
  Key k;
  // The bytes hold 64 subscripts, so the failures below come from the count asked for and not from
  // running out of data.
  for (int i = 0; i < 64; ++i) {
    const Bytes e = encode(pushed_int(i));
    k.bytes.insert(k.bytes.end(), e.begin(), e.end());
  }
  EXPECT_EQ(rt_gbl_key_length_checked(63, k.bytes.data()), rt_gbl_key_length(63, k.bytes.data()));
  EXPECT_EQ(rt_var_ref(rt_gbl_key_make_ref(k.bytes.data(), 63))->count, 63);
  for (const auto& f : std::initializer_list<std::function<void()>>{
           [&] { rt_gbl_key_length_checked(64, k.bytes.data()); },
           [&] { rt_gbl_key_make_ref(k.bytes.data(), 64); }}) {
    const mexception e = test::raised_exception(f);
    EXPECT_EQ(e.kind, ek_database);
    EXPECT_STREQ(e.module, "rt_gbl_key");
    EXPECT_EQ(e.line, 1716);
  }
}

// A reference of the given subscripts, for the length checks.
RefRecord& ref_of(const std::vector<const Value*>& subscripts) {
  RefRecord& ref = *rt_var_ref(rt_var_push_ref());
  ref.ref_kind = rk_local;
  ref.name = pushed_string("x");
  // Nothing here checks the count against the record's room; callers must stay within the 63
  // subscripts that the longest cases use.
  for (const Value* s : subscripts) ref.subscripts[ref.count++] = s;
  return ref;
}

TEST_F(KeyTest, KeysPassTheLengthCheckOnlyWhenTheyFit) {
  const auto strings = [](int count, size_t length) {
    std::vector<const Value*> v;
    const std::string s(length, 'q');
    for (int i = 0; i < count; ++i) v.push_back(rt_var_push_bytes(s.size(), s.data()));
    return v;
  };
  const auto integers = [](int count) {
    // The vector repeats one pointer, so all positions share a single value, which is enough
    // because the check only needs its length.
    return std::vector<const Value*>(size_t(count), rt_var_push_int64(INT64_MIN));  // 22 bytes each
  };
  auto exactly_1024 = strings(4, 250);                               // 4 * 252
  exactly_1024.push_back(rt_var_push_bytes(14, "fourteen bytes"));   // + 16
  const struct {
    const char* what;
    std::vector<const Value*> subscripts;
    int line;  // 0: passes
  } cases[] = {
      {"a 256-byte string passes", strings(1, 256), 0},
      {"a 257-byte string", strings(1, 257), 133},
      {"a key of exactly 1024 bytes", exactly_1024, 0},
      {"eight 127-byte strings: 1032 bytes", strings(8, 127), 149},
      {"46 large integers: 1012 bytes", integers(46), 0},
      {"47 large integers: 1034 bytes", integers(47), 149},
      {"63 large integers", integers(63), 149},
      {"63 small integers", std::vector<const Value*>(63, pushed_int(5)), 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const RefRecord& ref = ref_of(c.subscripts);
    if (c.line == 0) {
      EXPECT_NO_THROW(rt_name_utils_check_lengths(ref));
      continue;
    }
    const mexception e = test::raised_exception([&] { rt_name_utils_check_lengths(ref); });
    EXPECT_EQ(e.kind, ek_subscript);
    EXPECT_STREQ(e.module, "rt_name_utils");
    EXPECT_EQ(e.line, c.line);
  }
}

TEST_F(KeyTest, ComparisonsWalkToTheFirstDifference) {
  const Key a = key_of({pushed_int(1), pushed_int(7)});
  const Key longer = key_of({pushed_int(1), pushed_int(5), pushed_int(3)});
  const Key same = key_of({pushed_int(1), pushed_int(7)});
  const Key prefix = key_of({pushed_int(1)});
  const Key b_first = key_of({pushed_int(1)});   // a two-part form of `longer`: (1) + (5, 3)
  const Key b_rest = key_of({pushed_int(5), pushed_int(3)});

  // The first differing subscript decides before the lengths do: (1,7) lies after (1,5,3) because
  // 7 is greater than 5, although it is the shorter key.
  EXPECT_GT(rt_gbl_key_compare_split(a.bytes.data(), 2, longer.bytes.data(), 3, 0, nullptr), 0);
  EXPECT_EQ(rt_gbl_key_compare_split(a.bytes.data(), 2, same.bytes.data(), 2, 0, nullptr), 0);
  EXPECT_GT(rt_gbl_key_compare_split(a.bytes.data(), 2, prefix.bytes.data(), 1, 0, nullptr), 0) << "the longer key orders last";
  EXPECT_LT(rt_gbl_key_compare_split(prefix.bytes.data(), 1, a.bytes.data(), 2, 0, nullptr), 0);
  // The last two arguments give the rest of the second key, so a parent and its further subscripts
  // can be compared without being joined first.
  EXPECT_GT(rt_gbl_key_compare_split(a.bytes.data(), 2, b_first.bytes.data(), 1, 2, b_rest.bytes.data()), 0);

  const uint8_t* pos = nullptr;
  // Starts at a value that no comparison below expects, so the checks on it show that the call
  // wrote it.
  int last = 9;
  // A result of 0 means that all subscripts before the first key's last one agree. The comparison
  // at that last position is then in last, and pos points at the second key's subscript there,
  // here 5, four bytes in and past the encoding of 1.
  EXPECT_EQ(rt_gbl_key_compare_last(a.bytes.data(), 2, longer.bytes.data(), 3, &pos, &last), 0);
  EXPECT_GT(last, 0) << "7 lies after 5";
  EXPECT_EQ(pos, longer.bytes.data() + 4);

  const Key earlier = key_of({pushed_int(0), pushed_int(9)});
  EXPECT_LT(rt_gbl_key_compare_last(earlier.bytes.data(), 2, longer.bytes.data(), 3, &pos, &last), 0);
  EXPECT_EQ(last, 0) << "decided before the last position";
  // The second key has no subscript at the position of the first key's last one, so the result
  // itself orders them and last is set to 0.
  EXPECT_GT(rt_gbl_key_compare_last(longer.bytes.data(), 3, prefix.bytes.data(), 1, &pos, &last), 0);
  EXPECT_EQ(last, 0) << "B ended first";
}

// A reference of a kind and name with the given subscripts (no namespace).
RefRecord& reference(RefKind kind, const char* name, const std::vector<const Value*>& subscripts) {
  RefRecord& ref = ref_of(subscripts);
  // These replace the local kind and the name "x" that ref_of has already filled in.
  ref.ref_kind = kind;
  ref.name = pushed_string(name);
  return ref;
}

TEST_F(KeyTest, LinearKeyImageHoldsCountNameAndSubscripts) {
  LinearKeyBuffer local;
  const size_t n = rt_linear_make_key(reference(rk_local, "abc", {pushed_int(1), pushed_string("x")}), local.image());
  EXPECT_EQ(local.image()->subscript_count, 2);
  // The name comes first, behind a two-byte length with the low byte first, and then the encoded
  // subscripts. Their count is kept apart in subscript_count, and the returned size includes the
  // kKeyTreeKeyOffset bytes before the key.
  const Bytes expected = {3, 0, 'a', 'b', 'c', 3, 0x81, 0x41, 0x31, 2, 0xFF, 'x'};
  ASSERT_EQ(n, kKeyTreeKeyOffset + expected.size());
  EXPECT_EQ(hex(Bytes(local.bytes + kKeyTreeKeyOffset, local.bytes + n)), hex(expected));

  // A global without a namespace is keyed (and marked) with the current one.
  ProcessContext& context = rt_name_utils_context();
  std::memcpy(context.namespace_name, "USER", 4);
  context.namespace_length = 4;
  RefRecord& global = reference(rk_global, "g", {});
  LinearKeyBuffer image;
  EXPECT_EQ(rt_linear_make_key(global, image.image()), kKeyTreeKeyOffset + 2 + 7);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(image.bytes) + kKeyTreeKeyOffset + 2, 7), "|USER|g");
  // Making the key also writes the current namespace into the reference, which is why it is passed
  // as a changeable record.
  ASSERT_NE(global.nspace, nullptr);
  EXPECT_EQ(rt_var_string_view(global.nspace), "USER");
  // The context is shared by the whole process, so the namespace is taken away again for later
  // tests.
  context.namespace_length = 0;
}

TEST_F(KeyTest, LinearKeysOrderByNameThenSubscripts) {
  // Ascending.
  RefRecord* refs[] = {
      &reference(rk_local, "x", {}),
      &reference(rk_local, "x", {pushed_int(-1)}),
      &reference(rk_local, "x", {pushed_int(1)}),
      &reference(rk_local, "x", {pushed_int(1), pushed_int(5)}),
      &reference(rk_local, "x", {pushed_int(1), pushed_int(5), pushed_int(3)}),
      &reference(rk_local, "x", {pushed_int(1), pushed_string("zz")}),
      &reference(rk_local, "x", {pushed_int(2)}),
      &reference(rk_local, "x", {pushed_string("a")}),
      &reference(rk_local, "xa", {}),
      &reference(rk_local, "y", {pushed_int(0)}),
  };
  std::vector<LinearKeyBuffer> images(std::size(refs));
  for (size_t i = 0; i < std::size(refs); ++i) rt_linear_make_key(*refs[i], images[i].image());
  for (size_t k = 0; k < images.size(); ++k) {
    for (size_t n = 0; n < images.size(); ++n) {
      SCOPED_TRACE(testing::Message() << "key " << k << ", node " << n);
      const int c = rt_linear_compare_key(images[k].image(), images[n].image(), false);
      // The result tells where the node lies from the key, positive when the node comes after it.
      // Its size carries no meaning, so both sides are reduced to -1, 0 or 1.
      EXPECT_EQ((c > 0) - (c < 0), (n > k) - (n < k));
      // A descendant has the same full name and extends all the key's subscripts: xa is not below
      // x, and no key is below itself. Of x(1) it is x(1,5), x(1,5,3) and x(1,"zz").
      EXPECT_EQ(rt_linear_key_is_descendant(images[n].image(), images[k].image()),
                (k == 0 && n >= 1 && n <= 7) || (k == 2 && (n == 3 || n == 4 || n == 5)) || (k == 3 && n == 4));
    }
  }
  // x(1,""): every node below x(1) orders before it, x(2) still after.
  LinearKeyBuffer end;
  // The empty string normally orders first. With the last argument true, an empty last subscript
  // stands for the end of its level instead, so a search backwards from x(1,"") starts behind all
  // that lies below x(1).
  rt_linear_make_key(reference(rk_local, "x", {pushed_int(1), pushed_string("")}), end.image());
  for (size_t n = 0; n < images.size(); ++n) {
    SCOPED_TRACE(n);
    EXPECT_EQ(rt_linear_compare_key(end.image(), images[n].image(), true) < 0, n <= 5);
  }
}

TEST_F(KeyTest, KeyTreesKeepLocalsInMOrder) {
  const std::vector<std::string> ordered = {
      "x",        "x(-10)",     "x(-1.5)",  "x(-1)",     "x(0)",     "x(.5)",     "x(1)",
      "x(1,2)",   "x(1.5)",     "x(2)",     "x(10)",     "x(1E+20)", "x(\"10a\")", "x(\"2a\")",
      "x(\"a\")", "x(\"a\",1)", "x(\"a\",\"b\")", "xa",  "y(1)",
  };
  // The nodes live inside this buffer and link to one another by offsets, so it must keep its size
  // and outlive the area and the tree.
  std::vector<unsigned char> memory(1 << 20);
  SharedDynMem area;
  ASSERT_TRUE(dynmem_init_region(area, memory.data(), uint32_t(memory.size())));
  // kNullOffset is the empty tree; the inserts update root, so it has to be handed on from each
  // insert to the next.
  int32_t root = kNullOffset;
  std::vector<std::string> shuffled = ordered;
  std::shuffle(shuffled.begin(), shuffled.end(), std::mt19937(7));
  const KeyTreeOrder& order = rt_linear_key_order();
  for (const std::string& text : shuffled) {
    const StringStackMark mark;
    KeyTreeNode* node = rt_linear_new_node(*rt_var_ref(rt_linear_parse_ref(pushed_string(text.c_str()))), area);
    ASSERT_NE(node, nullptr);
    rt_tree_insert(node, area, root, order);
  }
  std::vector<std::string> walked;
  for (KeyTreeNode* n = dynmem_tree_first(area, root); n; n = dynmem_tree_next(area, root, n, order))
    walked.emplace_back(rt_var_string_view(rt_linear_format_ref(n, nullptr)));
  EXPECT_EQ(walked, ordered);

  const auto text_of = [](const KeyTreeNode* n) {
    return n ? std::string(rt_var_string_view(rt_linear_format_ref(n, nullptr))) : std::string("none");
  };
  const auto ref = [](const char* text) -> RefRecord& { return *rt_var_ref(rt_linear_parse_ref(pushed_string(text))); };
  // The searches from a reference's key, as the local-variable code makes them.
  const auto search = [&](RefRecord& r, int direction) {
    LinearKeyBuffer key;
    rt_linear_make_key(r, key.image());
    if (direction == 0) return rt_linear_find(area, root, key.image());
    if (direction > 0) return dynmem_tree_next(area, root, key.image(), order);
    // The flag tells the search to take an empty last subscript as the end of its level; without
    // it x(1,"") would order before x(1,2) and the search would miss it.
    return dynmem_tree_prev(area, root, key.image(), rt_linear_ends_with_empty(r), order);
  };
  const auto find_key = [&](RefRecord& r) { return search(r, 0); };
  const auto next_key = [&](RefRecord& r) { return search(r, 1); };
  const auto prev_key = [&](RefRecord& r) { return search(r, -1); };
  EXPECT_EQ(text_of(find_key(ref("x(1.5)"))), "x(1.5)");
  EXPECT_EQ(text_of(find_key(ref("x(3)"))), "none");
  EXPECT_EQ(text_of(find_key(ref("xa"))), "xa");
  EXPECT_EQ(text_of(next_key(ref("x(1)"))), "x(1,2)");
  EXPECT_EQ(text_of(next_key(ref("x(3)"))), "x(10)");
  EXPECT_EQ(text_of(prev_key(ref("x(3)"))), "x(2)");
  EXPECT_EQ(text_of(prev_key(ref("x(1,\"\")"))), "x(1,2)");
  EXPECT_EQ(text_of(prev_key(ref("x(\"a\",\"\")"))), "x(\"a\",\"b\")");
  // The answer is the last node at any depth below x, so it is x("a","b") and not x("a").
  EXPECT_EQ(text_of(prev_key(ref("x(\"\")"))), "x(\"a\",\"b\")");
  EXPECT_EQ(text_of(prev_key(ref("y(\"\")"))), "y(1)");
  EXPECT_EQ(text_of(prev_key(ref("y"))), "xa");
}

// A search that starts from any node of the tree, with or without that node's successor
// given, finds what the search from the root finds: the same node, or for a missing key
// the same place (a new key has one place only, between its neighbours) and the node
// that will follow it when it says it knows that one.
TEST_F(KeyTest, SearchesFromANearNodeAgreeWithTheSearchFromTheRoot) {
  std::vector<unsigned char> memory(1 << 20);
  SharedDynMem area;
  ASSERT_TRUE(dynmem_init_region(area, memory.data(), uint32_t(memory.size())));
  int32_t root = kNullOffset;
  const auto image_of = [](const std::string& text, LinearKeyBuffer& buffer) {
    rt_linear_make_key(*rt_var_ref(rt_linear_parse_ref(pushed_string(text.c_str()))), buffer.image());
  };
  std::vector<std::string> present;
  std::vector<std::string> absent = {"a", "a(0)", "x(0)", "x(3,0)", "x(3,99)", "x(\"s\")", "z(1,1)", "zz"};
  for (int i = 1; i <= 40; ++i) {
    const StringStackMark mark;
    const std::string text = "x(" + std::to_string(i % 4) + "," + std::to_string(i * 2) + ")";
    present.push_back(text);
    // Present keys have even second subscripts, so odd ones fall into gaps between them: x(1,3)
    // lies between x(1,2) and x(1,10). The next line adds a key directly below a present one, such
    // as x(1,2,1).
    absent.push_back("x(" + std::to_string(i % 4) + "," + std::to_string(i * 2 + 1) + ")");
    absent.push_back(text.substr(0, text.size() - 1) + ",1)");
    KeyTreeNode* node = rt_linear_new_node(*rt_var_ref(rt_linear_parse_ref(pushed_string(text.c_str()))), area);
    ASSERT_NE(node, nullptr);
    rt_tree_insert(node, area, root, rt_linear_key_order());
  }
  std::vector<const KeyTreeNode*> nodes;
  // Steps by the links of the tree, without comparing keys. The size check after it catches a node
  // skipped or visited twice, and the loop below it holds the backward steps to the same list.
  for (const KeyTreeNode* n = dynmem_tree_first(area, root); n; n = rt_tree_successor(area, n)) nodes.push_back(n);
  ASSERT_EQ(nodes.size(), present.size());
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    EXPECT_EQ(rt_tree_predecessor(area, nodes[i]), i == 0 ? nullptr : nodes[i - 1]);
  }
  std::vector<std::string> keys = present;
  keys.insert(keys.end(), absent.begin(), absent.end());
  for (const std::string& text : keys) {
    const StringStackMark mark;
    LinearKeyBuffer key;
    image_of(text, key);
    KeyTreePlace expected_place;
    const KeyTreeNode* expected = rt_linear_find_place(area, root, key.image(), expected_place);
    const KeyTreeNode* following = rt_linear_next(area, root, key.image(), false);
    // For a key that is present the node after it is its tree successor; for a missing key it is
    // the result of the next-search above. Either way this is what a near search must report.
    if (expected != nullptr) following = rt_tree_successor(area, expected);
    // The extra turn, with n equal to the node count, leaves near as constructed and so covers a
    // search that is given no node to start from.
    for (std::size_t n = 0; n <= nodes.size(); ++n) {
      for (const bool given : {false, true}) {
        SCOPED_TRACE(testing::Message() << text << " from node " << n << (given ? " and its successor" : ""));
        KeyTreeNear near;
        if (n < nodes.size()) {
          near.node = nodes[n];
          near.next = n + 1 < nodes.size() ? nodes[n + 1] : nullptr;
          // A null next has two meanings, no successor or not known, and this flag separates them.
          // When it is false the search must not rely on next.
          near.next_known = given;
        }
        KeyTreePlace place;
        EXPECT_EQ(rt_linear_find_place_near(area, root, key.image(), near, place), expected);
        if (expected == nullptr) {
          EXPECT_EQ(place.parent, expected_place.parent);
          EXPECT_EQ(place.greater, expected_place.greater);
        }
        // The search also updates near. It may leave the successor unknown, but when it claims to
        // know it, the node must be the right one, since a later insert can start from it.
        if (near.next_known) {
          EXPECT_EQ(near.next, following);
        }
      }
    }
  }
}

TEST_F(KeyTest, NewNodesComeUnlinkedUntilTheAreaIsFull) {
  std::vector<unsigned char> memory(kDynMemMinArea + 256);
  SharedDynMem area;
  ASSERT_TRUE(dynmem_init_region(area, memory.data(), uint32_t(memory.size())));
  RefRecord& ref = reference(rk_local, "node", {pushed_int(1), pushed_string("abc")});
  int made = 0;
  // The nodes are never inserted in a tree, so the null links checked here come from making the
  // node. The loop ends when the area has no room left and the call returns null.
  while (KeyTreeNode* node = rt_linear_new_node(ref, area)) {
    ++made;
    EXPECT_EQ(node->parent, kNullOffset);
    EXPECT_EQ(node->greater, kNullOffset);
    EXPECT_EQ(node->smaller, kNullOffset);
    EXPECT_EQ(node->payload, kNullOffset);
    EXPECT_EQ(node->subscript_count, 2);
    ASSERT_LT(made, 100) << "the area never filled";
  }
  // More than one node must have fitted, which shows that the null came from the area filling up
  // and not from a first request that failed.
  EXPECT_GT(made, 1);
}

}  // namespace
}  // namespace kovra
