/*
 * Checks the expression parser from operators and literals to references, indirection, limits and
 * random input. Most tests compile a text through the fixture and compare the tape byte by byte;
 * where that would be unwieldy, jumps_land walks the tape and checks where its jumps end. The
 * tests keep three outcomes apart: a tape with the number of characters taken, a plain failure
 * that leaves the text unread and writes no code, and a raised error with its name.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "engine/compiler/kvr_parser_context.h"
#include "engine/compiler/kvr_parser_expr.h"
#include "engine/compiler/kvr_parser_lex.h"
#include "engine/core/rt_error.h"
#include "tests/support/value_helpers.h"
#include "tests/compiler/compile_fixture.h"
#include "tests/support/swapped_upcall.h"
#include "engine/storage/shared/db_wait_checks.h"

namespace kovra {
namespace {

using namespace test;  // the tape pieces

// Operand bytes after the opcode at code[i] of a run-time-mode tape, or -1 when unknown.
int expr_operand_size(const Bytes& code, std::size_t i) {
  // Reads the low byte first and gives 0 where the tape is too short, so a cut-off operand still
  // yields a size that the caller can reject.
  auto u16 = [&](std::size_t at) { return at + 1 < code.size() ? code[at] | code[at + 1] << 8 : 0; };
  switch (code[i]) {
    case 218: {
      // A first word below 0x8000 is the length of the text that follows: "ab" takes 2 + 2 bytes.
      // 0xFFFF is followed by four bytes, and any other high value by eight.
      const int h = u16(i + 1);
      if (h < 0x8000) return 2 + h;
      return h == 0xFFFF ? 6 : 10;
    }
    case 226: case 227: case 228: case 229: return 2 + u16(i + 1);
    case 188: case 239: return 4 + u16(i + 3);
    case 33: case 35: case 128: case 130: case 132: case 134: case 254: return 1;
    case 129: case 131: case 133: case 135: return 2;
    default: return 0;
  }
}

// Every jump must land on an opcode boundary or the end of the tape.
::testing::AssertionResult jumps_land(const Bytes& code) {
  std::set<std::size_t> starts;
  // Jumps are collected first and checked later because they go forward, to opcodes the walk has
  // not reached yet.
  std::vector<std::pair<std::size_t, std::size_t>> jumps;  // where, target
  for (std::size_t i = 0; i < code.size();) {
    starts.insert(i);
    const std::size_t next = i + 1 + std::size_t(expr_operand_size(code, i));
    // Must come before the distance is read: it ensures that the jump's operand bytes exist.
    if (next > code.size()) return ::testing::AssertionFailure() << "operand past the end at " << i;
    if (code[i] >= 128 && code[i] <= 135) {
      // Even opcodes carry a one-byte distance, odd ones two bytes, low byte first. The distance
      // counts from the end of the jump's operands: 128 at 10 with distance 6 has next 12 and
      // lands on 18.
      const std::size_t distance = code[i] % 2 == 0 ? code[i + 1] : code[i + 1] | code[i + 2] << 8;
      jumps.push_back({i, next + distance});
    }
    i = next;
  }
  for (auto [where, target] : jumps) {
    if (target != code.size() && !starts.count(target))
      return ::testing::AssertionFailure() << "jump at " << where << " lands inside an opcode at " << target;
  }
  return ::testing::AssertionSuccess();
}

using ExprTest = CompileTest;

// The text of first goes before the first number only: list("X(", 3) gives "X(1,2,3".
std::string list(const std::string& first, int count) {
  std::string s;
  for (int i = 1; i <= count; ++i) s += (i == 1 ? first : ",") + std::to_string(i);
  return s;
}
Bytes ints(int count) {
  Bytes b;
  for (int i = 1; i <= count; ++i) b = cat({b, i32(i)});
  return b;
}

// No operator has precedence: "1+2*3" adds 2, then multiplies by 3, which makes 9. A unary
// operator applies to the operand right after it, so "-2**2" squares -2. Pairs with one meaning
// share an opcode, as "<=" and "'>" do with 40.
TEST_F(ExprTest, BinaryOperatorsApplyStrictlyLeftToRight) {
  expect_tapes({
      {"1+2*3", cat({i32(1), int_op(242, 2), int_op(244, 3)})},
      {"1+(2*3)", cat({i32(1), i32(2), int_op(244, 3), op({15})})},
      {"-2**2", cat({i32(2), op({23}), i32(2), op({21})})},
      {"-5", cat({i32(5), op({23})})},
      {"'A=B", cat({local("A"), op({24}), local("B"), op({29})})},
      {"A'=B", cat({local("A"), local("B"), op({45})})},
      {"8\\3#2/1_0-4", cat({i32(8), int_op(246, 3), int_op(245, 2), i32(1), op({18}), i32(0), op({14}),
                            int_op(243, 4)})},
      // Only an int32 constant alone is taken by the operator.
      {"A+2147483647-2147483648*-1", cat({local("A"), int_op(242, INT32_MAX), i64(2147483648), op({16}), i32(1),
                                          op({23}), op({17})})},
      {"A+1.5-\"2\"*(3)#B\\(4+C)", cat({local("A"), dbl(1.5), op({15}), str("2"), op({16}), int_op(244, 3),
                                        local("B"), op({19}), i32(4), local("C"), op({15}), op({20})})},
      {"+A<B>C", cat({local("A"), op({22}), local("B"), op({26}), local("C"), op({25})})},
      {"A<=B'<C>=D'>E", cat({local("A"), local("B"), op({40}), local("C"), op({42}), local("D"), op({42}),
                             local("E"), op({40})})},
      {"A&B'&C!D'!E", cat({local("A"), local("B"), op({27}), local("C"), op({43}), local("D"), op({28}),
                           local("E"), op({44})})},
      {"A[B'[C]D']E", cat({local("A"), local("B"), op({37}), local("C"), op({46}), local("D"), op({38}),
                           local("E"), op({47})})},
      {"A]]B']]C", cat({local("A"), local("B"), op({39}), local("C"), op({48})})},
      {"A]=B']=C]]=D']]=E", cat({local("A"), local("B"), op({254, 164}), local("C"), op({254, 163}), local("D"),
                                 op({254, 162}), local("E"), op({254, 161})})},
      {"A!!B'!!C", cat({local("A"), local("B"), op({254, 166}), local("C"), op({254, 165})})},
      {"\"a\"\"b\"_\"\"", cat({str("a\"b"), str(""), op({14})})},
  });
}

// The bar has to end an expression so that "^|1|G" can read its environment. In "1.E5" no digit
// follows the dot, so the number ends before it.
TEST_F(ExprTest, ExpressionsStopAtTerminatorsAndAnEnvironmentBar) {
  for (const char* text : {"1,2", "1)", "1 2", "1:2", "1^2", "1@2", "1$2", "1|2", "1.E5"}) {
    SCOPED_TRACE(text);
    const Compiled c = expr(text);
    EXPECT_EQ(c.result, 1);
    EXPECT_EQ(c.code, i32(1));
  }
}

// There is no partial match here, although "1" or "A" alone would compile: an operator without its
// right operand, or a character such as ";" that cannot end an expression, fails the whole text.
TEST_F(ExprTest, MalformedExpressionsFailAndPutEverythingBack) {
  expect_failures({"", "1;2", "A'<=B", "A'>=B", "1+", "(1", "(1+)", "\"abc", "1'", "1|", "A'B", "\"a\"\"",
                   "1E", "$$", "$$X(", ")"});
}

// Three bytes go to the opcode and the length, so code_length must be at least 3; with 5 the text
// is "xx".
Bytes right_operand(std::size_t code_length) {
  // A string literal whose code is exactly code_length bytes.
  return str(std::string(code_length - 3, 'x'));
}

TEST_F(ExprTest, ShortCircuitJumpsSkipTheRightOperandInEitherWidth) {
  struct Form {
    const char* text;
    int narrow;
    // Opcode after the right operand: 0 for the plain forms, 24 for the negated ones.
    int trailing;
  };
  const Form forms[] = {{"&&", 128, 0}, {"||", 130, 0}, {"'&&", 132, 24}, {"'||", 134, 24}};
  for (const Form& f : forms) {
    for (const std::size_t right : {5u, 254u, 255u, 300u}) {
      const std::string literal = std::string(1, '"').append(right - 3, 'x').append(1, '"');
      const std::string text = std::string("A") + f.text + literal;
      SCOPED_TRACE(std::string(f.text) + " " + std::to_string(right));
      // The trailing opcode is skipped together with the right operand. An operand of 254 bytes
      // gives 255, the largest one-byte distance; 255 gives 256, written as 0 and 1 in the wide
      // form.
      const std::size_t d = right + 1;
      const Bytes jump = right <= 254 ? op({f.narrow, int(d)}) : op({f.narrow + 1, int(d & 0xFF), int(d >> 8)});
      const Compiled c = expr(text);
      EXPECT_EQ(c.code, cat({local("A"), jump, right_operand(right), op({f.trailing})}));
      EXPECT_TRUE(jumps_land(c.code));
    }
  }
}

TEST_F(ExprTest, NestedShortCircuitJumpsLandOnOpcodeBoundaries) {
  // Its 403 bytes of code force two-byte distances on jumps across it, and a wider inner jump in
  // turn lengthens what an outer one must skip.
  const std::string wide = std::string(1, '"').append(400, 'w').append(1, '"');
  for (const std::string& text : std::vector<std::string>{
           "A&&B||C'&&D'||E", "A&&(B||(C'&&D))&&E", "(A&&" + wide + ")||(" + wide + "'&&B)",
        "A&&B_" + wide + "||X(1,2)&&^G(\"a\"_(C||D))", "A&&(B&&(C&&(D&&(E&&" + wide + "))))"}) {
    SCOPED_TRACE(text);
    const Compiled c = expr(text);
    // A parse that stopped early could leave a tape with no jump in it, which would pass the next
    // check untested.
    ASSERT_EQ(c.result, int(text.size()));
    EXPECT_TRUE(jumps_land(c.code));
  }
}

// The value picks the type, not the spelling: "1E3" and "1.000" are whole and become int32,
// 2147483648 needs int64, and 9223372036854775808, one past the int64 maximum, becomes a double.
TEST_F(ExprTest, NumericLiteralsBecomeTheSmallestTypedValue) {
  expect_tapes({
      {"0", i32(0)},
      {"007", i32(7)},
      {"2147483647", i32(2147483647)},
      {"2147483648", i64(2147483648)},
      {"9223372036854775807", i64(INT64_MAX)},
      {"9223372036854775808", dbl(9223372036854775808.0)},
      {"123456789012345678901234", dbl(123456789012345678901234.0)},
      {"1.5", dbl(1.5)},
      {".5", dbl(0.5)},
      {"1E3", i32(1000)},
      {"1.5e1", i32(15)},
      {"25E-1", dbl(2.5)},
      {"1E18", i64(1000000000000000000)},
      {"1E19", dbl(1e19)},
      {"1.000", i32(1)},
  });
}

TEST_F(ExprTest, LiteralExponentOf308OrMoreRaisesMaxnumber) {
  // 1E308 would still fit a double, so this limit is narrower than the range of the type.
  expect_errors({{"1E308", "MAXNUMBER"}, {"2+1E999", "MAXNUMBER"}});
  expect_tapes({{"1E307", dbl(1e307)}});
}

// The digits are a 64-bit pattern and higher ones are dropped, so #1FFFFFFFFFFFFFFFF gives -1 just
// as sixteen F's do. #FFFFFFFF7FFFFFFF is -2147483649, one below the int32 range, and stays int64.
// In "1##A" the first "#" is the operator and the second opens the literal.
TEST_F(ExprTest, HexadecimalLiteralsAtTheirBounds) {
  expect_tapes({
      {"#FF", i32(255)},
      {"#ff", i32(255)},
      {"#0", i32(0)},
      {"#7FFFFFFF", i32(INT32_MAX)},
      {"#80000000", i64(2147483648)},
      {"#FFFFFFFF", i64(4294967295)},
      {"#1FFFFFFFF", i64(8589934591)},
      {"#7FFFFFFFFFFFFFFF", i64(INT64_MAX)},
      {"#8000000000000000", i64(INT64_MIN)},
      {"#FFFFFFFFFFFFFFFF", i32(-1)},
      {"#1FFFFFFFFFFFFFFFF", i32(-1)},
      {"#FFFFFFFF80000000", i32(INT32_MIN)},
      {"#FFFFFFFF7FFFFFFF", i64(-2147483649)},
      {"1##A", cat({i32(1), int_op(245, 10)})},
  });
  expect_failures({"#", "#G", "1#"});
}

// A subscripted reference pushes its name, the subscripts, then 35 with their count; 241 at the
// end turns the reference into its value. An environment is pushed before the name, which then
// takes 227 instead of 226. After "@X@" the count goes with 33. The unknown name in "^$FOO(1)"
// leaves no code for its subscript.
TEST_F(ExprTest, LocalGlobalNakedEnvironmentAndIndirectReferences) {
  expect_tapes({
      {"X", local("X")},
      {"%a1", local("%a1")},
      {"X(1)", cat({counted(229, "X"), i32(1), op({35, 1, 241})})},
      {"X(1,\"a\")", cat({counted(229, "X"), i32(1), str("a"), op({35, 2, 241})})},
      {"^G", cat({counted(226, "G"), op({241})})},
      {"^G(1,2)", cat({counted(226, "G"), i32(1), i32(2), op({35, 2, 241})})},
      {"^(1)", cat({op({159}), i32(1), op({35, 1, 241})})},
      {"^|\"DB\"|G(1)", cat({str("DB"), counted(227, "G"), i32(1), op({35, 1, 241})})},
      {"^|A_1|G", cat({local("A"), i32(1), op({14}), counted(227, "G"), op({241})})},
      {"^[\"DB\"]G", cat({str("DB"), counted(227, "G"), op({241})})},
      {"^$J(1)", cat({counted(228, "J"), i32(1), op({35, 1, 241})})},
      {"^$zs(1,2)", cat({counted(228, "zs"), i32(1), i32(2), op({35, 2, 241})})},
      {"^$FOO(1)", op({254, 169, 241})},
      {"@X", cat({local("X"), op({32, 241})})},
      {"@@X", cat({local("X"), op({32, 241, 32, 241})})},
      {"@X@(1)", cat({local("X"), op({32}), i32(1), op({33, 1, 241})})},
      {"@^G@(1,2)", cat({counted(226, "G"), op({32}), i32(1), i32(2), op({33, 2, 241})})},
      {"@(\"A\")@(1)", cat({str("A"), op({32}), i32(1), op({33, 1, 241})})},
  });
  // Too short for subscripts, or an SSVN without them: no reference there.
  for (const char* text : {"X(1", "^$J"}) {
    SCOPED_TRACE(text);
    EXPECT_LT(expr(text).result, int(std::strlen(text)));
  }
}

// The flag differs in meaning: false makes the first function leave out the closing 241, so the
// reference itself remains, and makes the second refuse the naked form. A rest of 4 shows that
// nothing of "^(1)" was taken.
TEST_F(ExprTest, WriteContextAndNakedPermissionChangeTheReference) {
  Compiled c = compile("X", [](ParserContext& p) { return kvr_parser_compile_glvn(p, false); });
  EXPECT_EQ(c.code, counted(229, "X"));
  c = compile("^(1)", [](ParserContext& p) { return kvr_parser_compile_gvn(p, false); });
  EXPECT_LE(c.result, 0);
  EXPECT_EQ(c.rest, 4u);
  EXPECT_TRUE(c.code.empty());
}

// Unlike the malformed texts that only fail, these raise an error. A missing subscript gives plain
// SYNTAX, while a subscript with neither a comma nor a bracket after it asks for ")".
TEST_F(ExprTest, BrokenReferencesRaiseTheirSyntaxErrors) {
  expect_errors({
      {"X(1,)", "SYNTAX"},
      {"X()  ", "SYNTAX"},
      {"X(1 2)", "SYNTAX ) EXPECTED"},
      {"^G(1", "SYNTAX ) EXPECTED"},
      {"^G(", "SYNTAX"},
      {"^(1;", "SYNTAX"},
      {"^$J(1 ", "SYNTAX ) EXPECTED"},
      {"^", "SYNTAX NAME"},
      {"^1", "SYNTAX NAME"},
      {"^|\"D\"|1", "SYNTAX NAME"},
      {"^|\"D\"|", "SYNTAX DATABASE NAME"},
      {"^|\"D\"", "SYNTAX DATABASE NAME"},
      {"^|;|G", "SYNTAX DATABASE NAME"},
      {"^[\"D\"G", "SYNTAX DATABASE NAME"},
  });
}

TEST_F(ExprTest, SixtyTwoSubscriptsCompileAndSixtyThreeRaiseMaxIndex) {
  for (const std::string head : {"X(", "^G(", "^(", "^$J(", "@X@("}) {
    SCOPED_TRACE(head);
    const Compiled ok = expr(head + list("", 62) + ")");
    EXPECT_EQ(ok.error, "");
    ASSERT_GE(ok.code.size(), 3u);
    // The count is the last byte but one because 241 closes each of these forms.
    EXPECT_EQ(ok.code[ok.code.size() - 2], 62);
    EXPECT_EQ(expr(head + list("", 63) + ")").error, "SYNTAX INDEX LIMIT MAX INDEX");
  }
  expect_tapes({{"X(" + list("", 62) + ")", cat({counted(229, "X"), ints(62), op({35, 62, 241})})}});
}

TEST_F(ExprTest, RoutineModeSharesOnePoolEntryPerLiteral) {
  const Compiled c = compile("\"ab\"_\"ab\"_X", [](ParserContext& p) {
    p.mode = pm_routine;
    return kvr_parser_compile_expr(p);
  });
  EXPECT_EQ(c.code, op({1, 0, 1, 0, 14, 237, 0, 0, 4, 14}));
}

// Unary operators count as nesting too, so a long run of "'" meets the limit as brackets do. The
// 500 brackets that pass leave only the constant, since brackets write no code of their own.
TEST_F(ExprTest, DeepNestingRaisesStacklimitInsteadOfOverflowing) {
  const std::string parens = std::string(5000, '(') + "1" + std::string(5000, ')');
  EXPECT_EQ(expr(parens).error, "STACKLIMIT");
  EXPECT_EQ(expr(std::string(20000, '\'') + "1").error, "STACKLIMIT");
  const std::string fine = std::string(500, '(') + "1" + std::string(500, ')');
  EXPECT_EQ(expr(fine).code, i32(1));
}

// Indirection nested in its forms: the value of the atom after "@" names the reference,
// and "@base@(...)" adds subscripts to the reference the base names, whatever the base is.
TEST_F(ExprTest, NestedIndirectionForms) {
  // Subscripts after "@" bind to the inner indirection: in "@@X@(1,2)" they go to "@X", and the
  // outer "@" is applied last. Brackets change that, as in "@(@X)@(Y)". When "@(2)" follows a
  // subscripted base such as X(1), the base's closing 241 is left out and 32 comes straight after
  // its count.
  expect_tapes({
      {"@(X)", cat({local("X"), op({32, 241})})},
      {"@X@(1)_@@X", cat({local("X"), op({32}), i32(1), op({33, 1, 241}), local("X"), op({32, 241, 32, 241}),
                          op({14})})},
      {"@@X@(1,2)", cat({local("X"), op({32}), i32(1), i32(2), op({33, 2, 241, 32, 241})})},
      {"@(@X)@(Y)", cat({local("X"), op({32, 241, 32}), local("Y"), op({33, 1, 241})})},
      {"@(@X@(1))", cat({local("X"), op({32}), i32(1), op({33, 1, 241, 32, 241})})},
      {"@^G", cat({counted(226, "G"), op({241, 32, 241})})},
      {"@^G(@X)@(1)", cat({counted(226, "G"), local("X"), op({32, 241, 35, 1, 32}), i32(1), op({33, 1, 241})})},
      // A subscripted local base: its value names the reference the subscripts go to.
      {"@X(1)@(2)", cat({counted(229, "X"), i32(1), op({35, 1, 32}), i32(2), op({33, 1, 241})})},
      {"@X(1,\"a\")@(Y,2)", cat({counted(229, "X"), i32(1), str("a"), op({35, 2, 32}), local("Y"), i32(2),
                                 op({33, 2, 241})})},
      {"@X(@Y(1)@(2))@(3)", cat({counted(229, "X"), counted(229, "Y"), i32(1), op({35, 1, 32}), i32(2),
                                 op({33, 1, 241, 35, 1, 32}), i32(3), op({33, 1, 241})})},
      {"@X(1)", cat({counted(229, "X"), i32(1), op({35, 1, 241, 32, 241})})},
      {"@\"A\"", cat({str("A"), op({32, 241})})},
      {"@^$J(1)", cat({counted(228, "J"), i32(1), op({35, 1, 241, 32, 241})})},
      {"@$$F", cat({str("F"), op({107, 107, 199, 202, 32, 241})})},
  });
  expect_failures({"@", "@@", "@+", "@(1", "@)", "@^$J"});
}

// Every form that nests through indirection compiles in one pass, two hundred deep:
// compiling each level's text again for each way it might be read would never end.
TEST_F(ExprTest, DeepIndirectionCompilesInOnePass) {
  constexpr int kDepth = 200;
  auto nest = [](const std::string& open, const std::string& inner, const std::string& close) {
    std::string text = inner;
    for (int i = 0; i < kDepth; ++i) text = open + text + close;
    return text;
  };
  Bytes indirections = local("X");
  for (int i = 0; i < kDepth; ++i) indirections = cat({indirections, op({32, 241})});
  expect_tapes({
      {nest("@", "X", ""), indirections},
      {nest("@(", "X", ")"), indirections},
  });
  for (const std::string& text : {nest("$$@", "X", ""), nest("$T(@", "X", "+1)"), nest("$T(@", "X", "^R)"),
                                  nest("$LB(@", "X", "+1)"), nest("$BITCOUNT(@", "X", "_1)"), nest("@$$@", "X", "@(1)"),
                                  nest("@(", "X", ")@(1)"), nest("@(", "^G", ")"), nest("@X(", "Y", ")@(1)"),
                                  nest("@X(", "Y", ")")}) {
    SCOPED_TRACE(text.substr(0, 24));
    const Compiled c = expr(text);
    EXPECT_EQ(c.error, "");
    EXPECT_EQ(c.result, int(text.size()));
  }
  const std::string closed = nest("@(", "X", ")");
  expect_failures({nest("@", "", ""), nest("$$@", "", ""), nest("@(", "X", ""), nest("@(", "X", ")@"),
                   closed.substr(0, closed.size() - 1)});
}

// A long compile looks at freeze and terminate requests and at Ctrl-C as it goes; an
// interrupt raised there ends the compile.
TEST_F(ExprTest, ALongCompileSeesTheSafePointAndCtrlC) {
  // Static so that the lambdas below, which capture nothing, can change them.
  static int safe_points = 0;
  static int interrupt_checks = 0;
  std::string text = "A";
  for (int i = 0; i < 5000; ++i) text += "+A";
  Compiled c;
  {
    const test::SwappedUpcall counting(db_safe_point_upcall, [] { ++safe_points; });
    const test::SwappedUpcall pressed(db_check_interrupt_upcall, [] {
      ++interrupt_checks;
      rt_raise_kind(ek_interrupt, "test", 1);
    });
    c = expr(text);
  }
  EXPECT_EQ(c.error, "INTERRUPT");
  // One each: the first interrupt check raises and ends the compile, so a second round of checks
  // is not reached.
  EXPECT_EQ(safe_points, 1);
  EXPECT_EQ(interrupt_checks, 1);
}

// Random and mutated texts only ever give a tape whose jumps land, a failure, or an
// M error.
TEST_F(ExprTest, FuzzedExpressionsGiveATapeOrAnMError) {
  const std::vector<std::string> pieces = {
      "X", "Y(", "^G", "^(", "^|\"D\"|", "^[", "]", "^$J(", "^$Q(", "1", "1.5E3", ".5", "#FF", "#",
      "\"a\"\"b\"", "\"", "(", ")", ",", "+", "-", "*", "**", "/", "\\", "#", "_", "'", "&", "&&", "!", "!!",
      "||", "|", "=", "<", ">", "<=", ">=", "[", "]]", "]=", "]]=", "?", "3N", ".E", "1(1\"x\",2N)", "'E",
      "@", "@X@(", "$", "$$", " ", ";", ":", "E", "%", "1E400", "9999999999999999999",
  };
  std::mt19937 random(20240601);
  // n must not be 0, since n - 1 would wrap to the largest size; the edit loop below therefore
  // stops once the text is empty.
  auto pick = [&](std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(random); };
  std::vector<std::string> compiled;
  int tapes = 0;
  for (int round = 0; round < 20000; ++round) {
    std::string text;
    // Even rounds string together 1 to 24 pieces. Odd rounds make up to 4 edits in a text that
    // compiled before, which keeps much of its structure; until one has compiled, they build from
    // pieces too.
    if (round % 2 == 0 || compiled.empty()) {
      for (std::size_t n = 1 + pick(24); n != 0; --n) text += pieces[pick(pieces.size())];
    } else {
      text = compiled[pick(compiled.size())];
      for (std::size_t n = 1 + pick(4); n != 0 && !text.empty(); --n) {
        const std::size_t at = pick(text.size());
        switch (pick(3)) {
          case 0: text[at] = char(pick(256)); break;
          case 1: text.erase(at, 1); break;
          default: text.insert(at, pieces[pick(pieces.size())]); break;
        }
      }
    }
    SCOPED_TRACE(text);
    const Compiled c = expr(text);
    if (c.result > 0 && c.error.empty()) {
      ++tapes;
      ASSERT_EQ(c.rest + std::size_t(c.result), text.size());
      ASSERT_TRUE(jumps_land(c.code));
      if (compiled.size() < 2000) compiled.push_back(text);
    } else if (c.error.empty()) {
      ASSERT_EQ(c.rest, text.size());
      ASSERT_TRUE(c.code.empty());
    }
    rt_var_stack_reset();
  }
  // Guards against a run where hardly any text compiles and the jump check has little to work on.
  EXPECT_GT(tapes, 1000);
}

}  // namespace
}  // namespace kovra
