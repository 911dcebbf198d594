// A fixture that compiles texts with one compile routine and keeps what came of it.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "engine/compiler/kvr_parser_context.h"
#include "engine/compiler/kvr_parser_expr.h"
#include "engine/compiler/kvr_parser_lex.h"
#include "engine/core/rt_error.h"
#include "tests/compiler/tape_bytes.h"

namespace kovra::test {

using CompileRoutine = std::function<int(ParserContext&)>;

struct Compiled {
  int result = 0;
  std::size_t rest = 0;  // characters after the cursor
  Bytes code;
  std::string error;  // "KIND word" of a raised error
  std::string place;
};

class CompileTest : public testing::Test {
 protected:
  Compiled compile(const std::string& text, const CompileRoutine& routine) {
    source.assign({uint8_t(text.size()), uint8_t(text.size() >> 8)});
    for (const char ch : text) source.push_back(uint8_t(ch));
    kvr_parser_init(*context);
    kvr_parser_set_source(*context, rt_var_at(source.data()));
    Compiled out;
    try {
      out.result = routine(*context);
    } catch (const mexception&) {
      const ErrorState& s = rt_error_state();
      out.error = std::string(rt_error_kind_name(s.kind)) + (s.text.empty() ? "" : " " + s.text);
      out.place = s.place;
    }
    out.rest = kvr_parser_remaining(*context);
    out.code.assign(context->line.data, context->line.data + context->line.length);
    return out;
  }
  Compiled expr(const std::string& text) { return compile(text, kvr_parser_compile_expr); }

  // Each text compiles whole into the expected tape.
  void expect_tapes(const CompileRoutine& routine, const std::vector<std::pair<std::string, Bytes>>& cases) {
    for (const auto& [text, expected] : cases) {
      SCOPED_TRACE(text);
      const Compiled c = compile(text, routine);
      EXPECT_EQ(c.error, "");
      EXPECT_EQ(c.result, int(text.size()));
      EXPECT_EQ(c.code, expected);
    }
  }
  void expect_tapes(const std::vector<std::pair<std::string, Bytes>>& cases) {
    expect_tapes(kvr_parser_compile_expr, cases);
  }
  // Each text fails, with the cursor and the tape put back.
  void expect_failures(const CompileRoutine& routine, const std::vector<std::string>& texts) {
    for (const std::string& text : texts) {
      SCOPED_TRACE(text);
      const Compiled c = compile(text, routine);
      EXPECT_EQ(c.error, "");
      EXPECT_LE(c.result, 0);
      EXPECT_EQ(c.rest, text.size());
      EXPECT_TRUE(c.code.empty());
    }
  }
  void expect_failures(const std::vector<std::string>& texts) { expect_failures(kvr_parser_compile_expr, texts); }
  // Each text raises: "KIND word".
  void expect_errors(const std::vector<std::pair<std::string, std::string>>& cases) {
    for (const auto& [text, error] : cases) {
      SCOPED_TRACE(text);
      EXPECT_EQ(expr(text).error, error);
    }
  }

  ParserContextPtr context = kvr_parser_new_context();
  std::vector<uint8_t> source;
};

// The last error as "KIND WORD [shown text] place".
inline std::string last_error() {
  const ErrorState& s = rt_error_state();
  return std::string(rt_error_kind_name(s.kind)) + " " + s.text + " [" + s.value + "] " + s.place;
}

// A fixture for whole lines: a context and source texts on the StringStack.
class LineCompileTest : public testing::Test {
 protected:
  void TearDown() override { rt_var_stack_restore(mark); }
  const Value* text(const std::string& s) { return rt_var_push_bytes(s.size(), s.data()); }

  ParserContextPtr context = kvr_parser_new_context();
  StackMark mark = rt_var_stack_mark();
};

}  // namespace kovra::test
