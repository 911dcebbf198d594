// $ZQUOTE, the reference text M code receives, and $ZVERSION(n), against the value API.
#include <gtest/gtest.h>

#include <string>

#include "engine/core/rt_reftext.h"
#include "engine/functions/kvr_f_reference_text.h"
#include "engine/functions/kvr_f_version.h"
#include "engine/functions/kvr_f_zquote.h"
#include "tests/support/value_helpers.h"

namespace kovra {
namespace {

using test::make;
using test::raised;
using test::show;

// The values under test are pushed on the value stack and stay there until it is reset, so a
// reference built early in a test can still be used at its end.
struct FormatHelpersTest : testing::Test {
  void SetUp() override { rt_var_stack_reset(); }
  void TearDown() override { rt_var_stack_reset(); }
};

std::string text(const Value* v) { return std::string(rt_var_string_view(v)); }

// Canonic numbers stay bare and keep their type, while 012 and 1E3 are quoted because they are not
// in canonic form. Control bytes leave the quotes for $C, joined by underscores, but the byte 7F
// stays inside them.
TEST_F(FormatHelpersTest, ZquoteWritesAnMLiteral) {
  std::string ones;
  for (int i = 0; i < 300; ++i) ones += '\x01';
  // One $C takes at most 255 codes here, so 300 control bytes come out as a call with 255 codes
  // joined to one with the other 45.
  std::string codes255 = "$C(1";
  for (int i = 1; i < 255; ++i) codes255 += ",1";
  std::string codes45 = "$C(1";
  for (int i = 1; i < 45; ++i) codes45 += ",1";
  const struct {
    std::string value;  // tagged as for make()
    std::string shown;
  } cases[] = {
      {"s:", "s:\"\""},
      {"s:\"", "s:\"\"\"\""},
      {"s:a\n", "s:\"a\"_$C(10)"},
      {"s:" + ones, "s:" + codes255 + ")_" + codes45 + ")"},
      {"s:012", "s:\"012\""},
      {"s:12", "s:12"},
      {"s:-1.5", "s:-1.5"},
      {"i:12", "i:12"},
      {"d:-1.5", "d:-1.5"},
      {std::string("s:\x01\x02", 4), "s:$C(1,2)"},
      {"s:\x1f" "a\"b\x7f", "s:$C(31)_\"a\"\"b\x7f\""},
      {"s:1E3", "s:\"1E3\""},
      {"s:a\tb", "s:\"a\"_$C(9)_\"b\""},
  };
  for (const auto& c : cases) EXPECT_EQ(show(kvr_f_zquote(make(c.value))), c.shown) << c.value;
  // Every byte a control byte: the literal grows about three times and passes 32767.
  const std::string controls(12000, '\x1f');
  // Each byte needs two digits and a separator, so 12000 of them come to about 36000 bytes, and
  // the literal is refused instead of cut.
  EXPECT_EQ(raised([&] { kvr_f_zquote(make("s:" + controls)); }), "MAXSTRING ,M75, kvr_f_utils*1315");
}

// The reference as written and as limited: whole up to 3072 bytes, never cut.
TEST_F(FormatHelpersTest, ReferenceTextIsWholeOrRefused) {
  // A null nspace leaves the field unset, while an empty one stores an empty text, which the
  // result shows as ^G with no namespace part.
  const auto reference = [](RefKind kind, const char* nspace, const char* name, std::initializer_list<const char*> subs) {
    Value* v = rt_var_push_ref();
    RefRecord& ref = *rt_var_ref(v);
    ref.ref_kind = kind;
    ref.nspace = nspace ? make(nspace) : nullptr;
    ref.name = make(name);
    for (const char* s : subs) ref.subscripts[ref.count++] = make(s);
    return v;
  };
  // A null count asks for all subscripts. Otherwise it limits them: 2 of 3 gives x(1,2), 0 drops
  // the parentheses too, and 7 for a single subscript simply gives x(1).
  const auto text_of = [](const Value* ref, const char* count) {
    return text(kvr_f_reference_text(*rt_var_ref(ref), count ? make(count) : nullptr));
  };
  const struct {
    const Value* ref;
    const char* count;
    std::string text;
  } cases[] = {
      {reference(rk_global, "USER", "g", {"i:1", "a\"b"}), nullptr, "^|\"USER\"|g(1,\"a\"\"b\")"},
      {reference(rk_local, nullptr, "z", {"1.0", "10"}), nullptr, "z(\"1.0\",10)"},
      {reference(rk_local, nullptr, "z", {"-0.5", ".5", "-.5", "01", "1E2"}), nullptr, "z(\"-0.5\",.5,-.5,\"01\",\"1E2\")"},
      {reference(rk_local, nullptr, "x", {"i:1", "i:2", "i:3"}), "i:2", "x(1,2)"},
      {reference(rk_local, nullptr, "x", {"i:1"}), "i:0", "x"},
      {reference(rk_local, nullptr, "x", {"i:1"}), "7", "x(1)"},
      {reference(rk_global, "", "G", {"d:2.5", "I:-12345678901"}), nullptr, "^G(2.5,-12345678901)"},
      {reference(rk_ssvn, nullptr, "JOB", {"i:1"}), nullptr, "^$JOB(1)"},
      {reference(rk_global, "%SYS", "%g", {}), nullptr, "^|\"%SYS\"|%g"},
  };
  for (const auto& c : cases) EXPECT_EQ(text_of(c.ref, c.count), c.text);

  EXPECT_EQ(raised([&] { text_of(reference(rk_local, nullptr, "x", {"i:1"}), "i:-1"); }),
            "FUNCTION ,ZFUNCTION, kvr_f_utils*410");
  // The first two pairs have a namespace that is refused, the last two a name that is refused; all
  // four end in the same NAME error.
  for (const auto& bad : {std::pair<const char*, const char*>{"US-ER", "g"}, {"1ab", "g"}, {"USER", "g h"}, {"USER", ""}})
    EXPECT_EQ(raised([&] { text_of(reference(rk_global, bad.first, bad.second, {}), nullptr); }), "NAME ,M39, kvr_f_utils*425")
        << bad.first << " " << bad.second;

  // a(s,s) takes 2 * (length + 2) + 3 bytes: exactly 3072, then one more.
  const std::string fits(1532, 'a');
  const std::string over(1533, 'a');
  // The s: tag is not part of the value, so the second subscript is 1531 bytes long. With quotes
  // the two take 1534 and 1533, and the name, parentheses and comma add 4, which makes 3071.
  const std::string whole = text_of(reference(rk_local, nullptr, "a", {fits.c_str(), ("s:" + fits.substr(1)).c_str()}), nullptr);
  EXPECT_EQ(whole.size(), 3071u);
  const Value* limit = reference(rk_local, nullptr, "a", {fits.c_str(), fits.c_str()});
  EXPECT_EQ(text_of(limit, nullptr), "a(\"" + fits + "\",\"" + fits + "\")");
  EXPECT_EQ(text_of(limit, nullptr).size(), 3072u);
  // One byte more in the second subscript gives 1534 + 1535 + 4 = 3073, just past the limit.
  EXPECT_EQ(raised([&] { text_of(reference(rk_local, nullptr, "a", {fits.c_str(), over.c_str()}), nullptr); }),
            "NAME ,M39, kvr_f_utils*470");
  // Quotes double as they are written: 1020 of them take 2042 bytes.
  const std::string quotes(1020, '"');
  // Counted without doubling, the two subscripts would fit in 2048 bytes; doubled they need 4088.
  // The limit therefore has to be checked against the written form.
  EXPECT_EQ(raised([&] { text_of(reference(rk_local, nullptr, "a", {quotes.c_str(), quotes.c_str()}), nullptr); }),
            "NAME ,M39, kvr_f_utils*470");
  // An error text keeps the cut form: recording an error never raises.
  EXPECT_EQ(rt_var_string_length(rt_linear_format_record(*rt_var_ref(reference(rk_local, nullptr, "a", {over.c_str(), over.c_str()})))),
            kRefTextLimit);
}

// The item number is read as an integer: 3abc counts as 3 and 4.9 as 4. Items run from 0 to 5, and
// numbers on either side raise FUNCTION.
TEST_F(FormatHelpersTest, ZversionItems) {
  const struct {
    const char* n;
    const char* shown;
  } cases[] = {{"i:0", "s:1.32"}, {"i:1", "s:Kovra"}, {"i:2", "s:Linux"}, {"3abc", "s:64"}, {"d:4.9", "s:release"}};
  for (const auto& c : cases) EXPECT_EQ(show(kvr_f_zversion_item(make(c.n))), c.shown) << c.n;
  EXPECT_FALSE(rt_var_string_view(kvr_f_zversion_item(make("i:5"))).empty()) << "the processor uname reports";
  for (const char* n : {"i:6", "i:-1", "9"})
    EXPECT_EQ(raised([&] { kvr_f_zversion_item(make(n)); }), "FUNCTION ,ZFUNCTION, kvr_f_utils*1460") << n;
  const std::string version(rt_var_string_view(kvr_f_zversion()));
  // The processor differs between machines, so it is taken from item 5 and not written out.
  EXPECT_EQ(version, "Kovra for Linux " + text(kvr_f_zversion_item(make("i:5"))) + " 64 bit 1.32 release build");
}

}  // namespace
}  // namespace kovra
