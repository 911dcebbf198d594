/*
 * Checks the scanning layer below the compiler: how far labels, names and keywords reach, how
 * spaces and comments are skipped, and how syntax errors are recorded. The name and keyword tests
 * call the functions directly on characters and lengths. The line tests share a fixture whose
 * parser context holds the cursor and the output tape, and they check both the returned count and
 * the cursor or tape it should agree with.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "engine/compiler/kvr_parser_lex.h"
#include "tests/support/value_helpers.h"

namespace kovra {
namespace {

std::size_t label_length(const std::string& s) { return kvr_parser_label_length(s.data(), s.size()); }
// This function takes the length before the pointer, the label function the other way round; the
// two wrappers hide the difference.
std::size_t name_length(const std::string& s) { return kvr_parser_name_length(s.size(), s.data()).count; }

// A null abbreviation is passed with length 0, because strlen must not be given a null pointer.
int match(const char* full, const char* abbreviation, const std::string& text) {
  return kvr_parser_match_keyword(full, std::strlen(full), abbreviation, abbreviation ? std::strlen(abbreviation) : 0,
                                  text.data(), text.size());
}

// A label may start with a digit, a name may not: "1A" is a label of 2 and a name of 0. "%" counts
// only as the first character, so "%AB%" stops at 3.
TEST(LexNames, LabelsAndNamesFollowTheirFirstCharacterRules) {
  struct Case {
    const char* text;
    std::size_t label;
    std::size_t name;
  };
  const Case cases[] = {
      {"ABC", 3, 3},  {"%", 1, 1},       {"%1", 2, 2},  {"123", 3, 0},     {"1A", 2, 0},  {"A1B2 Q", 4, 4},
      {"%%", 1, 1},   {"x_y", 1, 1},     {"", 0, 0},    {"^R", 0, 0},      {"A.B", 1, 1}, {"\xA0X", 0, 0},
      {"Ab(", 2, 2},  {"%AB%", 3, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(label_length(c.text), c.label);
    EXPECT_EQ(name_length(c.text), c.name);
  }
}

TEST(LexNames, OnlyThirtyOneCharactersAreLookedAt) {
  const std::string n31(31, 'A');
  const std::string n32 = n31 + "B";
  EXPECT_EQ(label_length(n31), 31u);
  EXPECT_EQ(label_length(n32), 31u);
  EXPECT_EQ(kvr_parser_name_length(n32.size(), n32.data()).count, 31u);
  // The scan stops at 31, so a length of 31 alone does not show whether more characters follow.
  // The whole-value checks below must therefore refuse 32 characters themselves.
  EXPECT_EQ(kvr_parser_name_length(n32.size(), n32.data()).looked, 31u);
  EXPECT_EQ(kvr_parser_name_length(3, "ABC").looked, 3u);

  // The strings below are pushed on the variable stack and released together at the end. EXPECT
  // carries on after a failure, so the restore is still reached.
  const StackMark mark = rt_var_stack_mark();
  EXPECT_TRUE(kvr_parser_is_name(rt_var_push_cstr(n31.c_str())));
  EXPECT_FALSE(kvr_parser_is_name(rt_var_push_cstr(n32.c_str())));
  EXPECT_TRUE(kvr_parser_is_label(rt_var_push_cstr(std::string(31, '7').c_str())));
  EXPECT_FALSE(kvr_parser_is_label(rt_var_push_cstr(std::string(32, '7').c_str())));
  EXPECT_FALSE(kvr_parser_is_name(rt_var_push_cstr("7A")));
  EXPECT_FALSE(kvr_parser_is_name(rt_var_push_cstr("")));
  EXPECT_FALSE(kvr_parser_is_label(rt_var_push_cstr("A B")));
  rt_var_stack_restore(mark);
}

// The result is the length of the matched word without the character that ends it, or -1. A
// semicolon or a quote does not end a keyword, while a colon, a parenthesis, a tab and \xA0 do.
TEST(LexKeywords, FullNameOrAbbreviationEndedByPunctuationSpaceOrEnd) {
  struct Case {
    const char* text;
    int matched;
  };
  const Case cases[] = {
      {"SET", 3}, {"S", 1},    {"set X", 3}, {"s:X", 1},  {"SE", -1},  {"SETX", -1}, {"SX", -1},
      {"S;", -1}, {"S\"", -1}, {"Set\t", 3}, {"SET(", 3}, {"", -1},    {"S\xA0", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(match("SET", "S", c.text), c.matched);
  }
  EXPECT_EQ(match("WRITE", "W", "WRITEX"), -1);
  EXPECT_EQ(match("HALT", nullptr, "H"), -1);
  EXPECT_EQ(match("HALT", nullptr, "halt "), 4);
  EXPECT_EQ(match("TROLLBACK", "TRO", "TRO"), 3);
  // Letters only fold case: "[" is not "{".
  EXPECT_EQ(match("A[", nullptr, "a{"), -1);
}

// Each test gets a fresh context. The stack mark is taken before any text is pushed, so TearDown
// releases every source pushed by point_at.
class LexLine : public testing::Test {
 protected:
  ParserContextPtr context = kvr_parser_new_context();
  StackMark mark = rt_var_stack_mark();

  void TearDown() override { rt_var_stack_restore(mark); }
  void point_at(const char* text) { kvr_parser_set_source(*context, rt_var_push_cstr(text)); }
};

// Leading spaces are skipped only if a comment follows: "  X;" leaves the cursor in place. The two
// semicolons must be adjacent, so "; ;x" does not set the flag.
TEST_F(LexLine, CommentsSkipToTheEndAndDoubleSemicolonMarksTheLineText) {
  struct Case {
    const char* text;
    int skipped;
    int line_text;
  };
  const Case cases[] = {
      {"  ; c", 5, 0}, {";;", 2, 1}, {" ;;x", 4, 1}, {"; ;x", 4, 0}, {";", 1, 0}, {"  X;", 0, 0}, {"", 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    point_at(c.text);
    // Cleared by hand so that a flag set by the previous case cannot pass for this one's.
    context->line_text = 0;
    const char* start = context->cursor;
    EXPECT_EQ(kvr_parser_skip_comment(*context), c.skipped);
    EXPECT_EQ(context->cursor - start, c.skipped);
    EXPECT_EQ(context->line_text, c.line_text);
  }
}

TEST_F(LexLine, SpacesAndEndOfLine) {
  point_at(" \t\v\xA0\r\nX");
  EXPECT_EQ(kvr_parser_skip_spaces(*context), 6);
  EXPECT_EQ(kvr_parser_rest(*context), "X");
  EXPECT_FALSE(kvr_parser_at_comment(*context));
  // Before the end of the line the result is -1 and no byte is written. Once X is stepped over,
  // the same call returns 1 and writes the single byte 205.
  EXPECT_EQ(kvr_parser_end_of_line(*context), -1);
  EXPECT_EQ(context->line.length, 0);
  ++context->cursor;
  EXPECT_EQ(kvr_parser_skip_spaces(*context), 0);
  EXPECT_EQ(kvr_parser_end_of_line(*context), 1);
  ASSERT_EQ(context->line.length, 1);
  EXPECT_EQ(context->line.data[0], 205);
}

// The numbers are fixed along with the texts. "ZZDUMP" stands at both 1 and 43, so a text alone
// does not identify its entry.
TEST(LexSyntaxWords, TheTableKeepsItsNumbering) {
  struct Case {
    SyntaxWord word;
    int number;
    const char* text;
  };
  const Case cases[] = {
      {sw_not_space, 0, "NOT SPACE"},       {sw_zzdump, 1, "ZZDUMP"},         {sw_command, 3, "COMMAND"},
      {sw_break_argument, 25, "BREAK ARGUMENT"}, {sw_name_required, 29, "NAME REQUIRED"},
      {sw_close_paren_expected, 36, ") EXPECTED"}, {sw_end_of_line, 38, "END OF LINE"},
      {sw_zzdump_again, 43, "ZZDUMP"},      {sw_do_argumentless, 47, "DO ARGUMENTLESS"},
      {sw_quit, 59, "QUIT"},                {sw_for_argument_limit, 70, "FOR ARGUMENT LIMIT"},
      {sw_h, 76, "H"},                      {sw_break, 78, "BREAK"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(static_cast<int>(c.word), c.number);
    EXPECT_STREQ(kvr_parser_syntax_word(c.word), c.text);
  }
}

TEST(LexSyntaxWords, RaisingRecordsKindWordShownTextAndPlace) {
  // The exception carries the kind; text, value and place are read from the error state, where the
  // place is joined as name, star and number.
  const mexception e = test::raised_exception([] { kvr_parser_raise_syntax(sw_not_space, "kvr_parser_utils", 243, "W X"); });
  EXPECT_EQ(e.kind, ek_syntax);
  const ErrorState& s = rt_error_state();
  EXPECT_EQ(s.text, "NOT SPACE");
  EXPECT_EQ(s.value, "W X");
  EXPECT_EQ(s.place, "kvr_parser_utils*243");
  EXPECT_EQ(s.ecode_item, ",ZSYNTAX,");
  // A later error without a text does not keep the old one.
  test::raised([] { rt_raise_kind(ek_maxstring, "m", 1); });
  EXPECT_EQ(rt_error_state().text, "");
  EXPECT_EQ(rt_error_state().value, "");
}

}  // namespace
}  // namespace kovra
