// Base64 decoding of uploaded parts and the M-text helpers: quoting, viewers, masks.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "webgateway/wa_geutils.h"
#include "webgateway/wa_mime.h"
#include "webgateway/wa_quoting.h"

namespace kovra {
namespace {

// Runs tables of inputs and expected outputs through the Base64 decoder and the helpers that
// quote, display, cut and match M text. The decoder reports its padding through a reference
// argument and raises EMimeError on bad code. Masks take two steps: PrepareMask turns wildcards
// into control bytes, and MatchMask compares a text with that prepared form.
TEST(MIMEDeCode, DecodesGroupsAndReportsPadding) {
  struct Case {
    std::string text;
    std::string bytes;
    int pad;
  };
  // Padding is not cut off: YWI= gives three bytes, the last one zero, with pad 1, so a caller has
  // to drop pad bytes itself. Spaces, tabs and line ends between code characters are skipped.
  const std::vector<Case> cases = {
      {"YWJj", "abc", 0},
      {"YWI=", std::string("ab\0", 3), 1},
      {"YQ==", std::string("a\0\0", 3), 2},
      {"YWJj\r\nZGVm", "abcdef", 0},
      {"YW Jj\tZG\nVm", "abcdef", 0},
      {"", "", 0},
      {"//+A", "\xff\xff\x80", 0},
  };
  for (const Case& c : cases) {
    // Starts at -1 so that a pad of 0 must have been written by the call.
    int pad = -1;
    EXPECT_EQ(MIMEDeCode(c.text, pad), c.bytes) << c.text;
    EXPECT_EQ(pad, c.pad) << c.text;
  }
}

TEST(MIMEDeCode, RefusesBrokenCode) {
  // Code characters must come in groups of four after white space is skipped: the last case has
  // five. Padding is refused when it stands alone, follows a full group or has a character after
  // it.
  for (const std::string text : {"YQ=x", "YWJjZA", "YWJj=", "=", "==", "YWJ", "Y", "YWJjZ\r\n"}) {
    int pad = -1;
    try {
      MIMEDeCode(text, pad);
      ADD_FAILURE() << "no error for " << text;
    } catch (const EMimeError& e) {
      EXPECT_STREQ(e.what(), "Invalid Mime Code") << text;
    }
  }
}

TEST(MText, Quoting) {
  EXPECT_EQ(DoubleQuotas("a\"b"), "a\"\"b");
  EXPECT_EQ(DoubleQuotas(""), "");
  EXPECT_EQ(DoubleQuotas("\"\""), "\"\"\"\"");
  // Only a quote inside a subscript is doubled. In the second case the quote before b is doubled,
  // while those next to a bracket or comma stay single.
  const std::vector<std::pair<std::string, std::string>> references = {
      {"^G(\"a\")", "^G(\"a\")"},
      {"^G(\"a\"b\",1)", "^G(\"a\"\"b\",1)"},
      {"^G(\"x\",\"y\")", "^G(\"x\",\"y\")"},
      {"^G(1)", "^G(1)"},
  };
  for (const auto& [in, out] : references) EXPECT_EQ(QuoteSubscripts(in), out) << in;
}

TEST(MText, Viewers) {
  // Neighbouring control bytes share one $C, and the parts are joined with an underscore. The
  // literals are split after \x01 because a hex escape would take a following b as another digit.
  const std::vector<std::pair<std::string, std::string>> texts = {
      {"", "\"\""},
      {"ab", "\"ab\""},
      {"\"", "\"\"\"\""},
      {"\x01", "$C(1)"},
      {"a\x01" "b", "\"a\"_$C(1)_\"b\""},
      {"\x01\x02", "$C(1,2)"},
      {"\x01\"", "$C(1)_\"\"\"\""},
      {"\xff", "\"\xff\""},
  };
  for (const auto& [in, out] : texts) EXPECT_EQ(ViewAsText(in), out) << out;

  // An element is a size byte that counts itself, a type byte and the data. Text that is itself a
  // well-formed list is shown nested. In the last case the size says 5 but three bytes are there,
  // so the whole is shown as text.
  const std::vector<std::pair<std::string, std::string>> lists = {
      {"", "\"\""},
      {"\x03\x01" "a\x03\x01" "b", "$LB(\"a\",\"b\")"},
      {"\x01", "$C(1)"},
      {"\x03\x04\x05\x01", "$LB(\"5\",\"\")"},
      {"\x05\x01\x03\x01" "a", "$LB($LB(\"a\"))"},
      {"abc", "\"abc\""},
      {"\x05\x01" "a", "$C(5,1)_\"a\""},
  };
  for (const auto& [in, out] : lists) EXPECT_EQ(ViewAsList(in), out) << out;

  // The limit applies only when the flag is true, and the dots come on top of it: 203 characters
  // here.
  EXPECT_EQ(ViewAsCaption(std::string(250, 'c'), true, 200), std::string(200, 'c') + "...");
  EXPECT_EQ(ViewAsCaption(std::string(200, 'c'), true, 200), std::string(200, 'c'));
  EXPECT_EQ(ViewAsCaption(std::string(250, 'c'), false, 200), std::string(250, 'c'));
  EXPECT_EQ(ViewAsCaption("a\r\nb", false, 200), "a\x7f\x7f" "b");

  // Positions count from 1, so 2 and 3 give characters 2 to 4. A start of 0 acts like 1, and a
  // count past the end is cut.
  EXPECT_EQ(DCopy("abcdef", 2, 3), "bcd");
  EXPECT_EQ(DCopy("abcdef", 5, 9), "ef");
  EXPECT_EQ(DCopy("abcdef", 7, 1), "");
  EXPECT_EQ(DCopy("abcdef", 0, 2), "ab");
  EXPECT_EQ(DCopy("abcdef", 2, 0), "");
}

TEST(MText, Masks) {
  EXPECT_TRUE(HasMask("^G(*)"));
  EXPECT_TRUE(HasMask("^G(\"a\",?)"));
  EXPECT_FALSE(HasMask("^G(\"*\")"));
  EXPECT_FALSE(HasMask("^G(1)"));
  // Wildcards inside quotes stay literal; outside them * becomes \x01 and ? becomes \x02.
  EXPECT_EQ(PrepareMask("^G(\"*?\",*,?)"), "^G(\"*?\",\x01,\x02)");

  struct MatchCase {
    std::string text;
    std::string mask;
    bool match;
  };
  // \x01 stands for a run of characters, commas included and possibly empty, and \x02 for exactly
  // one. In the last case the first ab is followed by c, so the match has to move on to the
  // second.
  const std::vector<MatchCase> cases = {
      {"^G(1)", "^G(\x01)", true},
      {"^G(12,3)", "^G(\x01)", true},
      {"^G(1)", "^G(\x02)", true},
      {"^G(12)", "^G(\x02)", false},
      {"^G(1,2)", "^G(\x01,\x02)", true},
      {"^H(1)", "^G(\x01)", false},
      {"^G(1)", "^G(1)", true},
      {"^G(1)x", "^G(1)", false},
      {"^G(", "^G(\x01", true},
      {"^G", "^G(\x01", false},
      {"abcabd", "\x01" "abd", true},
  };
  for (const MatchCase& c : cases) EXPECT_EQ(MatchMask(c.text, c.mask), c.match) << c.text;
}

}  // namespace
}  // namespace kovra
