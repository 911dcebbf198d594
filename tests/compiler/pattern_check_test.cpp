/*
 * Compiles the pattern-match operators ? and '? and compares the resulting tape. A pattern written
 * out is checked at compile time and emitted as a string literal ahead of opcode 89, or 90 when
 * negated. An indirect pattern has its text only at run time, so its expression is compiled
 * instead, followed by 91. The tests go through compile(), whose empty result stands for failure,
 * and may then ask the context what was put back.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/compiler/kvr_parser_context.h"
#include "engine/compiler/kvr_parser_expr.h"
#include "engine/compiler/kvr_parser_lex.h"
#include "engine/core/rt_error.h"
#include "tests/compiler/tape_bytes.h"

namespace kovra {
namespace {

using namespace test;  // the tape pieces

class PatternCheckTest : public testing::Test {
 protected:
  // The tape of the whole text as one expression; empty when it does not compile whole.
  Bytes compile(const std::string& text) {
    // The source is laid out as a counted string, length low byte first. The buffer is a member
    // because a test still asks the context about its source after compile() has returned.
    source.assign({uint8_t(text.size()), uint8_t(text.size() >> 8)});
    source.insert(source.end(), text.begin(), text.end());
    kvr_parser_init(*context);
    kvr_parser_set_source(*context, rt_var_at(source.data()));
    // A smaller count means text was left over, which is a failure here too.
    if (kvr_parser_compile_expr(*context) != int(text.size())) return {};
    return Bytes(context->line.data, context->line.data + context->line.length);
  }

  ParserContextPtr context = kvr_parser_new_context();
  std::vector<uint8_t> source;
};

TEST_F(PatternCheckTest, ValidPatternsEmitTheirTextAsAStringLiteral) {
  const std::vector<std::string> patterns = {
      "3N", "1.3L", ".L", ".E", "1A.N", "1'N", "2\"ab\"", "1(1\"x\",2N)", "3N1\"a\"\"b\"", "1.3Lu", "0.1e",
      "1ACELNPU", "1'A'C'L'N'P'U", "1\"\"", "1(1(1A,1N),.P)", "32767N", "5.2N",
      // groups of one alternative
      "1(1N)", "2(1L)", "7N.1(1\".\"1.N)", ".(2N1\"-\")", "1(1(3L))",
  };
  for (const std::string& p : patterns) {
    SCOPED_TRACE(p);
    EXPECT_EQ(compile("X?" + p), cat({local("X"), counted(218, p), {89}}));
    EXPECT_EQ(compile("X'?" + p), cat({local("X"), counted(218, p), {90}}));
  }
}

TEST_F(PatternCheckTest, ThePatternEndsWhereNoFurtherAtomParses) {
  // The quote in 3N'=1 does not start a negated code, so the pattern stops at 3N and '= becomes
  // opcode 45.
  const std::vector<std::pair<std::string, Bytes>> cases = {
      {"X?3N_Y", cat({local("X"), counted(218, "3N"), {89}, local("Y"), {14}})},
      {"X?3N'=1", cat({local("X"), counted(218, "3N"), {89, 218, 0xFF, 0xFF, 1, 0, 0, 0, 45}})},
      {"X?1N.2A&Y", cat({local("X"), counted(218, "1N.2A"), {89}, local("Y"), {27}})},
      {"X?@P", cat({local("X"), local("P"), {91, 89}})},
      {"X'?@(P_\"N\")", cat({local("X"), local("P"), counted(218, "N"), {14, 91, 90}})},
  };
  for (const auto& [text, expected] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(compile(text), expected);
  }
}

TEST_F(PatternCheckTest, InvalidPatternsFailTheExpressionAndPutTheTapeBack) {
  const std::vector<std::string> patterns = {
      "", "N", "1", "1'E", "1'e", "1Z", "1()", "1(1N,)", "1(,1N)", "1(1N,1A", "1\"ab", "32768N", "1.40000N",
      "@", "1.", "'N",
  };
  for (const std::string& p : patterns) {
    SCOPED_TRACE(p);
    const std::string text = "X?" + p;
    EXPECT_TRUE(compile(text).empty());
    EXPECT_EQ(context->line.length, 0);
    EXPECT_EQ(kvr_parser_remaining(*context), text.size());
  }
}

TEST_F(PatternCheckTest, DeeplyNestedAlternationsDoNotParse) {
  std::string nested = "1N";
  // A round adds six characters, giving 1202 at 200 levels and 302 at the 50 below. Too much depth
  // comes back as a failed compile, not as an exception.
  for (int i = 0; i < 200; ++i) nested = "1(" + nested + ",1A)";
  EXPECT_TRUE(compile("X?" + nested).empty());
  std::string shallow = "1N";
  for (int i = 0; i < 50; ++i) shallow = "1(" + shallow + ",1A)";
  EXPECT_EQ(compile("X?" + shallow), cat({local("X"), counted(218, shallow), {89}}));
}

}  // namespace
}  // namespace kovra
