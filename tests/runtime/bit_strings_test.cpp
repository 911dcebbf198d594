// Bit strings, the $ZBIT family, $ZBOOLEAN and $ZCRC against the value API: operands
// built byte by byte, results compared as bytes or shown with their kind.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "engine/core/rt_bit_codec.h"
#include "engine/functions/rt_crc.h"
#include "engine/functions/rt_func_bit.h"
#include "engine/functions/rt_func_zbits.h"
#include "engine/functions/rt_func_zboolean.h"
#include "tests/support/value_helpers.h"

namespace kovra {
namespace {

using test::pushed_int;

using test::raised;
using test::show;

// Operands and results live on the value stack, which is emptied around each test so that no test
// depends on what another one pushed.
struct BitStringsTest : testing::Test {
  void SetUp() override { rt_var_stack_reset(); }
  void TearDown() override { rt_var_stack_reset(); }
};

using ByteText = std::string;

// The size is passed explicitly because bit strings contain zero bytes; a length taken from a
// terminator would cut them short.
const Value* value(const ByteText& b) { return rt_var_push_bytes(b.size(), b.data()); }
// Makes a copy of its own, so the bytes stay usable after the stack changes.
ByteText bytes_of(const Value* v) { return ByteText(rt_var_string_view(v)); }

// A count as the 4 bytes a bit string starts with.
ByteText count_bytes(int32_t count) {
  ByteText b(4, '\0');
  // The count is copied in the byte order of the machine, not in a fixed one.
  std::memcpy(b.data(), &count, 4);
  return b;
}
// A count of zero or more is followed by the data bytes as they are. Bit 1 is the lowest bit of
// the first data byte, so plain(3, "\x05") holds the bits 1, 0, 1.
ByteText plain(int32_t bits, const ByteText& data) { return count_bytes(bits) + data; }
// A negative count marks the data as run-length coded. coded(24, "\xFE\x01") stores -24 and then
// one run that stands for three bytes of 1.
ByteText coded(int32_t bits, const ByteText& code) { return count_bytes(-bits) + code; }
ByteText repeat(std::size_t n, char c) { return ByteText(n, c); }
// n bytes of which no three neighbours are equal.
ByteText literal(std::size_t n) {
  ByteText b;
  // Even positions take letters from a to s and odd ones take x, so even two neighbours always
  // differ and the encoder finds no run.
  for (std::size_t i = 0; i < n; ++i) b += char(i % 2 == 0 ? 'a' + i % 20 : 'x');
  return b;
}

// The buffer has the 32763 bytes an encoding may take at most; with the 4 count bytes that makes
// 32767. A negative return value means that the encoder gave up.
ByteText compress(const ByteText& in) {
  std::vector<unsigned char> out(32763);
  const int n = rt_func_bit_compress(reinterpret_cast<const unsigned char*>(in.data()), int(in.size()), out.data());
  return n < 0 ? "failed" : ByteText(reinterpret_cast<const char*>(out.data()), std::size_t(n));
}
// The capacity is what the decoder is told it may write, and a test can lower it to provoke a
// failure. The buffer itself is one byte larger.
ByteText decompress(const ByteText& in, int capacity = 32767) {
  std::vector<unsigned char> out(std::size_t(capacity) + 1);
  const int n = rt_func_bit_decompress(reinterpret_cast<const unsigned char*>(in.data()), int(in.size()), out.data(),
                                       capacity);
  return n < 0 ? "failed" : ByteText(reinterpret_cast<const char*>(out.data()), std::size_t(n));
}

// A control byte from 0 to 127 announces that many literal bytes plus one; a larger one, n,
// repeats the next byte 257-n times. So \xFE means three and \x82 means 127, the longest run the
// encoder writes: 128 equal bytes become a run of 127 and a literal of one. Two equal bytes are
// written as a literal; runs begin at three.
TEST_F(BitStringsTest, PackBitsDecodesWhatItEncodes) {
  const struct {
    const char* what;
    ByteText in;
    ByteText code;  // empty: only the round trip is checked
  } cases[] = {
      {"nothing", "", ""},
      {"one byte", "a", ByteText("\x00", 1) + "a"},
      {"two equal bytes", "aa", ByteText("\x01", 1) + "aa"},
      {"three equal bytes", "aaa", "\xFE" "a"},
      {"127 equal bytes", repeat(127, 'z'), "\x82z"},
      {"128 equal bytes", repeat(128, 'z'), "\x82z" + ByteText("\x00", 1) + "z"},
      {"129 equal bytes", repeat(129, 'z'), "\x82z" + ByteText("\x01", 1) + "zz"},
      {"a literal of 127", literal(127), "\x7E" + literal(127)},
      {"a literal of 128", literal(128), ""},
      {"a run, then one trailing byte", "aaaab", "\xFD" "a" + ByteText("\x00", 1) + "b"},
      {"a run, then two trailing bytes", "aaaabc", "\xFD" "a" + ByteText("\x01", 1) + "bc"},
      {"a literal up to a run", "bcaaa", ByteText("\x01", 1) + "bc\xFE" "a"},
      {"zeros of the longest bit string", repeat(32762, '\0') + "\x80", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const ByteText code = compress(c.in);
    if (!c.code.empty()) {
      EXPECT_EQ(code, c.code);
    }
    EXPECT_EQ(decompress(code), c.in);
  }
  // Control byte 128 repeats its byte 129 times; cut-off runs and too much output fail.
  EXPECT_EQ(decompress("\x80q"), repeat(129, 'q'));
  // A repeat control byte with nothing after it has no byte to repeat.
  EXPECT_EQ(decompress("\x80"), "failed");
  // The control byte 2 announces three literal bytes, but only two follow.
  EXPECT_EQ(decompress(ByteText("\x02", 1) + "ab"), "failed");
  // The run yields three bytes while there is room for two; the decoder must fail rather than
  // write part of it.
  EXPECT_EQ(decompress("\xFEq", 2), "failed");
  // An encoding past 32763 bytes is given up.
  EXPECT_EQ(compress(literal(32767)), "failed");
}

// Every way a value fails to be a bit string, through each kind of function.
TEST_F(BitStringsTest, InvalidBitStringsAreRefusedEverywhere) {
  // Operands are functions, so that a fresh value is pushed for every use. Nine bits need two data
  // bytes, and one is given. For 262105 the 32764 data bytes do match, so the count alone is at
  // fault: the limit is 32763*8=262104. -2147483648 has no positive counterpart in an int32, so
  // negating it cannot yield a count. The last two are coded strings of 16 bits, which must decode
  // to exactly two bytes: one announces two and holds one, the other yields four.
  const struct {
    const char* what;
    std::function<const Value*()> operand;
  } invalid[] = {
      {"3 bytes", [] { return value("abc"); }},
      {"a count that does not match the length", [] { return value(plain(9, "\x01")); }},
      {"a number", [] { return pushed_int(5); }},
      {"the count 262105", [] { return value(plain(262105, repeat(32764, '\0'))); }},
      {"the count -262105", [] { return value(coded(262105, "\x80" "a")); }},
      {"the count -2147483648", [] { return value(count_bytes(INT32_MIN) + "\x80" "a"); }},
      {"a cut-off run", [] { return value(coded(16, ByteText("\x01", 1) + "a")); }},
      {"a run that gives too many bytes", [] { return value(coded(16, "\xFD" "a")); }},
  };
  // The other arguments are valid in each call, so the bit string is the only possible cause of an
  // error. The and-call passes it as the second operand, after a valid one, to show that both are
  // checked.
  const struct {
    const char* what;
    std::function<void(const Value*)> call;
  } uses[] = {
      {"$BIT", [](const Value* s) { rt_func_bit_get(s, pushed_int(1)); }},
      {"$BITCOUNT", [](const Value* s) { rt_func_bit_count(s, nullptr); }},
      {"$BITFIND", [](const Value* s) { rt_func_bit_find(s, pushed_int(1), nullptr, nullptr); }},
      {"not", [](const Value* s) { rt_func_bit_not(s); }},
      {"and", [](const Value* s) { rt_func_bit_and(value(plain(3, "\x07")), s); }},
      {"or", [](const Value* s) { rt_func_bit_or(s, nullptr); }},
      {"SET $BIT", [](const Value* s) { rt_func_bit_set(s, 1, pushed_int(1), nullptr); }},
  };
  for (const auto& v : invalid) {
    for (const auto& u : uses) {
      SCOPED_TRACE(std::string(v.what) + " in " + u.what);
      // Only the 19 characters of the error's kind are compared, with the blank after them; the
      // place is left open.
      EXPECT_EQ(raised([&] { u.call(v.operand()); }).substr(0, 19), "INVALID BIT STRING ");
    }
  }
  // Two bytes are too short even for the 4-byte count.
  EXPECT_EQ(raised([] { rt_func_bit_pack(value("ab")); }).substr(0, 19), "INVALID BIT STRING ");
}

TEST_F(BitStringsTest, ReadingBits) {
  // Bits 1, 3 and 10 of 10, plain and coded alike.
  const ByteText data = ByteText("\x05\x02", 2);
  // Both forms hold the same bits: \x05 sets bits 1 and 3, and \x02 in the second byte sets bit
  // 10. In the coded form the control byte 1 announces the two data bytes as literals, so the same
  // expectations must hold for both.
  for (const ByteText& s : {plain(10, data), coded(10, ByteText("\x01", 1) + data)}) {
    SCOPED_TRACE(s.size());
    // Reading past the count gives 0 instead of an error. A count without a bit value returns the
    // length, 10. A search goes upwards from its start unless the direction is -1: from 5
    // downwards the next set bit is 3. A start of 0 acts like 1, and a downward start of 99 begins
    // at the last bit, while an upward start of 11 finds nothing.
    const struct {
      std::function<const Value*()> call;
      const char* shown;
    } cases[] = {
        {[&] { return rt_func_bit_get(value(s), pushed_int(3)); }, "i:1"},
        {[&] { return rt_func_bit_get(value(s), pushed_int(2)); }, "i:0"},
        {[&] { return rt_func_bit_get(value(s), pushed_int(11)); }, "i:0"},
        {[&] { return rt_func_bit_count(value(s), nullptr); }, "i:10"},
        {[&] { return rt_func_bit_count(value(s), pushed_int(1)); }, "i:3"},
        {[&] { return rt_func_bit_count(value(s), pushed_int(0)); }, "i:7"},
        {[&] { return rt_func_bit_find(value(s), pushed_int(1), pushed_int(4), nullptr); }, "i:10"},
        {[&] { return rt_func_bit_find(value(s), pushed_int(1), pushed_int(0), nullptr); }, "i:1"},
        {[&] { return rt_func_bit_find(value(s), pushed_int(0), nullptr, nullptr); }, "i:2"},
        {[&] { return rt_func_bit_find(value(s), pushed_int(1), pushed_int(5), pushed_int(-1)); }, "i:3"},
        {[&] { return rt_func_bit_find(value(s), pushed_int(1), pushed_int(99), pushed_int(-1)); }, "i:10"},
        {[&] { return rt_func_bit_find(value(s), pushed_int(1), pushed_int(11), nullptr); }, "i:0"},
    };
    for (const auto& c : cases) EXPECT_EQ(show(c.call()), c.shown);
  }
  // The last data byte's bits beyond the count do not count.
  EXPECT_EQ(show(rt_func_bit_count(value(plain(3, "\xFF")), pushed_int(1))), "i:3");
  // All three counted bits are set, so there is no zero to count, whatever the other five bits
  // hold.
  EXPECT_EQ(show(rt_func_bit_count(value(plain(3, "\xFF")), pushed_int(0))), "i:0");
  // No bit string at all: 0 in every form.
  for (const Value* none : {static_cast<const Value*>(nullptr), value("")}) {
    EXPECT_EQ(show(rt_func_bit_get(none, pushed_int(1))), "i:0");
    EXPECT_EQ(show(rt_func_bit_count(none, pushed_int(0))), "i:0");
    // The direction 2 passes here because there is no bit string to search; with a real one the
    // same direction raises an error, as checked below.
    EXPECT_EQ(show(rt_func_bit_find(none, pushed_int(0), nullptr, pushed_int(2))), "i:0");
  }
  const Value* s = value(plain(10, data));
  // Positions are limited to 1 through 262104 whatever the length of the string. Position 11 of a
  // 10-bit string reads as 0, but 0 and 262105 are errors, each with its own place.
  EXPECT_EQ(raised([&] { rt_func_bit_get(s, pushed_int(0)); }), "RANGE ,ZRANGE, rt_func_bit*106");
  EXPECT_EQ(raised([&] { rt_func_bit_get(s, pushed_int(262105)); }), "RANGE ,ZRANGE, rt_func_bit*107");
  EXPECT_EQ(raised([&] { rt_func_bit_find(s, pushed_int(1), nullptr, pushed_int(2)); }), "FUNCTION ,ZFUNCTION, rt_func_bit*108");
}

// Both operations return as many bits as the longer operand has and treat the missing bits of the
// shorter one as 0. The results are in plain form even when the operands are coded.
TEST_F(BitStringsTest, BitLogic) {
  const ByteText three = plain(3, "\x05");          // 101
  const ByteText ten = plain(10, ByteText("\xFF\x03", 2));  // all ten set
  // A control byte of 0 announces one literal byte, and a 1 in the next string announces two.
  const ByteText three_coded = coded(3, ByteText("\x00\x05", 2));
  const ByteText ten_coded = coded(10, ByteText("\x01\xFF\x03", 3));
  for (const auto& [a, b] : {std::pair{three, ten}, std::pair{three_coded, ten_coded}}) {
    SCOPED_TRACE(a.size());
    // 101 and ten set bits leave bits 1 and 3 in a 10-bit result, so the second data byte is there
    // and is zero.
    EXPECT_EQ(bytes_of(rt_func_bit_and(value(a), value(b))), plain(10, ByteText("\x05\x00", 2)));
    EXPECT_EQ(bytes_of(rt_func_bit_and(value(b), value(a))), plain(10, ByteText("\x05\x00", 2)));
    EXPECT_EQ(bytes_of(rt_func_bit_or(value(a), value(b))), plain(10, ByteText("\xFF\x03", 2)));
    EXPECT_EQ(bytes_of(rt_func_bit_or(value(a), nullptr)), plain(3, "\x05"));
    // 101 becomes 010. The five unused bits of the byte must stay 0 and not be inverted along with
    // the rest, which would give \xFA.
    EXPECT_EQ(bytes_of(rt_func_bit_not(value(a))), plain(3, "\x02"));
  }
  // The shorter operand's stray bits beyond its count do not reach the result.
  EXPECT_EQ(bytes_of(rt_func_bit_or(value(plain(3, "\xF8")), value(plain(10, ByteText("\x00\x00", 2))))),
            plain(10, ByteText("\x00\x00", 2)));
  EXPECT_EQ(bytes_of(rt_func_bit_not(nullptr)), "");
  // The end step codes 40 equal data bytes, not 4 zero bytes (the code saves only 2).
  EXPECT_EQ(bytes_of(rt_func_bit_pack(value(plain(320, repeat(40, '\xFF'))))), coded(320, "\xD9\xFF"));
  EXPECT_EQ(bytes_of(rt_func_bit_pack(value(plain(32, repeat(4, '\0'))))), plain(32, repeat(4, '\0')));
  // An operand that is already coded keeps its code, although it saves just one byte here, less
  // than the two that were not enough to code the plain string above.
  EXPECT_EQ(bytes_of(rt_func_bit_pack(value(coded(24, "\xFE\x01")))), coded(24, "\xFE\x01"));
  EXPECT_EQ(bytes_of(rt_func_bit_pack(nullptr)), "");
}

TEST_F(BitStringsTest, SetBitBuildsAndGrows) {
  // Starts at -1, which is no bit value, so the check for 0 proves that the call wrote it.
  int old_bit = -1;
  EXPECT_EQ(bytes_of(rt_func_bit_set(nullptr, 1, pushed_int(1), &old_bit)), plain(1, "\x01"));
  EXPECT_EQ(old_bit, 0);
  // The longest: zeros in 258 repeat runs, the last byte a literal.
  ByteText runs;
  // 257 runs of 127 zeros are 32639 bytes, the run \x86 adds 257-134=123, and the literal \x80 is
  // byte 32763. Its highest bit is bit 262104, the last one possible.
  for (int i = 0; i < 257; ++i) runs += "\x82" + ByteText(1, '\0');
  runs += "\x86" + ByteText(1, '\0') + ByteText("\x00\x80", 2);
  EXPECT_EQ(bytes_of(rt_func_bit_set(value(""), kBitMaxCount, pushed_int(1), nullptr)), coded(kBitMaxCount, runs));
  // Grown from 3 bits to 12, the stray bits of the old last byte cleared; the old bit.
  EXPECT_EQ(bytes_of(rt_func_bit_set(value(plain(3, "\xFD")), 12, pushed_int(1), &old_bit)),
            plain(12, ByteText("\x05\x08", 2)));
  // Bit 12 lay beyond the old three bits, and such a bit counts as 0.
  EXPECT_EQ(old_bit, 0);
  // The code stands for three bytes \xFF. Bit 9 is the lowest bit of the second byte, so clearing
  // it gives \xFE there; with the run broken, the result is in plain form.
  EXPECT_EQ(bytes_of(rt_func_bit_set(value(coded(24, "\xFE\xFF")), 9, pushed_int(0), &old_bit)),
            plain(24, "\xFF\xFE\xFF"));
  EXPECT_EQ(old_bit, 1);
}

// The $ZBIT functions use another layout than $BIT: the first byte holds the number of unused bits
// in the last byte, and the data follow. The length is thus 8 times the data bytes minus the first
// byte, 8-3=5 or 16-4=12 for the two samples.
TEST_F(BitStringsTest, ZBitEdges) {
  const ByteText five = "\x03\x1F";                 // 5 bits, all set
  const ByteText twelve = ByteText("\x04\xA5\x0F", 3);  // 12 bits
  // And and xor give the length of the shorter operand, or that of the longer: \xA5 and \x1F give
  // \x05 in 5 bits, but \xBF\x0F in 12. Spare bits are masked out first, so \xFF with three unused
  // bits counts as \x1F. Joining 5 and 5 bits shifts the second operand up by five, \x1F plus \x20
  // is \x3F, and leaves 6 unused bits in the second byte. Rotating up moves the top bit around to
  // bit 1: the 12 bits read as the number FA5 become F4B.
  const struct {
    const char* what;
    std::function<const Value*()> call;
    ByteText result;
  } cases[] = {
      {"$ZBITSTR(5,1)", [] { return rt_func_zbitstr(pushed_int(5), pushed_int(1)); }, five},
      {"$ZBITSTR(0,1)", [] { return rt_func_zbitstr(pushed_int(0), pushed_int(1)); }, ByteText(1, '\0')},
      {"$ZBITSTR(16,0)", [] { return rt_func_zbitstr(pushed_int(16), pushed_int(0)); }, ByteText(3, '\0')},
      {"AND 5 and 12", [&] { return rt_func_zbitand(value(five), value(twelve)); }, "\x03\x05"},
      {"OR 5 and 12", [&] { return rt_func_zbitor(value(five), value(twelve)); }, ByteText("\x04\xBF\x0F", 3)},
      {"XOR 5 and 12", [&] { return rt_func_zbitxor(value(twelve), value(five)); }, "\x03\x1A"},
      {"OR, garbage spare bits in the shorter", [&] { return rt_func_zbitor(value("\x03\xFF"), value(twelve)); },
       ByteText("\x04\xBF\x0F", 3)},
      {"CAT 5+5", [&] { return rt_func_zbitcat(value(five), value("\x03\x01")); }, ByteText("\x06\x3F\x00", 3)},
      {"CAT 8+1", [] { return rt_func_zbitcat(value(ByteText("\x00\x81", 2)), value("\x07\x01")); }, "\x07\x81\x01"},
      {"NOT 5", [&] { return rt_func_zbitnot(value("\x03\x15")); }, "\x03\x0A"},
      {"SET 12 at 2", [&] { return rt_func_zbitset(value(twelve), pushed_int(2), pushed_int(1)); }, ByteText("\x04\xA7\x0F", 3)},
      {"EXTRACT the last bit", [] { return rt_func_zbitextract(rt_func_zbitstr(pushed_int(8), pushed_int(1)), pushed_int(8), pushed_int(1)); },
       "\x07\x01"},
      {"EXTRACT the whole", [&] { return rt_func_zbitextract(value(twelve), pushed_int(1), pushed_int(12)); }, twelve},
      {"ROT 12 up", [&] { return rt_func_zbitrot(value(twelve), pushed_int(1)); }, ByteText("\x04\x4B\x0F", 3)},
      {"ROT 12 up and down", [&] { return rt_func_zbitrot(rt_func_zbitrot(value(twelve), pushed_int(1)), pushed_int(-1)); },
       twelve},
  };
  for (const auto& c : cases) EXPECT_EQ(bytes_of(c.call()), c.result) << c.what;
  // $ZBITFIND returns the position after the bit it found, so a hit at bit 3 gives 4, and 0 means
  // no hit. An empty string and a start beyond the end give 0 as well. Reading position 6 of 5
  // bits gives 0.
  const struct {
    const char* what;
    std::function<const Value*()> call;
    const char* shown;
  } numbers[] = {
      {"$ZBITLEN of 5", [&] { return rt_func_zbitlen(value(five)); }, "i:5"},
      {"$ZBITCOUNT of 12", [&] { return rt_func_zbitcount(value(twelve)); }, "i:8"},
      {"$ZBITGET 5 at 5", [&] { return rt_func_zbitget(value(five), pushed_int(5)); }, "i:1"},
      {"$ZBITGET 5 at 6", [&] { return rt_func_zbitget(value(five), pushed_int(6)); }, "i:0"},
      {"$ZBITFIND bit 3", [] { return rt_func_zbitfind(value(ByteText("\x00\x04", 2)), pushed_int(1), nullptr); }, "i:4"},
      {"$ZBITFIND none", [&] { return rt_func_zbitfind(value(five), pushed_int(0), nullptr); }, "i:0"},
      {"$ZBITFIND from 262129", [&] { return rt_func_zbitfind(value(five), pushed_int(1), pushed_int(262129)); }, "i:0"},
      {"$ZBITFIND empty", [] { return rt_func_zbitfind(value(""), pushed_int(1), nullptr); }, "i:0"},
  };
  for (const auto& c : numbers) EXPECT_EQ(show(c.call()), c.shown) << c.what;
  // The longest string has 262128 bits, which is 32766 data bytes of 8, so 262129 is refused, both
  // when built directly and when reached by joining. A first byte without data is refused since it
  // would claim unused bits in a byte that is not there. Setting bit 6 of 5 bits is an error here,
  // whereas SET $BIT grows its string. The empty string has no length, although a search in it is
  // allowed.
  const struct {
    const char* what;
    std::function<void()> call;
  } refused[] = {
      {"$ZBITSTR(262129,0)", [] { rt_func_zbitstr(pushed_int(262129), pushed_int(0)); }},
      {"$ZBITSTR(-1,0)", [] { rt_func_zbitstr(pushed_int(-1), pushed_int(0)); }},
      {"$ZBITLEN($C(3))", [] { rt_func_zbitlen(value("\x03")); }},
      {"$ZBITNOT($C(3))", [] { rt_func_zbitnot(value("\x03")); }},
      {"$ZBITCAT($C(3),..)", [&] { rt_func_zbitcat(value("\x03"), value(five)); }},
      {"$ZBITEXTRACT($C(3),1,0)", [] { rt_func_zbitextract(value("\x03"), pushed_int(1), pushed_int(0)); }},
      {"$ZBITFIND($C(1),1)", [] { rt_func_zbitfind(value("\x01"), pushed_int(1), nullptr); }},
      {"$ZBITLEN(\"\")", [] { rt_func_zbitlen(value("")); }},
      {"$ZBITLEN(5)", [] { rt_func_zbitlen(pushed_int(5)); }},
      {"$ZBITGET at 0", [&] { rt_func_zbitget(value(five), pushed_int(0)); }},
      {"$ZBITSET beyond", [&] { rt_func_zbitset(value(five), pushed_int(6), pushed_int(1)); }},
      {"$ZBITFIND from 0", [&] { rt_func_zbitfind(value(five), pushed_int(1), pushed_int(0)); }},
      {"$ZBITEXTRACT past the end", [&] { rt_func_zbitextract(value(five), pushed_int(5), pushed_int(2)); }},
      {"$ZBITEXTRACT from 0", [&] { rt_func_zbitextract(value(five), pushed_int(0), pushed_int(1)); }},
      {"$ZBITROT by 2", [&] { rt_func_zbitrot(value(five), pushed_int(2)); }},
      {"$ZBITCAT too long", [] { rt_func_zbitcat(rt_func_zbitstr(pushed_int(262128), pushed_int(0)), value("\x07\x01")); }},
  };
  // The nine characters compared are the error's kind and the blank after it.
  for (const auto& c : refused) EXPECT_EQ(raised(c.call).substr(0, 9), "FUNCTION ") << c.what;
}

TEST_F(BitStringsTest, ZBoolean) {
  // The third argument is a truth table: 1 is and, 6 is xor, 7 is or, 2 keeps the left bits that
  // the right lacks, and 12 inverts the left. Of 23 the low four bits count, which is 7, so 12 and
  // 10 give 14. For strings a shorter right side is repeated, and an empty one returns the left
  // side unchanged. A number paired with a string is taken as its digits: 12 xor "1" gives the
  // bytes 0 and 3.
  const struct {
    std::function<const Value*()> call;
    // A std::string, since one expected result contains a zero byte that would end a C string
    // early.
    std::string shown;
  } cases[] = {
      {[] { return rt_func_zboolean_eval(pushed_int(12), pushed_int(10), pushed_int(1)); }, "i:8"},
      {[] { return rt_func_zboolean_eval(pushed_int(12), pushed_int(10), pushed_int(6)); }, "i:6"},
      {[] { return rt_func_zboolean_eval(pushed_int(0), pushed_int(0), pushed_int(15)); }, "i:-1"},
      {[] { return rt_func_zboolean_eval(pushed_int(12), pushed_int(10), pushed_int(-3)); }, "i:0"},
      {[] { return rt_func_zboolean_eval(pushed_int(12), pushed_int(10), pushed_int(23)); }, "i:14"},
      {[] { return rt_func_zboolean_eval(rt_var_push_double(4e18), pushed_int(-1), pushed_int(3)); }, "I:4000000000000000000"},
      {[] { return rt_func_zboolean_eval(rt_var_push_int64(INT64_MIN), pushed_int(0), pushed_int(12)); },
       "I:9223372036854775807"},
      {[] { return rt_func_zboolean_eval(value("AB"), value(" "), pushed_int(7)); }, "s:ab"},
      {[] { return rt_func_zboolean_eval(value("abcd"), value("  "), pushed_int(2)); }, "s:ABCD"},
      {[] { return rt_func_zboolean_eval(value("AB"), value(""), pushed_int(0)); }, "s:AB"},
      {[] { return rt_func_zboolean_eval(pushed_int(12), value("1"), pushed_int(6)); }, std::string("s:\x00\x03", 4)},
  };
  for (const auto& c : cases) EXPECT_EQ(show(c.call()), c.shown);
  // Decimals are accepted only if they are whole and fit an int64, as 4e18 above does. 1.5 has a
  // fraction, and 9223372036854775808 is the first value beyond the range.
  for (const double d : {1.5, 1e20, -1e20, 9223372036854775808.0}) {
    SCOPED_TRACE(d);
    EXPECT_EQ(raised([&] { rt_func_zboolean_eval(rt_var_push_double(d), pushed_int(1), pushed_int(1)); }),
              "FUNCTION ,ZFUNCTION, rt_func_zboolean*101");
  }
}

TEST_F(BitStringsTest, Checksums) {
  const char* check = "123456789";
  // Upper and lower case in the mode make no difference. SUM of the digits is 9*53=477. A seed
  // with no bytes after it comes back unchanged, 300 for XOR, but once a byte is processed only
  // the low 8 bits remain: 300 xor 1 is 301, and 301-256 is 45. SUM keeps 32 bits, so 0x1FFFFFFFF
  // plus 1 gives 0.
  const struct {
    const char* mode;
    // Seeds are pushed once, while the table is being built, and have to stay on the value stack
    // until the loop ends. The loop therefore sets no stack mark of its own.
    const Value* seed;
    const char* text;
    const char* shown;
  } cases[] = {
      {"16", nullptr, check, "i:47933"},
      {"32", nullptr, check, "I:3421780262"},
      {"ccitt", nullptr, check, "i:8585"},
      {"Sum", nullptr, check, "i:477"},
      {"XOR", nullptr, check, "i:49"},
      {"MD5", nullptr, "", "s:D41D8CD98F00B204E9800998ECF8427E"},
      {"md5", nullptr, "abc", "s:900150983CD24FB0D6963F7D28E17F72"},
      {"32", nullptr, "", "i:0"},
      {"SUM", pushed_int(5), "", "i:5"},
      {"XOR", pushed_int(300), "", "i:300"},
      {"XOR", pushed_int(300), "\x01", "i:45"},
      {"SUM", rt_var_push_int64(0x1FFFFFFFF), "\x01", "i:0"},
      // A seed is the register before the bytes: all ones is the start value.
      {"32", pushed_int(-1), check, "I:3421780262"},
      {"32", rt_var_push_int64(0xFFFFFFFF), check, "I:3421780262"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.mode) + " " + c.text);
    EXPECT_EQ(show(rt_zcrc(value(c.text), value(c.mode), c.seed)), c.shown);
  }
  // A mode must match in full: beginnings such as MD or XO, longer names and the empty string are
  // refused.
  for (const char* mode : {"CRC32", "3", "XO", "MD", ""})
    EXPECT_EQ(raised([&] { rt_zcrc(value("a"), value(mode), nullptr); }), "FUNCTION ,ZFUNCTION, rt_crc*101") << mode;
  // MD5 takes no seed, not even 0, and reports this at a place of its own.
  EXPECT_EQ(raised([] { rt_zcrc(value("a"), value("MD5"), pushed_int(0)); }), "FUNCTION ,ZFUNCTION, rt_crc*102");
}

}  // namespace
}  // namespace kovra
