// Expressions run by the interpreter: operators, short circuits, $SELECT, and the
// errors they raise.
#include <string>
#include <vector>

#include "engine/core/rt_oper.h"
#include "engine/runtime/interp/rt_error_frames.h"
#include "tests/runtime/interpreter_fixture.h"
#include "tests/support/value_helpers.h"

namespace kovra {
namespace {

using test::Bytes;
using test::InterpreterTest;

using InterpExprTest = InterpreterTest;

struct WrittenCase {
  const char* line;
  const char* written;
};

void expect_written(InterpreterTest& t, std::initializer_list<WrittenCase> cases) {
  for (const WrittenCase& c : cases) {
    SCOPED_TRACE(c.line);
    const test::Outcome outcome = t.run(c.line);
    EXPECT_EQ(outcome.error, "");
    EXPECT_EQ(t.device.output, c.written);
    t.device.output.clear();
  }
}

TEST_F(InterpExprTest, ArithmeticWritesCanonicNumbers) {
  expect_written(*this, {
                            {"W 1+2", "3"},
                            {"W 7-2", "5"},
                            {"W 2147483647+1", "2147483648"},
                            {"W 100000*100000", "10000000000"},
                            {"W 1/3", ".333333333333"},
                            {"W 6/3", "2"},
                            {"W 7\\2,\" \",-7\\2", "3 -3"},
                            {"W -7#3,\" \",7#-3,\" \",5.5#2", "2 -2 1.5"},
                            {"W 2**10,\" \",2**-1,\" \",-2**3", "1024 .5 -8"},
                            {"W $ZPOWER(2,3)", "8"},
                            {"W -\"3a\",\" \",+\"3abc\",\" \",-\"\"", "-3 3 0"},
                            {"W '\"abc\",'\"1\",'0", "101"},
                            {"W \"3\"+\"4\"", "7"},
                            {"W \"a\"_1_\"b\"_2.50", "a1b2.5"},
                        });
}

// The operators' fast path (two int32 operands) and their general path (the same numbers
// as strings) write the same, at the int32 boundaries and with every sign.
TEST_F(InterpExprTest, IntegerFastPathWritesWhatTheGeneralPathWrites) {
  const char* operands[] = {"-2147483647-1", "-2147483646-1", "-46341", "-7", "-1", "0",
                            "1",             "3",           "46341",  "2147483646", "2147483646+1"};
  const char* signs[] = {"+", "-", "*", "#", "\\"};
  for (const char* a : operands) {
    for (const char* b : operands) {
      for (const char* sign : signs) {
        const std::string set = std::string("S a=") + a + ",b=" + b + ",x=a_\"\",y=b_\"\" ";
        const std::string fast = set + "W a" + sign + "b";
        const std::string general = set + "W x" + sign + "y";
        SCOPED_TRACE(fast);
        const test::Outcome slow_outcome = run(general);
        const std::string slow_written = device.output;
        device.output.clear();
        const test::Outcome fast_outcome = run(fast);
        EXPECT_EQ(fast_outcome.error, slow_outcome.error);
        EXPECT_EQ(device.output, slow_written);
        device.output.clear();
      }
    }
  }
  run("K a,b,x,y");
}

TEST_F(InterpExprTest, RelationsAndTheirNegations) {
  expect_written(*this, {
                            {"W 2>1,1>2,2<10,\"10\">\"9\"", "1011"},
                            {"W 1'>2,2'<1,1'<2", "110"},
                            {"W 1=1,1=\"1\",1=\"1.0\",\"a\"'=\"b\"", "1101"},
                            {"W 1&0,1&2,0!0,0!\"3x\"", "0101"},
                            {"W 1'&0,0'!0", "11"},
                            {"W 1!!0,1!!1,1'!!1", "101"},
                            {"W \"abc\"[\"b\",\"abc\"[\"\",\"a\"[\"b\",\"a\"'[\"b\"", "1101"},
                            {"W \"b\"]\"a\",\"a\"]\"b\",\"b\"']\"a\",\"ab\"]\"a\"", "1001"},
                            {"W \"b\"]=\"b\",\"a\"]=\"b\",\"a\"']=\"b\"", "101"},
                            {"W 2]]10,10]]2,\"a\"]]9,\"\"]]0", "0110"},
                            {"W 2]]=2,1]]=2,1']]=2", "101"},
                        });
}

// The right side of && and || is code that would raise if it ran (y and x are not
// readable yet), so a result without an error shows it was jumped over.
TEST_F(InterpExprTest, ShortCircuitsDecideWithoutTheRightSide) {
  expect_written(*this, {
                            {"W 0&&y", "0"},
                            {"W 1||x", "1"},
                            {"W 0'&&y", "1"},
                            {"W 1'||x", "0"},
                            {"W 1&&2", "2"},
                            {"W 1&&\"abc\"", "abc"},
                            {"W 0||5", "5"},
                            {"W 0||0", "0"},
                            {"W 1'&&0,1'&&7", "10"},
                            {"W 0'||0,0'||7", "10"},
                        });
  EXPECT_EQ(run("W 1&&y").error, "UNDEFINED") << "the right side does run when it decides";
  EXPECT_EQ(run("W 0||x").error, "UNDEFINED");
}

TEST_F(InterpExprTest, SelectTakesTheFirstTrueCondition) {
  expect_written(*this, {
                            {"W $S(1:\"a\",1:\"b\")", "a"},
                            {"W $S(0:\"a\",\"2x\":\"b\")", "b"},
                            {"W $S(0:\"a\",0:\"b\",1:3)", "3"},
                        });
}

TEST_F(InterpExprTest, ErrorsOfOperatorsReachTheCaller) {
  const struct {
    const char* line;
    const char* error;
    const char* ecode;
  } cases[] = {
      {"W $S(0:1)", "SELECT", ",M4,"},
      {"W 1/0", "DIVIDE", ",M9,"},
      {"W 1\\0", "DIVIDE", ",M9,"},
      {"W 1#0", "DIVIDE", ",M9,"},
      {"W 0**0", "ILLEGAL VALUE", ",ZILLEGAL VALUE,"},
      {"W \"a\",1/0,\"b\"", "DIVIDE", ",M9,"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    rt_error_clear();
    const test::Outcome outcome = run(c.line);
    EXPECT_EQ(outcome.error, c.error);
    EXPECT_EQ(ecode(), c.ecode);
  }
  EXPECT_EQ(device.output, "a") << "what ran before the error stays written";
}

TEST_F(InterpExprTest, ConcatenationStopsAtTheLongestString) {
  const std::string half(16384, 'x');
  const Value* a = rt_var_push_bytes(half.size(), half.data());
  const Value* b = rt_var_push_bytes(half.size() - 1, half.data());
  EXPECT_EQ(rt_var_string_length(rt_func_concat_strings(a, b)), 32767u);
  EXPECT_EQ(test::raised([&] { rt_func_concat_strings(a, a); }), "MAXSTRING ,ZMAXSTRING, rt_oper*104");
}

// Every layout of the two operands gives the same bytes: the right one pushed just behind
// the left (its bytes moved down over its header), the left one last on the StringStack
// (the right text appended), and neither (a new string), for lengths around the sizes
// that bytes move in.
TEST_F(InterpExprTest, ConcatenationJoinsTheBytesInEveryLayout) {
  const std::size_t lengths[] = {0, 1, 2, 3, 4, 7, 8, 9, 15, 16, 17, 31, 32, 33, 34, 64};
  auto text = [](std::size_t n, char first) {
    std::string t;
    for (std::size_t i = 0; i < n; ++i) t.push_back(char(first + i % 26));
    return t;
  };
  for (const std::size_t la : lengths)
    for (const std::size_t lb : lengths) {
      const std::string a = text(la, 'a');
      const std::string b = text(lb, 'A');
      SCOPED_TRACE(std::to_string(la) + "+" + std::to_string(lb));
      const Value* left = test::pushed_string(a);
      const Value* right = test::pushed_string(b);
      EXPECT_EQ(rt_var_string_view(rt_func_concat_strings(left, right)), a + b) << "right behind left";
      right = test::pushed_string(b);
      left = test::pushed_string(a);
      EXPECT_EQ(rt_var_string_view(rt_func_concat_strings(left, right)), a + b) << "left at the top";
      left = test::pushed_string(a);
      right = test::pushed_string(b);
      test::pushed_string("z");
      EXPECT_EQ(rt_var_string_view(rt_func_concat_strings(left, right)), a + b) << "a new string";
      EXPECT_EQ(rt_var_string_view(rt_func_concat_strings(left, test::pushed_int(-123456))), a + "-123456");
      rt_var_stack_reset();
    }
}

// $SELECT-like control codes and the argument postconditional of XECUTE in hand-made
// tapes: the jumps count from the byte after their operand.
TEST_F(InterpExprTest, JumpsAndConditionalDispatch) {
  using test::cat;
  using test::i32;
  using test::op;
  using test::str;
  const struct {
    const char* what;
    Bytes code;
    const char* written;
  } cases[] = {
      {"jump8 over a write", cat({op({121, 6}), str("no"), op({4}), str("yes"), op({4})}), "\"yes\""},
      {"jump16 over a write", cat({op({122, 6, 0}), str("no"), op({4}), str("yes"), op({4})}), "\"yes\""},
      {"jump_false taken", cat({i32(0), op({118, 6}), str("no"), op({4})}), ""},
      {"jump_false not taken", cat({i32(2), op({119, 0, 0}), str("on"), op({4})}), "\"on\""},
      {"if_then true dispatches its op", cat({str("x"), i32(1), op({217, 4})}), "\"x\""},
      {"if_then false drops the operand", cat({str("x"), i32(0), op({217, 4}), str("y"), op({4})}), "\"y\""},
      {"skip8 steps over its byte", cat({op({198, 34}), str("s"), op({4})}), "\"s\""},
      {"nop", cat({op({0, 0}), str("n"), op({4})}), "\"n\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const test::Outcome outcome = run_tape(c.code);
    EXPECT_EQ(outcome.error, "");
    EXPECT_EQ(outcome.written, c.written);
  }
}

// Code compiled at run time ends with op 109, which puts the tape's read position and
// length back, so the caller's code goes on after it.
TEST_F(InterpExprTest, ReturnCodePutsTheTapeBack) {
  using test::cat;
  using test::op;
  using test::str;
  // 0: jump to 9; 3: write "b" and end the line; 9: write "run", then back to 3 with the
  // tape's length cut to 9.
  const Bytes code = cat({op({122, 6, 0}), str("b"), op({4, 205}), str("run"), op({4, 109, 3, 0, 0, 0, 9, 0, 0, 0})});
  ASSERT_EQ(code.size(), 25u);
  const test::Outcome outcome = run_tape(code);
  EXPECT_EQ(outcome.error, "");
  EXPECT_EQ(outcome.written, "\"run\",\"b\"");
  EXPECT_EQ(exec->tape.length, 9);
}

}  // namespace
}  // namespace kovra
