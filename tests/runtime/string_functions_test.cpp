// The string functions against the value API: arguments as tagged texts (value_helpers),
// absent ones null, results shown with their kind.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "engine/functions/kvr_f_search.h"
#include "engine/functions/rt_func_extract.h"
#include "engine/functions/rt_func_fnumber.h"
#include "engine/functions/rt_func_justify.h"
#include "engine/functions/rt_func_piece.h"
#include "engine/functions/rt_func_random.h"
#include "engine/functions/rt_func_replace.h"
#include "engine/functions/rt_func_string.h"
#include "tests/support/value_helpers.h"

namespace kovra {
namespace {

using test::raised;
using test::show;

// Empties the value stack on both sides of each test, so the arguments and results that one test
// leaves there are gone when the next one starts.
struct StringFunctionsTest : testing::Test {
  void SetUp() override { rt_var_stack_reset(); }
  void TearDown() override { rt_var_stack_reset(); }
};

// A tagged text as a value; null stands for an absent argument.
const Value* arg(const char* written) { return written ? test::make(written) : nullptr; }

// Typed as a text pointer so that it fits the table columns below; arg() turns it into a null
// argument. This differs from "", which arg() passes on as a value, the empty text.
constexpr const char* kNone = nullptr;

// A number is taken by its text, so -1.5 has length 4 and 120 reversed is 021. A text used as a
// number counts by its leading digits: position "2x" is 2 and picks the byte '2' (50) out of 12.
// Delimiters are counted from the left without overlap: "aaaa" holds two of "aa" and so three
// pieces, "aaa" holds one and so two.
TEST_F(StringFunctionsTest, AsciiCharLengthReverseTranslate) {
  // In $TRANSLATE a byte with no partner in the third argument is dropped: for "abcab" with "ab"
  // and "x", a becomes x, b goes and c stays, which gives "xcx". Replaced bytes are not translated
  // a second time, so exchanging a and b in "ab" gives "ba".
  const struct {
    const char* what;
    // Wrapped in a function because the calls differ in their number of arguments; the argument
    // values are made when the case runs, not while the table is built.
    std::function<const Value*()> call;
    const char* shown;
  } cases[] = {
      {"$A(\"\")", [] { return rt_func_ascii(arg(""), nullptr); }, "i:-1"},
      {"$A(\"AB\")", [] { return rt_func_ascii(arg("AB"), nullptr); }, "i:65"},
      {"$A(\"AB\",2)", [] { return rt_func_ascii(arg("AB"), arg("i:2")); }, "i:66"},
      {"$A(\"AB\",0)", [] { return rt_func_ascii(arg("AB"), arg("i:0")); }, "i:-1"},
      {"$A(\"AB\",3)", [] { return rt_func_ascii(arg("AB"), arg("i:3")); }, "i:-1"},
      {"$A(\"\xE9\")", [] { return rt_func_ascii(arg("\xE9"), nullptr); }, "i:233"},
      {"$A(12,\"2x\")", [] { return rt_func_ascii(arg("i:12"), arg("2x")); }, "i:50"},
      {"$L(\"\")", [] { return rt_func_length(arg("")); }, "i:0"},
      {"$L(-1.5)", [] { return rt_func_length(arg("d:-1.5")); }, "i:4"},
      {"$L(\"\",\",\")", [] { return rt_func_length_pieces(arg(""), arg(",")); }, "i:1"},
      {"$L(\"a,b\",\"\")", [] { return rt_func_length_pieces(arg("a,b"), arg("")); }, "i:0"},
      {"$L(\"a,b,,\",\",\")", [] { return rt_func_length_pieces(arg("a,b,,"), arg(",")); }, "i:4"},
      {"$L(\"aaaa\",\"aa\")", [] { return rt_func_length_pieces(arg("aaaa"), arg("aa")); }, "i:3"},
      {"$L(\"aaa\",\"aa\")", [] { return rt_func_length_pieces(arg("aaa"), arg("aa")); }, "i:2"},
      {"$L(\"a\",\"abc\")", [] { return rt_func_length_pieces(arg("a"), arg("abc")); }, "i:1"},
      {"$RE(\"\")", [] { return rt_func_reverse(arg("")); }, "s:"},
      {"$RE(\"abc\")", [] { return rt_func_reverse(arg("abc")); }, "s:cba"},
      {"$RE(120)", [] { return rt_func_reverse(arg("i:120")); }, "s:021"},
      {"$TR(\"abcab\",\"ab\",\"x\")", [] { return rt_func_translate(arg("abcab"), arg("ab"), arg("x")); }, "s:xcx"},
      {"$TR(\"abc\",\"ab\")", [] { return rt_func_translate(arg("abc"), arg("ab"), nullptr); }, "s:c"},
      {"$TR(\"aba\",\"aa\",\"xy\")", [] { return rt_func_translate(arg("aba"), arg("aa"), arg("xy")); }, "s:xbx"},
      {"$TR(\"abc\",\"\",\"x\")", [] { return rt_func_translate(arg("abc"), arg(""), arg("x")); }, "s:abc"},
      {"$TR(\"ab\",\"ab\",\"ba\")", [] { return rt_func_translate(arg("ab"), arg("ab"), arg("ba")); }, "s:ba"},
  };
  for (const auto& c : cases) EXPECT_EQ(show(c.call()), c.shown) << c.what;

  // Codes outside 0..255 add no byte, so -1 and 256 vanish and six codes give four bytes. 0.9 is
  // cut to 0 and gives a NUL, which is why the expected string carries an explicit length of 4.
  const Value* codes[] = {arg("i:65"), arg("i:-1"), arg("i:256"), arg("66"), arg("d:0.9"), arg("i:255")};
  EXPECT_EQ(rt_var_string_view(rt_func_char(6, codes)), std::string("AB\0\xFF", 4));
  // With every code out of range the result is the empty string, not an error.
  const Value* out_of_range[] = {arg("i:-1"), arg("i:300")};
  EXPECT_EQ(show(rt_func_char(2, out_of_range)), "s:");
}

// $TRANSLATE of up to eight bytes that all have a replacement goes through a path of its
// own for each count of bytes: every count, with a byte of `from` given twice (its first
// place decides), over texts that end inside, at and past a 16-byte block, against the
// rule applied a byte at a time.
TEST_F(StringFunctionsTest, TranslateOfFewBytesEachCount) {
  // The longest list of bytes to replace; each count below takes a prefix of it, so the repeated
  // "a" takes part from a count of four on.
  const std::string all_from = "abcaedfg";  // "a" again in fourth place: its first one decides
  // Ten letters against at most eight in `from`, so every byte found has a replacement and none is
  // deleted. The D is paired with the second "a" and must not turn up in a result.
  const std::string to = "ABCDEFGHIJ";
  const std::string bytes = "gfedcba-xyz.";
  // Count 0 is the empty `from`, which has to leave the text as it is; the upper bound is
  // included, so all eight bytes are tried too.
  for (std::size_t count = 0; count <= all_from.size(); ++count) {
    const std::string from = all_from.substr(0, count);
    for (std::size_t length = 0; length <= 40; ++length) {
      std::string text;
      // 7 and 12 have no common factor, so any twelve bytes in a row hold each of the twelve once.
      // Adding the count shifts the pattern, and the bytes to replace fall on other places of a
      // block. None of the twelve is a colon, so no text can look like a tagged one.
      for (std::size_t i = 0; i < length; ++i) text += bytes[(i * 7 + count) % bytes.size()];
      std::string expected;
      for (const char c : text) {
        // find() gives the first place of the byte, which is the rule for repeated bytes: the
        // second "a" at index 3 is not reached, and "a" maps to to[0].
        const std::size_t at = from.find(c);
        expected += at == std::string::npos ? c : to[at];
      }
      const Value* result = rt_func_translate(arg(text.c_str()), arg(from.c_str()), arg(to.c_str()));
      EXPECT_EQ(rt_var_string_view(result), expected) << "$TR(\"" << text << "\",\"" << from << "\")";
    }
  }
}

// Positions count from 1. For both functions an absent first position means 1 and an absent last
// one means the same as the first, so a single number asks for one character or one piece.
TEST_F(StringFunctionsTest, ExtractAndPiece) {
  // A range is cut to the text: -5..2 of "abc" gives "ab", and 2..99 gives "bc". Position 0 alone
  // is the range 0..0, which holds no character, while 0..3 holds all three. A reversed range or
  // one past the end is empty.
  const struct {
    const char* s;
    const char* m;
    const char* n;
    const char* shown;
  } extracts[] = {
      {"abc", kNone, kNone, "s:a"}, {"", kNone, kNone, "s:"},      {"abc", "i:0", kNone, "s:"},
      {"abc", "i:3", kNone, "s:c"}, {"abc", "i:4", kNone, "s:"},   {"abc", "i:0", "i:3", "s:abc"},
      {"abc", "i:-5", "i:2", "s:ab"}, {"abc", "i:4", "i:7", "s:"}, {"abc", "i:2", "i:1", "s:"},
      {"abc", "i:2", "i:99", "s:bc"}, {"i:12345", "i:2", "i:3", "s:23"},
  };
  for (const auto& c : extracts)
    EXPECT_EQ(show(rt_func_extract_get(arg(c.s), arg(c.m), arg(c.n))), c.shown)
        << c.s << " " << (c.m ? c.m : "-") << " " << (c.n ? c.n : "-");

  // The delimiters between the chosen pieces stay in the result, so pieces 0..2 of "a^b^c" are
  // "a^b". An empty delimiter gives an empty result. Texts with colons carry their tag written
  // out: "s:::" is the delimiter "::".
  const struct {
    const char* s;
    const char* d;
    const char* m;
    const char* n;
    const char* shown;
  } pieces[] = {
      {"a^b^c", "^", kNone, kNone, "s:a"},  {"a^b^c", "^", "i:2", kNone, "s:b"},
      {"a^b^c", "^", "i:0", kNone, "s:"},   {"a^b^c", "^", "i:0", "i:2", "s:a^b"},
      {"a^b^c", "^", "i:1", "i:2", "s:a^b"}, {"a^b", "^", "i:3", kNone, "s:"},
      {"a^b^c", "^", "i:2", "i:9", "s:b^c"}, {"a^b^c", "^", "i:3", "i:2", "s:"},
      {"", "^", kNone, kNone, "s:"},        {"a^b", "", "i:1", kNone, "s:"},
      {"s:a::b::c", "s:::", "i:2", "i:3", "s:b::c"}, {"s:a::b", "s:::", "i:3", kNone, "s:"},
      {"^^x", "^", "i:3", kNone, "s:x"},    {"aaXbb", "X", "i:2", kNone, "s:bb"},
      {"d:1.5", ".", "i:2", kNone, "s:5"},  {"a^b^", "^", "i:3", kNone, "s:"},
  };
  for (const auto& c : pieces)
    EXPECT_EQ(show(rt_func_piece_get(arg(c.s), arg(c.d), arg(c.m), arg(c.n))), c.shown)
        << c.s << " " << c.d << " " << (c.m ? c.m : "-") << " " << (c.n ? c.n : "-");
}

// The range rule and the two set routines it feeds; "unchanged" when the range is
// empty.
TEST_F(StringFunctionsTest, SetExtractAndSetPiece) {
  // Does a set in the two steps that the functions divide it into: the range rule turns the
  // written positions into a start and a count, then the set routine builds the new text from the
  // old one.
  const auto set_extract = [](const char* old, const char* m, const char* n, const char* v) -> std::string {
    int64_t start, count;
    // A false return means that there is nothing to set, so the set routine is not called.
    // Positions 0 and 5..3 both end here.
    if (!rt_func_extract_range(arg(m), arg(n), &start, &count)) return "unchanged";
    return std::string(rt_var_string_view(rt_func_extract_set(arg(old), start, count, arg(v))));
  };
  // Setting past the end fills the gap with blanks: position 5 of "ab" needs two of them and gives
  // "ab  v". The new text need not be as long as the part it replaces: positions 2..4 of "abcdef"
  // set to "" leave "aef", and 0..1 of "abc" set to "XY" gives "XYbc".
  const struct {
    const char* old;
    const char* m;
    const char* n;
    const char* v;
    const char* result;
  } extracts[] = {
      {"abc", kNone, kNone, "X", "Xbc"},   {"ab", "i:5", kNone, "v", "ab  v"}, {"ab", "i:0", kNone, "v", "unchanged"},
      {"abc", "i:5", "i:3", "v", "unchanged"}, {"abc", "i:0", "i:1", "XY", "XYbc"}, {"abcdef", "i:2", "i:4", "", "aef"},
      {"abc", "i:2", "i:99", "Z", "aZ"},   {"", "i:1", kNone, "v", "v"},           {"abc", "i:3", kNone, "xyz", "abxyz"},
      {"abc", "i:4", kNone, "v", "abcv"},
  };
  for (const auto& c : extracts)
    EXPECT_EQ(set_extract(c.old, c.m, c.n, c.v), c.result) << c.old << " " << (c.m ? c.m : "-") << " " << (c.n ? c.n : "-");

  // The same range rule serves pieces; here start and count are in pieces instead of characters.
  const auto set_piece = [](const char* old, const char* d, const char* m, const char* n, const char* v) -> std::string {
    int64_t start, count;
    if (!rt_func_extract_range(arg(m), arg(n), &start, &count)) return "unchanged";
    return std::string(rt_var_string_view(rt_func_piece_set(arg(old), arg(d), start, count, arg(v))));
  };
  // Missing pieces are made by adding just the delimiters that are lacking: piece 3 of "a" needs
  // two, of "a^" one. A range whose first piece exists adds none, so 2..9 of "a^b" gives "a^v".
  // With an empty delimiter the whole text is piece 1: setting that replaces the text, and setting
  // piece 2 appends to it.
  const struct {
    const char* old;
    const char* d;
    const char* m;
    const char* n;
    const char* v;
    const char* result;
  } pieces[] = {
      {"a", "^", "i:3", kNone, "v", "a^^v"},          {"", "^", "i:3", kNone, "v", "^^v"},
      {"a^b", "^", "i:0", kNone, "v", "unchanged"},    {"ab", "", "i:1", kNone, "v", "v"},
      {"ab", "", "i:2", kNone, "v", "abv"},            {"a^b^c", "^", "i:2", kNone, "v", "a^v^c"},
      {"a^b^c", "^", kNone, kNone, "v", "v^b^c"},      {"a^b^c", "^", "i:2", "i:3", "v", "a^v"},
      {"a^b^c", "^", "i:0", "i:2", "v", "v^c"},        {"a^b^c", "^", "i:3", "i:2", "v", "unchanged"},
      {"a^b^", "^", "i:1", "i:2", "v", "v^"},          {"a^", "^", "i:3", kNone, "v", "a^^v"},
      {"s:a::b", "s:::", "i:2", kNone, "v", "a::v"},   {"s:a::b", "s:::", "i:4", kNone, "v", "a::b::::v"},
      {"a^b", "^", "i:2", "i:9", "v", "a^v"},
  };
  for (const auto& c : pieces)
    EXPECT_EQ(set_piece(c.old, c.d, c.m, c.n, c.v), c.result)
        << c.old << " " << c.d << " " << (c.m ? c.m : "-") << " " << (c.n ? c.n : "-");

  // Past 32767 bytes: MAXSTRING, whichever step passes the limit.
  const std::string half(20000, 'x');
  // The start counts from 0, so this replaces the first of 20000 bytes by 20000 others: 39999
  // bytes, over the limit by the length of the new text.
  EXPECT_EQ(raised([&] { rt_func_extract_set(arg(half.c_str()), 0, 1, arg(half.c_str())); }),
            "MAXSTRING ,M75, rt_func_extract*120");
  // Here the blanks before the new text pass the limit. The start lies one below the largest
  // 32-bit integer, so a length summed in 32 bits could wrap round and look small.
  EXPECT_EQ(raised([&] { rt_func_extract_set(arg("ab"), 2147483646, 1, arg("v")); }), "MAXSTRING ,M75, rt_func_extract*120");
  // Piece index 40000 of a text with one piece needs 40000 delimiters, too many before the value
  // is even added.
  EXPECT_EQ(raised([&] { rt_func_piece_set(arg("a"), arg("^"), 40000, 1, arg("v")); }), "MAXSTRING ,M75, rt_func_piece*230");
  // Neither text is too long by itself; joined by one delimiter they make 40001 bytes.
  EXPECT_EQ(raised([&] { rt_func_piece_set(arg(half.c_str()), arg("^"), 1, 1, arg(half.c_str())); }),
            "MAXSTRING ,M75, rt_func_piece*230");
  // The largest result that is allowed: 32766 bytes plus the one delimiter that a new, empty
  // second piece needs are exactly 32767.
  const std::string fits(32766, 'x');
  EXPECT_EQ(rt_var_string_length(rt_func_piece_set(arg(fits.c_str()), arg("^"), 1, 1, arg(""))), 32767u);
}

// Code letters work in either case, and a repeated code counts once: "t" acts as "T", and ",," as
// ",".
TEST_F(StringFunctionsTest, Fnumber) {
  // "P" puts a negative number in parentheses and any other between blanks, so that both have the
  // same width; "T" moves the sign behind the number and leaves a blank where there is none. "+"
  // gives zero no sign, and "-" drops the minus. "." swaps the two marks: 1234.5 with two decimals
  // becomes 1.234,50.
  const struct {
    const char* value;
    const char* codes;
    // Absent decimals leave the number in its own form, .25 without a leading zero, while a given
    // count writes 0.25. A count of 20 yields twelve decimals, and a negative one yields none. A
    // value that rounds to zero loses its minus: -0.001 becomes 0.00.
    const char* decimals;
    const char* shown;
  } cases[] = {
      {"d:1234.5", ".", "i:2", "1.234,50"}, {"i:-5", "P", kNone, "(5)"},     {"i:5", "P", kNone, " 5 "},
      {"i:-5", "T", kNone, "5-"},           {"i:5", "+T", kNone, "+5 "},     {"i:-5", "+T", kNone, "-5-"},
      {"d:0.25", "", kNone, ".25"},         {"d:0.25", "", "i:2", "0.25"},   {"i:1234567", ",", kNone, "1,234,567"},
      {"d:2.5", "", "i:20", "2.500000000000"}, {"d:2.5", "", kNone, "2.5"},  {"d:2.0", "", kNone, "2"},
      {"i:0", "+", kNone, "0"},             {"i:-5", "-", kNone, "5"},       {"i:5", "+", kNone, "+5"},
      {"i:-5", "", kNone, "-5"},            {"d:-0.001", "", "i:2", "0.00"}, {"i:7", "", "i:-3", "7"},
      {"i:7", "", "i:2", "7.00"},           {"d:-1234567.891", ",", "i:2", "-1,234,567.89"},
      {"I:-12345678901", ",T", kNone, "12,345,678,901-"}, {"i:-123", "t", kNone, "123-"},
      {"-0.5abc", "", kNone, "-.5"},        {"d:0", "T", kNone, "0 "},       {"i:123", ",,", kNone, "123"},
      {"i:1234", ".", kNone, "1.234"},      {"d:-0.25", "P", kNone, "(.25)"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(show(rt_func_fnumber_format(arg(c.value), arg(c.codes), arg(c.decimals))), std::string("s:") + c.shown)
        << c.value << " \"" << c.codes << "\"";
  // "P" excludes the other sign codes whatever their order or case, and an unknown letter is
  // refused even after valid ones.
  for (const char* codes : {"P+", "-P", "TP", "X", "p-", "+,x"})
    EXPECT_EQ(raised([&] { rt_func_fnumber_format(arg("i:5"), arg(codes), nullptr); }), "FNSYNTAX ,M2, rt_func_fnumber*140")
        << codes;
  // Both grouping marks at once raise a different error from the one above, also with another code
  // between them.
  for (const char* codes : {",.", ".+,"})
    EXPECT_EQ(raised([&] { rt_func_fnumber_format(arg("i:5"), arg(codes), nullptr); }), "FUNCTION ,M2, rt_func_fnumber*150")
        << codes;
}

// A width below the length of the text neither cuts nor pads it, and a negative width acts the
// same way.
TEST_F(StringFunctionsTest, Justify) {
  // Given decimals turn the value into a number first, so "12x" with one decimal becomes 12.0; a
  // negative count leaves the 7 as it is. Unlike the number format above, a value rounded to zero
  // keeps its minus here: -0.00. And 0.5 without decimals gives 0, not 1.
  const struct {
    const char* value;
    const char* width;
    const char* decimals;
    const char* shown;
  } cases[] = {
      {"d:3.14159", "i:8", "i:2", "    3.14"}, {"abc", "i:2", kNone, "abc"},   {"abc", "i:5", kNone, "  abc"},
      {"d:-0.001", "i:1", "i:2", "-0.00"},     {"d:0.5", "i:4", "i:0", "   0"}, {"i:7", "i:3", "i:-1", "  7"},
      {"abc", "i:-4", kNone, "abc"},           {"12x", "i:6", "i:1", "  12.0"}, {"d:2.5", "i:0", kNone, "2.5"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(show(rt_func_justify_format(arg(c.value), arg(c.width), arg(c.decimals))), std::string("s:") + c.shown)
        << c.value << " " << c.width;
  // One digit, the point and 5000 decimals make 5002 bytes; the width of 5 has no effect on them.
  EXPECT_EQ(rt_var_string_length(rt_func_justify_format(arg("i:1"), arg("i:5"), arg("i:5000"))), 5002u);
  // Padding may fill the whole permitted length: an empty text becomes 32767 blanks.
  EXPECT_EQ(rt_var_string_length(rt_func_justify_format(arg(""), arg("i:32767"), nullptr)), 32767u);
  EXPECT_EQ(raised([] { rt_func_justify_format(arg("i:1"), arg("i:1"), arg("i:40000")); }),
            "MAXSTRING ,M75, rt_func_justify*170");
  // The tightest case for decimals: a digit, the point and 32766 decimals are 32768 bytes, one too
  // many.
  EXPECT_EQ(raised([] { rt_func_justify_format(arg("i:1"), arg("i:1"), arg("i:32766")); }),
            "MAXSTRING ,M75, rt_func_justify*170");
  // Here the width is one over the limit and not the number itself, which the error shows by the
  // other place it names.
  EXPECT_EQ(raised([] { rt_func_justify_format(arg("i:1"), arg("i:32768"), nullptr); }), "MAXSTRING ,M75, rt_func_justify*180");
}

// The padding and the text land where they belong for paddings and texts around the
// sizes that bytes move in (the blanks in line up to 32, a fill beyond).
TEST_F(StringFunctionsTest, JustifyPadsEveryLength) {
  // The values lie on and beside the sizes 4, 8, 16 and 32, where a copy in fixed steps would
  // change its way of working; length 0 leaves padding alone.
  for (const std::size_t length : {0, 1, 3, 4, 8, 16, 17, 32, 33, 40})
    for (const std::size_t pad : {1, 2, 3, 4, 5, 8, 15, 16, 17, 31, 32, 33, 34, 70}) {
      std::string text;
      // Letters that follow the alphabet make a shifted or doubled byte visible, which a text of
      // one repeated letter would hide.
      for (std::size_t i = 0; i < length; ++i) text.push_back(char('a' + i % 26));
      // The width is the sum of both, so the result has exactly `pad` blanks before the text and
      // no case goes without padding.
      const auto width = static_cast<int32_t>(length + pad);
      const Value* justified = rt_func_justify_format(test::pushed_string(text), test::pushed_int(width), nullptr);
      EXPECT_EQ(rt_var_string_view(justified), std::string(pad, ' ') + text) << length << " " << pad;
    }
  // The same with a number, whose text must be made first: -1234567 has eight characters, which
  // leaves 32 blanks of a width of 40.
  EXPECT_EQ(show(rt_func_justify_format(arg("i:-1234567"), arg("i:40"), nullptr)), "s:" + std::string(32, ' ') + "-1234567");
}

// Replaced text is not searched again: "aaaa" with "aa" to "a" gives "aa" and not "a". An empty
// search text changes nothing.
TEST_F(StringFunctionsTest, Replace) {
  // The text before the start position stays in the result: from 2 on, "abab" has its match at 3
  // and gives "abX". A start past the end gives an empty result, and one below 1 counts as 1. A
  // count of -1 means all matches; 0 and -2 mean none.
  const struct {
    const char* s;
    const char* old;
    const char* with;
    const char* start;
    const char* count;
    // Read as a number and then as true or false: "yes" has no leading digits, counts as 0 and
    // keeps the case distinct, while "1yes" counts as 1 and ignores case.
    const char* fold;
    const char* shown;
  } cases[] = {
      {"aaab", "aab", "X", kNone, kNone, kNone, "aX"},
      {"abc", "c", "X", "i:3", kNone, kNone, "abX"},
      {"abc", "b", "X", "i:5", kNone, kNone, ""},
      {"abc", "b", "X", "i:4", kNone, kNone, ""},
      {"aBc", "b", "X", "i:1", "i:-1", "i:1", "aXc"},
      {"aBc", "b", "X", kNone, kNone, "i:0", "aBc"},
      {"abab", "ab", "X", kNone, "i:0", kNone, "abab"},
      {"abab", "ab", "X", kNone, "i:-2", kNone, "abab"},
      {"abab", "ab", "X", kNone, "i:1", kNone, "Xab"},
      {"abab", "ab", "X", "i:2", kNone, kNone, "abX"},
      {"abab", "ab", "X", "i:-7", kNone, kNone, "XX"},
      {"", "a", "X", kNone, kNone, kNone, ""},
      {"abc", "", "X", kNone, kNone, kNone, "abc"},
      {"aaaa", "aa", "a", kNone, kNone, kNone, "aa"},
      {"abc", "abcd", "X", kNone, kNone, kNone, "abc"},
      {"xAbAB", "ab", "-", kNone, kNone, "yes", "xAbAB"},
      {"xAbAB", "ab", "-", kNone, kNone, "1yes", "x--"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(show(rt_func_replace_all(arg(c.s), arg(c.old), arg(c.with), arg(c.start), arg(c.count), arg(c.fold))),
              std::string("s:") + c.shown)
        << c.s << " " << c.old << " " << (c.start ? c.start : "-") << " " << (c.count ? c.count : "-");
  // Each of the 20000 bytes becomes two, so the result would be 40000 bytes long, although the
  // text and both other arguments fit.
  const std::string many(20000, 'a');
  EXPECT_EQ(raised([&] { rt_func_replace_all(arg(many.c_str()), arg("a"), arg("bb"), nullptr, nullptr, nullptr); }),
            "MAXSTRING ,M75, rt_func_replace*95");
}

// Candidates by their first byte, never a byte read past either end: the text and the
// pattern sit in buffers of exactly their size.
TEST_F(StringFunctionsTest, SearchAndFind) {
  // Passes both lengths along, so a NUL counts as an ordinary byte; the result is an offset from
  // 0, or -1 for no match.
  const auto search = [](const std::string& text, const std::string& pattern) {
    const auto t = std::make_unique<char[]>(text.size() + 1);
    const auto p = std::make_unique<char[]>(pattern.size() + 1);
    std::memcpy(t.get(), text.data(), text.size());
    std::memcpy(p.get(), pattern.data(), pattern.size());
    return kvr_f_search(t.get(), text.size(), p.get(), pattern.size());
  };
  // "aaab" with "aab" checks that a candidate which fails midway is left by a single byte: the
  // match at 1 overlaps the failed try at 0. An empty pattern is not found at all, while
  // std::string_view would find it at 0.
  const struct {
    std::string text, pattern;
    std::ptrdiff_t offset;
  } searches[] = {
      {"", "a", -1},           {"abc", "", -1},       {"ab", "abc", -1},     {"abc", "c", 2},
      {"abcabd", "abd", 3},    {"aaab", "aab", 1},    {"xyz", "xyz", 0},     {"xyzxy", "xyx", -1},
      {std::string("a\0b", 3), std::string("\0b", 2), 1}, {"abcab", "b", 1},
  };
  for (const auto& c : searches) EXPECT_EQ(search(c.text, c.pattern), c.offset) << c.text << " / " << c.pattern;

  // Texts of every length up to three blocks of 16, the pattern's copy planted at every
  // place: near misses (first and last bytes right, a middle one wrong) before it, and
  // the place of the first whole match as a plain search finds it.
  for (std::size_t length = 1; length <= 48; ++length) {
    // One to four bytes, and one of 19 that is longer than a 16-byte block, so that its comparison
    // has to cross from one block into the next.
    for (const std::string& pattern : {std::string("q"), std::string("qz"), std::string("qxz"), std::string("qxyz"),
                                        "q" + std::string(17, 'x') + "z"}) {
      // The bound goes one place further than the pattern fits, so the last round has no planted
      // copy and tests a text that holds just what was put before it.
      for (std::size_t at = 0; at + pattern.size() <= length + 1; ++at) {
        std::string text(length, '.');
        // Copies stand one dot apart and end at or before `at`, so the planted pattern does not
        // overwrite them. With "qxz" and `at` 8 they lie at 0 and 4, which gives "q#z.q#z." before
        // the real one.
        for (std::size_t i = 0; i + pattern.size() <= at; i += pattern.size() + 1) {
          std::string miss = pattern;
          // A pattern of one or two bytes has no middle byte to spoil, so its earlier copies are
          // real matches.
          if (miss.size() > 2) miss[miss.size() / 2] = '#';
          text.replace(i, miss.size(), miss);
        }
        if (at + pattern.size() <= length) text.replace(at, pattern.size(), pattern);
        // The expected place comes from a plain search and not from `at`, because a short pattern
        // may already match before the planted copy.
        const std::size_t found = std::string_view(text).find(pattern);
        EXPECT_EQ(search(text, pattern), found == std::string_view::npos ? -1 : std::ptrdiff_t(found))
            << text << " / " << pattern;
      }
    }
  }

  // The result is the position after the match, counted from 1: "c" in "abc" is at 3 and gives 4,
  // and 0 means not found. A start below 1 counts as 1. An empty search text gives the start
  // itself, even 99 in a text of three, but 0 when the text is empty too.
  const struct {
    const char* s;
    const char* t;
    const char* start;
    const char* shown;
  } finds[] = {
      {"abc", "c", "i:3", "i:4"}, {"abc", "c", "i:4", "i:0"}, {"abc", "", "i:99", "i:99"}, {"", "a", kNone, "i:0"},
      {"abc", "", kNone, "i:1"},  {"", "", kNone, "i:0"},     {"abcabc", "bc", "i:3", "i:7"}, {"abc", "a", "i:-4", "i:2"},
      {"i:1234", "i:23", kNone, "i:4"}, {"abc", "x", kNone, "i:0"}, {"abc", "abc", "2z", "i:0"},
      {"abcabc", "bc", kNone, "i:4"}, {"abc", "abc", kNone, "i:4"}, {"ab", "abc", kNone, "i:0"},
      {"i:1234", "s:23", kNone, "i:4"}, {"abc", "i:1", kNone, "i:0"},
  };
  for (const auto& c : finds)
    EXPECT_EQ(show(kvr_f_find(arg(c.s), arg(c.t), arg(c.start))), c.shown) << c.s << " " << c.t;
}

// Every result within 0..n-1, the one result of 1, and no lean to small results where a
// plain modulo of a 31-bit draw would pick them twice as often as the others.
TEST_F(StringFunctionsTest, RandomIsUniformOverItsRange) {
  for (int i = 0; i < 50; ++i) EXPECT_EQ(show(rt_func_random_int(arg("i:1"))), "i:0");
  // Three quarters of 2^31. Under a plain modulo the top quarter of the draws would fall onto
  // 0..2^29-1 a second time, so half of all results would land in that third.
  const int32_t n = 3 << 29;
  int small = 0;
  constexpr int kDraws = 3000;
  for (int i = 0; i < kDraws; ++i) {
    const StringStackMark mark;
    const int32_t r = rt_var_int32(rt_func_random_int(rt_var_push_int(n)));
    // Stops the test at the first result out of range, since the count below means nothing after
    // that.
    ASSERT_GE(r, 0);
    ASSERT_LT(r, n);
    if (r < (1 << 29)) ++small;
  }
  // A third of the range: about 1000 of 3000 (a standard deviation of 26); a modulo
  // bias would give about 1500.
  EXPECT_GT(small, 800);
  // Both bounds lie 200 from the expected 1000, more than seven standard deviations, so chance
  // hardly fails the test, while the 1500 of a biased draw stays well outside.
  EXPECT_LT(small, 1200);
  // The empty text and "abc" count as 0, so all four ask for a range that holds no number.
  for (const char* below : {"i:0", "i:-3", "", "abc"})
    EXPECT_EQ(raised([&] { rt_func_random_int(arg(below)); }), "FUNCTION ,M3, rt_func_random*60") << below;
}

}  // namespace
}  // namespace kovra
