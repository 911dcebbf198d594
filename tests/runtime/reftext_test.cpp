/*
 * Checks the conversions between reference text, RefRecord and LinearKey, and the namespace rules
 * that references depend on. Text is parsed into a record, the record is made into a key, and the
 * key is formatted back into text; round trips are judged by comparing key bytes, because the text
 * itself may change form. The later tests cover descendants, empty subscripts, name comparison and
 * switching the namespace with its effect on the naked indicator. All of them work on the
 * process-wide StringStack and ProcessContext, so the fixture resets both around each test.
 */
#include "engine/core/rt_reftext.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "engine/core/rt_error.h"
#include "engine/core/rt_key.h"
#include "engine/runtime/vars/rt_namespace.h"
#include "engine/runtime/vars/rt_ref_descendant.h"
#include "engine/storage/shared/db_linear_key.h"
#include "engine/storage/shared/db_name_context.h"
#include "tests/support/value_helpers.h"
#include "engine/runtime/vars/rt_naked.h"
#include "tests/support/held_databases.h"

namespace kovra {
namespace {

using test::pushed_string;

// Each test starts with an empty StringStack, the current namespace USER and null
// subscripts refused.
struct RefTextTest : testing::Test {
  void SetUp() override {
    rt_var_stack_reset();
    set_current("USER");
    rt_name_utils_context().null_subscripts = 0;
  }
  void TearDown() override {
    set_current("");
    rt_var_stack_reset();
  }
  // The name is stored without a terminating zero, so readers must go by namespace_length. The
  // length is not checked against the array; callers pass short names. Setting the database to -1
  // keeps an index from an earlier namespace from lingering.
  static void set_current(const char* nspace) {
    ProcessContext& context = rt_name_utils_context();
    context.namespace_length = uint16_t(std::strlen(nspace));
    std::memcpy(context.namespace_name, nspace, context.namespace_length);
    context.namespace_database = -1;
  }
};


// Returns a reference to the record, not a copy. Where a StringStackMark is in scope, use the
// record before that mark ends.
RefRecord& parse(std::string_view text) { return *rt_var_ref(rt_linear_parse_ref(pushed_string(text))); }

std::string text_of(const Value* v) { return std::string(rt_var_string_view(rt_var_string_of(v))); }

// A subscript as "kind:text": "n:1" for a number, "s:01" for a string.
std::string describe(const Value* v) { return (rt_var_is_string(v) ? "s:" : "n:") + text_of(v); }

// The leading number is the reference kind: 1 for x, 2 for ^g, 3 for ^$JOB. A null namespace
// prints as "[]", which shows that parsing leaves an unnamed namespace unresolved.
std::string describe(const RefRecord& ref) {
  std::string s = std::to_string(ref.ref_kind) + " ";
  s += ref.nspace ? "[" + text_of(ref.nspace) + "]" : "[]";
  s += text_of(ref.name);
  for (int i = 0; i < ref.count; ++i) {
    s += ' ';
    s += describe(ref.subscripts[i]);
  }
  return s;
}

// The count, name and subscripts of the reference's LinearKey.
std::string key_bytes(RefRecord& ref) {
  LinearKeyBuffer image;
  const size_t n = rt_linear_make_key(ref, image.image());
  // The bytes before kKeyTreeKeyOffset are cut off, so the subscript count is put in front
  // separately to take part in the comparison.
  return std::to_string(image.image()->subscript_count) + ":" +
         std::string(reinterpret_cast<char*>(image.bytes) + kKeyTreeKeyOffset, n - kKeyTreeKeyOffset);
}

// Formats from the key and not from the record, so the text shows only what the key kept. The null
// second argument keeps the key's own name.
std::string formatted(RefRecord& ref) {
  LinearKeyBuffer image;
  rt_linear_make_key(ref, image.image());
  return text_of(rt_linear_format_ref(image.image(), nullptr));
}


TEST_F(RefTextTest, TextsBecomeReferences) {
  // A quoted subscript becomes a number only if it is spelled canonically: "1" and "-.5" do, "01"
  // and "1E3" stay strings. Unquoted 01 and 1E3 are numbers whatever their spelling, giving 1 and
  // 1000.
  const struct {
    const char* text;
    const char* ref;
  } cases[] = {
      {"x", "1 []x"},
      {"x()", "1 []x"},
      {"x(1,)", "1 []x n:1"},
      {"%Ab9(\"01\",\"1\",01,-1.5,\"a\"\"b\",\"\")", "1 []%Ab9 s:01 n:1 n:1 n:-1.5 s:a\"b s:"},
      {"^g", "2 []g"},
      {"^|\"USER\"|g(1)", "2 [USER]g n:1"},
      {"^[\"USER\"]g(\"x\")", "2 [USER]g s:x"},
      {"^$JOB(5)", "3 []JOB n:5"},
      {"^$J", "3 []J"},
      {"y(1E3,.5,\"1E3\",\"-.5\")", "1 []y n:1000 n:.5 s:1E3 n:-.5"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(describe(parse(c.text)), c.ref);
  }
  // Exactly the limit is still accepted; MalformedTextsAreRefused takes one character more.
  std::string long_string(kQuotedStringLimit, 'q');
  const RefRecord& longest = parse("x(\"" + long_string + "\")");
  EXPECT_EQ(rt_var_string_length(longest.subscripts[0]), kQuotedStringLimit);
  std::string sixty_three = "x(";
  for (int i = 0; i < 63; ++i) sixty_three += std::to_string(i) + ",";
  // The loop leaves a trailing comma, which is overwritten to close the list: x(0,1,...,62) has 63
  // subscripts, and 64 are refused.
  sixty_three.back() = ')';
  EXPECT_EQ(parse(sixty_three).count, 63);
  EXPECT_EQ(describe(parse(std::string(31, 'n'))), "1 []" + std::string(31, 'n'));
}

// The expected line tells which check refused the text, so a case fails if another check gets
// there first. In x("ab"") the last two quotes count as one quote character, so the string never
// closes and 150 is raised rather than the 198 of an unclosed list.
TEST_F(RefTextTest, MalformedTextsAreRefused) {
  const std::string too_long_string = "x(\"" + std::string(kQuotedStringLimit + 1, 'q') + "\")";
  std::string sixty_four = "x(";
  for (int i = 0; i < 64; ++i) sixty_four += "1,";
  sixty_four.back() = ')';
  const struct {
    std::string text;
    int kind;
    int line;
  } cases[] = {
      {"x(\"abc", ek_syntax, 150},
      {"x(\"ab\"\")", ek_syntax, 150},
      {"^|\"USER|g", ek_syntax, 150},
      {"^|\"USER\"g", ek_syntax, 120},
      {"^|\"USER\"", ek_syntax, 120},
      {"^[\"USER\"|g", ek_syntax, 120},
      {"^|\"USER\"]g", ek_syntax, 120},
      {"^|USER|g", ek_syntax, 112},
      {"^|", ek_syntax, 112},
      {"^|\"US-ER\"|g", ek_function, 116},
      {"^|\"\"|g", ek_function, 116},
      {"^|\"" + std::string(32, 'N') + "\"|g", ek_function, 116},
      {"", ek_syntax, 180},
      {"(1)", ek_syntax, 180},
      {"^", ek_syntax, 180},
      {"^$", ek_syntax, 180},
      {"^(1)", ek_syntax, 180},
      {"1x", ek_syntax, 180},
      {"x y", ek_syntax, 204},
      {std::string(32, 'n'), ek_syntax, 204},
      {"x(", ek_syntax, 198},
      {"x(1", ek_syntax, 198},
      {"x(1,", ek_syntax, 198},
      {"x(\"a\"", ek_syntax, 198},
      {"x(,1)", ek_syntax, 187},
      {"x(1,,2)", ek_syntax, 187},
      {"x(a)", ek_syntax, 187},
      {"x(1;2)", ek_syntax, 194},
      {"x(\"a\"b)", ek_syntax, 194},
      {"x(1)z", ek_syntax, 208},
      {"x())", ek_syntax, 208},
      {too_long_string, ek_subscript, 152},
      {sixty_four, ek_subscript, 190},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 60));
    // Releases whatever a refused parse left on the StringStack before the next case.
    const StringStackMark mark;
    const mexception e = test::raised_exception([&] { parse(c.text); });
    EXPECT_EQ(e.kind, c.kind);
    EXPECT_STREQ(e.module, "rt_linear");
    EXPECT_EQ(e.line, c.line);
  }
  EXPECT_EQ(test::raised_exception([] { parse("x(1E400)"); }).kind, ek_maxnumber);
  // The exponent 307 alone would fit, but 99E307 is 9.9E308 and the largest double is about
  // 1.8E308.
  EXPECT_EQ(test::raised_exception([] { parse("x(99E307)"); }).kind, ek_maxnumber) << "beyond the double range";
}

TEST_F(RefTextTest, KeysFormatAndParseBack) {
  // The formatted text is a normal form: a global gains its namespace, brackets become bars, and
  // "12" loses its quotes while "01" and "1.0" keep theirs.
  const struct {
    const char* text;
    const char* formatted;
  } cases[] = {
      {"x", "x"},
      {"x()", "x"},
      {"x(1,\"a\",-2.5,\"\",.001,1E-20,12345678901234)",
       "x(1,\"a\",-2.5,\"\",.001,1E-20,12345678901234)"},
      {"x(\"01\",01,\"1.0\",\"12\")", "x(\"01\",1,\"1.0\",12)"},
      {"^g(\"a\"\"b\")", "^|\"USER\"|g(\"a\"\"b\")"},
      {"^|\"NS\"|g(1,\"a\"\"b\")", "^|\"NS\"|g(1,\"a\"\"b\")"},
      {"^[\"NS\"]%g", "^|\"NS\"|%g"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const StringStackMark mark;
    RefRecord& ref = parse(c.text);
    const std::string key = key_bytes(ref);
    const std::string text = formatted(ref);
    EXPECT_EQ(text, c.formatted);
    EXPECT_EQ(key_bytes(parse(text)), key);
  }
}

TEST_F(RefTextTest, RandomKeysSurviveTheirText) {
  // The fixed seed gives the same references on every run, so a failure can be repeated.
  std::mt19937_64 random(5);
  for (int round = 0; round < 500; ++round) {
    const StringStackMark mark;
    RefRecord& ref = *rt_var_ref(rt_var_push_ref());
    ref.ref_kind = random() % 2 ? rk_local : rk_global;
    ref.name = pushed_string(random() % 2 ? "v" : "%Long1");
    // Drawn independently of the kind, so locals can carry a namespace too.
    if (random() % 3 == 0) ref.nspace = pushed_string("NS");
    ref.count = int(random() % 8);
    for (int i = 0; i < ref.count; ++i) {
      switch (random() % 4) {
        // The random shift spreads the magnitudes from full 64-bit values down to 0 and -1; a
        // shift of 60, for instance, leaves -8 to 7.
        case 0: ref.subscripts[i] = rt_var_push_int64(int64_t(random()) >> (random() % 64)); break;
        // Dividing by 1024 is exact in binary and ends in decimal, so the values, from -976.5625
        // to 976.5625, have a finite decimal text.
        case 1: ref.subscripts[i] = rt_var_push_double(double(int64_t(random() % 2000001) - 1000000) / 1024.0); break;
        default: {
          // Any bytes, but no canonic number: such strings are numbers as subscripts.
          std::string s(random() % 12, ' ');
          for (char& c : s) c = char(random() % 256);
          // A canonic number starts with a digit, a minus or a point, so an underscore in front
          // rules it out. This also catches harmless strings such as "1a", which does not matter
          // here.
          if (!s.empty() && ((s[0] >= '0' && s[0] <= '9') || s[0] == '-' || s[0] == '.')) s.insert(s.begin(), '_');
          ref.subscripts[i] = pushed_string(s);
        }
      }
    }
    const std::string key = key_bytes(ref);
    const std::string text = formatted(ref);
    SCOPED_TRACE(text);
    ASSERT_EQ(key_bytes(parse(text)), key);
  }
}

TEST_F(RefTextTest, FormattingIsBounded) {
  // A valid key of 1012 bytes whose text doubles every quote: 2051 bytes.
  const std::string quotes(250, '"');
  RefRecord& ref = *rt_var_ref(rt_var_push_ref());
  ref.ref_kind = rk_local;
  ref.name = pushed_string(std::string(31, 'n'));
  // Relies on a newly pushed record having a count of 0. Each subscript prints as 500 quotes
  // within 2 more, 502 in all; with the name 31, parentheses 2, commas 4 and the last subscript 6
  // that makes 2051.
  for (int i = 0; i < 4; ++i) ref.subscripts[ref.count++] = pushed_string(quotes);
  ref.subscripts[ref.count++] = pushed_string("\"\"");
  // Shows that the record itself is within the limits, so the refusal below comes from the length
  // of the text.
  EXPECT_NO_THROW(rt_name_utils_check_lengths(ref));
  const mexception e = test::raised_exception([&] { formatted(ref); });
  EXPECT_EQ(e.kind, ek_subscript);
  EXPECT_STREQ(e.module, "rt_linear");
  EXPECT_EQ(e.line, 250);

  ref.count = 3;  // 3 * 502 quotes and the rest fit
  const std::string text = formatted(ref);
  // Name, two parentheses, three subscripts and two commas: 1541 bytes.
  EXPECT_EQ(text.size(), 31u + 2 + 3 * 502 + 2);
  EXPECT_EQ(key_bytes(parse(text)), key_bytes(ref));

  LinearKeyBuffer image;
  rt_linear_make_key(parse("x(1,2)"), image.image());
  EXPECT_EQ(text_of(rt_linear_format_ref(image.image(), pushed_string("param"))), "param(1,2)") << "a given name replaces";
}

TEST_F(RefTextTest, DescendantsLieStrictlyBelow) {
  // Equal references are not below each other. Subscripts compare by value, so "1" matches 1; a
  // global without a namespace counts as in the current USER, and namespace case is ignored.
  const struct {
    const char* above;
    const char* below;
    int result;
  } cases[] = {
      {"x(1)", "x(1,2)", 1},
      {"x", "x(\"a\")", 1},
      {"x(1)", "x(\"1\",2)", 1},
      {"x(1)", "x(1)", 0},
      {"x(1,2)", "x(1)", 0},
      {"x(1)", "x(2,1)", 0},
      {"x(1)", "y(1,2)", 0},
      {"x(1)", "^x(1,2)", 0},
      {"^g(1)", "^|\"USER\"|g(1,2)", 1},
      {"^|\"user\"|g(1)", "^g(1,2)", 1},
      {"^|\"NS\"|g(1)", "^g(1,2)", 0},
      {"^|\"NS\"|g", "^|\"NS\"|g(5)", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.above) + " above " + c.below);
    EXPECT_EQ(rt_linear_ref_is_descendant(parse(c.above), parse(c.below)), c.result);
  }
}

TEST_F(RefTextTest, EmptySubscriptsOnlyWhereAllowed) {
  RefRecord& last_empty = parse("x(1,\"\")");
  RefRecord& first_empty = parse("x(\"\",1)");
  EXPECT_NO_THROW(rt_name_utils_check_null(last_empty, false));
  for (RefRecord* ref : {&last_empty, &first_empty}) {
    // The flag is true only for last_empty. An empty last subscript is thus refused only on
    // request, as the call above with false shows, while an empty earlier one is refused even with
    // false.
    const mexception e = test::raised_exception([&] { rt_name_utils_check_null(*ref, ref == &last_empty); });
    EXPECT_EQ(e.kind, ek_subscript);
    EXPECT_STREQ(e.module, "rt_name_utils");
    EXPECT_EQ(e.line, 109);
  }
  // This setting is process-wide; the next SetUp puts it back to 0.
  rt_name_utils_context().null_subscripts = 1;
  EXPECT_NO_THROW(rt_name_utils_check_null(first_empty, true));
}

TEST_F(RefTextTest, CountedNames) {
  EXPECT_EQ(rt_name_utils_equal("ABC", "ABC"), 1);
  EXPECT_EQ(rt_name_utils_equal("ABC", "abc"), 0);
  EXPECT_LT(rt_name_utils_compare("AB", "ABC"), 0);
  // 0xC0 is 192 and sorts after 'z' at 122; as a signed char it would be -64 and sort before.
  EXPECT_GT(rt_name_utils_compare("\xC0", "z"), 0) << "unsigned bytes";
  EXPECT_EQ(rt_name_utils_compare("", ""), 0);
  EXPECT_EQ(text_of(rt_name_utils_push_namespace()), "USER");
  RefRecord& ref = parse("^g");
  // This call changes its argument: parsing "^g" leaves nspace null, and the current namespace is
  // filled in here.
  EXPECT_EQ(text_of(rt_name_utils_ref_namespace(ref)), "USER");
  EXPECT_EQ(text_of(ref.nspace), "USER") << "stored into the reference";
}

// The naked indicator's text.
std::string naked() {
  const StringStackMark mark;
  // The returned string is built before the mark is released, so it does not depend on the
  // StringStack.
  return std::string(rt_var_string_view(rt_naked_reference()));
}

TEST_F(RefTextTest, NamespaceSwitch) {
  // Without a database table every namespace but the current one is unknown.
  mexception e = test::raised_exception([] { rt_namespace_switch(pushed_string("NS")); });
  EXPECT_EQ(e.kind, ek_namespace);
  EXPECT_STREQ(e.module, "rt_namespace");
  EXPECT_EQ(e.line, 76);
  EXPECT_EQ(rt_error_state().mcode, 26);
  EXPECT_NO_THROW(rt_namespace_switch(pushed_string("user"))) << "the current one, upper-cased";

  // The database table as the namespace switch sees it: USER at 0, NS at 3.
  const test::HeldDatabases known({"USER", "D1", "D2", "NS"});
  rt_naked_assign(pushed_string("^A(1)"));
  const Value* lower = pushed_string("ns");
  const Value* upper = pushed_string("NS");
  const Value* unknown[] = {pushed_string("OTHER"), pushed_string(std::string(40, 'N'))};
  // Taken after all the names are pushed, so restoring to it in the loop below keeps them usable.
  const StackMark before = rt_var_stack_mark();
  rt_namespace_switch(lower);
  EXPECT_EQ(rt_var_stack_mark(), before);
  const ProcessContext& context = rt_name_utils_context();
  EXPECT_EQ(std::string(context.namespace_name, context.namespace_length), "NS");
  EXPECT_EQ(rt_name_utils_context().namespace_database, 3);
  EXPECT_EQ(naked(), "") << "emptied";
  {
    // The pushed text is gone when this block ends, yet the indicator must still read ^A(1)
    // afterwards.
    const StringStackMark mark;
    rt_naked_assign(pushed_string("^A(1)"));
  }
  rt_namespace_switch(upper);
  EXPECT_EQ(naked(), "^A(1)") << "switching to the current namespace keeps the naked indicator";

  for (const Value* name : unknown) {
    SCOPED_TRACE(text_of(name).substr(0, 8));
    e = test::raised_exception([&] { rt_namespace_switch(name); });
    EXPECT_EQ(e.kind, ek_namespace);
    EXPECT_EQ(rt_var_stack_mark(), before) << "the StringStack is put back on the error path too";
    EXPECT_EQ(text_of(rt_name_utils_push_namespace()), "NS") << "unchanged";
    // The namespace check above pushed a value; without this the next name would fail its stack
    // comparison.
    rt_var_stack_restore(before);
  }
}

}  // namespace
}  // namespace kovra
