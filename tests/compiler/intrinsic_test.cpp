/*
 * Checks the byte code the expression compiler makes of text starting with "$": functions, special
 * variables and calls to unknown $Z names. The table tests pair a source text with the tape it
 * must give, built from operand bytes and op bytes, so a changed opcode, operand order or count
 * byte shows as a mismatch. Other tests compile one text with expr() and look at its result, code,
 * error, place and rest. Two kinds of refusal are kept apart: a raised M error, and a plain
 * failure that leaves the tape empty and the text unread.
 */
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <utility>
#include <vector>

#include "engine/compiler/kvr_parser_context.h"
#include "engine/compiler/kvr_parser_expr.h"
#include "engine/compiler/kvr_parser_intrinsic.h"
#include "engine/compiler/kvr_parser_lex.h"
#include "engine/core/rt_error.h"
#include "tests/compiler/compile_fixture.h"

namespace kovra {
namespace {

using namespace test;  // the tape pieces

using IntrinsicTest = CompileTest;

// Operands stand in source order with the function's op after them. Op 107 fills the place of an
// argument left out where several forms share one op: $LI(L) gives L, 107, 107, 94, while
// $LI(1,2,3) gives three values and 94. Other functions have one op per argument count, such as
// $L(1) with 55 and $L(1,2) with 56. A third group puts the count behind the op, such as $C(1,2,3)
// with 62, 3.
TEST_F(IntrinsicTest, EveryFunctionCompilesToItsOpcode) {
  // S is loaded as a value, X is passed as a reference. The kind of the first argument can pick
  // the opcode: $BITCOUNT(X) ends in 254, 156 but $BITCOUNT(1) in 254, 114, and $BIT(X,1) ends in
  // 254, 155 but $BIT(1,2) in 254, 113.
  const Bytes s = local("S"), x = ref("X");
  // $BITLOGIC turns its operators into postfix: A&~B|C gives A, B, 254 117 for "~", 254 118 for
  // "&", C, 254 119 for "|", and 254 116 closes the function. The sign of -1 in $ORDER likewise
  // follows its operand, as op 23. In $LB(X,1+2,) the empty last place becomes 107 and still
  // counts, hence 93, 3; $LISTBUILD() is a list of one empty element, 107, 93, 1.
  expect_tapes({
      {"$BITCOUNT(X)", cat({x, op({107, 254, 156})})},
      {"$BITCOUNT(X,1)", cat({x, one, op({254, 156})})},
      {"$BITCOUNT(1)", cat({one, op({107, 254, 114})})},
      {"$BITCOUNT(S_1,2)", cat({s, one, op({14}), two, op({254, 114})})},
      {"$BITFIND(X,1)", cat({x, one, op({107, 107, 254, 157})})},
      {"$BITFIND(X,1,2)", cat({x, one, two, op({107, 254, 157})})},
      {"$BITFIND(X,1,2,3)", cat({x, one, two, three, op({254, 157})})},
      {"$BITFIND(\"a\",1)", cat({str("a"), one, op({107, 107, 254, 115})})},
      {"$BITLOGIC(A&~B|C)", cat({ref("A"), ref("B"), op({254, 117, 254, 118}), ref("C"), op({254, 119, 254, 116})})},
      {"$BITLOGIC(~(A|B)&C)", cat({ref("A"), ref("B"), op({254, 119, 254, 117}), ref("C"), op({254, 118, 254, 116})})},
      {"$BIT(X,1)", cat({x, one, op({254, 155})})},
      {"$BIT(1,2)", cat({one, two, op({254, 113})})},
      {"$F(1,2)", cat({one, two, op({49})})},
      {"$find(1,2,3)", cat({one, two, three, op({50})})},
      {"$A(1)", cat({one, op({60})})},
      {"$ASCII(1,2)", cat({one, two, op({61})})},
      {"$C(1,2,3)", cat({one, two, three, op({62, 3})})},
      {"$D(X)", cat({x, op({115})})},
      {"$DATA(X,Y)", cat({x, ref("Y"), op({254, 144})})},
      {"$E(S)", cat({s, op({57})})},
      {"$E(1,2)", cat({one, two, op({58})})},
      {"$EXTRACT(1,2,3)", cat({one, two, three, op({59})})},
      {"$FN(1,2)", cat({one, two, op({97})})},
      {"$FNUMBER(1,2,3)", cat({one, two, three, op({98})})},
      {"$G(X)", cat({x, op({84})})},
      {"$GET(X(1),2)", cat({x, one, op({35, 1}), two, op({85})})},
      {"$J(1,2)", cat({one, two, op({63})})},
      {"$JUSTIFY(1,2,3)", cat({one, two, three, op({64})})},
      {"$I(X)", cat({x, op({173})})},
      {"$INCREMENT(X,2)", cat({x, two, op({174})})},
      {"$L(1)", cat({one, op({55})})},
      {"$LENGTH(1,2)", cat({one, two, op({56})})},
      {"$LB(X,1+2,)", cat({x, one, int_op(242, 2), op({107}), op({93, 3})})},
      {"$LISTBUILD()", op({107, 93, 1})},
      {"$LD(1)", cat({one, op({107, 112})})},
      {"$LISTDATA(1,2)", cat({one, two, op({112})})},
      {"$LTS(1)", cat({one, op({254, 150})})},
      {"$LISTTOSTRING(1,2)", cat({one, two, op({254, 151})})},
      {"$LFS(1)", cat({one, op({254, 152})})},
      {"$LISTFROMSTRING(1,2)", cat({one, two, op({254, 153})})},
      {"$LF(1,2)", cat({one, two, op({107, 95})})},
      {"$LISTFIND(1,2,3)", cat({one, two, three, op({95})})},
      {"$LG(1)", cat({one, op({107, 107, 96})})},
      {"$LG(L,2)", cat({local("L"), two, op({107, 96})})},
      {"$LISTGET(1,2,3)", cat({one, two, three, op({96})})},
      {"$LL(1)", cat({one, op({157})})},
      {"$LISTLENGTH(1)", cat({one, op({157})})},
      {"$LS(1,2)", cat({one, two, op({158})})},
      {"$LV(1)", cat({one, op({254, 149})})},
      {"$LI(L)", cat({local("L"), op({107, 107, 94})})},
      {"$LIST(1,2)", cat({one, two, op({107, 94})})},
      {"$LI(1,2,3)", cat({one, two, three, op({94})})},
      {"$NA(X)", cat({x, op({86})})},
      {"$NAME(X,1)", cat({x, one, op({88})})},
      {"$O(X)", cat({x, op({113})})},
      {"$ORDER(^G(1),-1)", cat({counted(226, "G"), one, op({35, 1}), one, op({23}), op({114})})},
      {"$P(S,\",\")", cat({s, str(","), op({99})})},
      {"$P(S,\",\",2)", cat({s, str(","), two, op({100})})},
      {"$PIECE(S,\",\",2,3)", cat({s, str(","), two, three, op({101})})},
      {"$QL(1)", cat({one, op({79})})},
      {"$QS(1,2)", cat({one, two, op({80})})},
      {"$Q(X)", cat({x, op({116})})},
      {"$QUERY(X,1)", cat({x, one, op({117})})},
      {"$REPLACE(1,2,3)", cat({one, two, three, op({107, 107, 107, 254, 143})})},
      {"$REPLACE(1,2,3,1,2,3)", cat({one, two, three, one, two, three, op({254, 143})})},
      {"$RE(1)", cat({one, op({54})})},
      {"$REVERSE(1)", cat({one, op({54})})},
      {"$R(1)", cat({one, op({53})})},
      {"$RANDOM(1)", cat({one, op({53})})},
      {"$ST(1)", cat({one, op({183})})},
      {"$STACK(1,2)", cat({one, two, op({184})})},
      {"$TR(1,2)", cat({one, two, op({51})})},
      {"$TRANSLATE(1,2,3)", cat({one, two, three, op({52})})},
      {"$V(1)", cat({one, op({123, 1})})},
      {"$VIEW(1,2)", cat({one, two, op({123, 2})})},
      {"$ZV(1)", cat({one, op({254, 148})})},
      {"$ZVERSION(1)", cat({one, op({254, 148})})},
      {"$ZCRC(1,2)", cat({one, two, op({254, 25})})},
      {"$ZCRC(1,2,3)", cat({one, two, three, op({254, 26})})},
      {"$ZCVT(1,2)", cat({one, two, op({83, 2})})},
      {"$ZCONVERT(1)", cat({one, op({83, 1})})},
      {"$ZUCASE(1)", cat({one, op({81})})},
      {"$ZUPPER(1)", cat({one, op({81})})},
      {"$ZLCASE(1)", cat({one, op({82})})},
      {"$ZLOWER(1)", cat({one, op({82})})},
      {"$ZLC(1)", cat({one, op({254, 15, 1})})},
      {"$ZWCHAR(1,2)", cat({one, two, op({254, 16, 2})})},
      {"$ZQC(1,2,3)", cat({one, two, three, op({254, 39, 3})})},
      {"$ZQA(1)", cat({one, op({254, 40})})},
      {"$ZQASCII(1,2)", cat({one, two, op({254, 41})})},
      {"$ZLA(1)", cat({one, op({254, 17})})},
      {"$ZLASCII(1,2)", cat({one, two, op({254, 19})})},
      {"$ZWA(1)", cat({one, op({254, 18})})},
      {"$ZWASCII(1,2)", cat({one, two, op({254, 20})})},
      {"$ZQUOTE(1)", cat({one, op({254, 21})})},
      {"$ZBITCAT(1,2)", cat({one, two, op({254, 139})})},
      {"$ZBITEXTRACT(1,2,3)", cat({one, two, three, op({254, 140})})},
      {"$ZBITROT(1,2)", cat({one, two, op({254, 141})})},
      {"$ZBITAND(1,2)", cat({one, two, op({254, 27})})},
      {"$ZBITCOUNT(1)", cat({one, op({254, 28})})},
      {"$ZBITFIND(1,2)", cat({one, two, op({254, 29})})},
      {"$ZBITFIND(1,2,3)", cat({one, two, three, op({254, 37})})},
      {"$ZBITGET(1,2)", cat({one, two, op({254, 30})})},
      {"$ZBITLEN(1)", cat({one, op({254, 31})})},
      {"$ZBITNOT(1)", cat({one, op({254, 32})})},
      {"$ZBITOR(1,2)", cat({one, two, op({254, 33})})},
      {"$ZBITSET(1,2,3)", cat({one, two, three, op({254, 34})})},
      {"$ZBITSTR(1,2)", cat({one, two, op({254, 35})})},
      {"$ZBITXOR(1,2)", cat({one, two, op({254, 36})})},
      {"$ZDLL(1,2)", cat({one, two, op({77, 2})})},
      {"$ZD(1)", cat({one, op({254, 43})})},
      {"$ZD(H,5)", cat({local("H"), i32(5), op({107, 254, 44})})},
      {"$ZDATE(1,2,3)", cat({one, two, three, op({254, 44})})},
      {"$ZDH(1)", cat({one, op({254, 45})})},
      {"$ZDATEH(1,2)", cat({one, two, op({254, 46})})},
      {"$ZT(1)", cat({one, op({254, 47})})},
      {"$ZTIME(1,2)", cat({one, two, op({254, 48})})},
      {"$ZTH(1)", cat({one, op({254, 49})})},
      {"$ZTIMEH(1,2)", cat({one, two, op({254, 50})})},
      {"$ZB(1,2,3)", cat({one, two, three, op({254, 142})})},
      {"$ZBOOLEAN(1,2,3)", cat({one, two, three, op({254, 142})})},
      {"$ZPCREM(1,2)", cat({one, two, op({107, 254, 138})})},
      {"$ZPCREMATCH(1,2,3)", cat({one, two, three, op({254, 138})})},
      {"$ZPCRER(1,2,3)", cat({one, two, three, op({107, 254, 127})})},
      {"$ZPCREREPLACE(1,2,3,1)", cat({one, two, three, one, op({254, 127})})},
      {"$ZPCRES(1,2)", cat({one, two, op({107, 254, 126})})},
      {"$ZPCRESEARCH(1,2,3)", cat({one, two, three, op({254, 126})})},
      {"$ZP(X)", cat({x, op({254, 158})})},
      {"$ZPREVIOUS(X)", cat({x, op({254, 158})})},
      {"$ZABS(1)", cat({one, op({254, 0})})},
      {"$ZARCCOS(1)", cat({one, op({254, 1})})},
      {"$ZARCSIN(1)", cat({one, op({254, 2})})},
      {"$ZARCTAN(1)", cat({one, op({254, 3})})},
      {"$ZCOS(1)", cat({one, op({254, 4})})},
      {"$ZCOT(1)", cat({one, op({254, 5})})},
      {"$ZCSC(1)", cat({one, op({254, 6})})},
      {"$ZEXP(1)", cat({one, op({254, 7})})},
      {"$ZLN(1)", cat({one, op({254, 8})})},
      {"$ZLOG(1)", cat({one, op({254, 9})})},
      {"$ZPOWER(1,2)", cat({one, two, op({254, 10})})},
      {"$ZSEC(1)", cat({one, op({254, 11})})},
      {"$ZSIN(1)", cat({one, op({254, 12})})},
      {"$ZSQR(1)", cat({one, op({254, 13})})},
      {"$ZTAN(1)", cat({one, op({254, 14})})},
      {"$P(S,1)+$L(S)", cat({s, one, op({99}), s, op({55, 15})})},
  });
}

// Upper case, lower case and the abbreviation, where there is one, must give the same code.
// $REFERENCE and $ZREFERENCE are two names for the same op, 254, 82.
TEST_F(IntrinsicTest, EverySpecialVariableCompilesToItsOpcode) {
  struct Case {
    std::string full, abbreviation;
    Bytes code;
  };
  const std::vector<Case> cases = {
      {"SYSTEM", "SY", op({254, 63})},     {"ETRAP", "ET", op({254, 86})},    {"ECODE", "EC", op({254, 87})},
      {"DEVICE", "D", op({254, 103})},     {"ESTACK", "ES", op({254, 85})},   {"HOROLOG", "H", op({254, 58})},
      {"X", "", op({254, 65})},            {"Y", "", op({254, 66})},          {"KEY", "K", op({254, 67})},
      {"TLEVEL", "TL", op({254, 75})},     {"TRESTART", "TR", op({254, 101})}, {"TEST", "T", op({254, 70})},
      {"STACK", "ST", op({254, 71})},      {"STORAGE", "S", op({254, 72})},   {"JOB", "J", op({254, 62})},
      {"IO", "I", op({254, 73})},          {"PRINCIPAL", "P", op({254, 74})}, {"QUIT", "Q", op({254, 53})},
      {"REFERENCE", "R", op({254, 82})},   {"ZA", "", op({254, 68})},         {"ZB", "", op({254, 69})},
      {"ZNAME", "ZN", op({254, 81})},      {"ZERROR", "ZE", op({254, 88})},   {"ZVERSION", "ZV", op({254, 60})},
      {"ZPARENT", "ZP", op({254, 89})},    {"ZCHILD", "ZC", op({254, 90})},   {"ZHOROLOG", "ZH", op({254, 125})},
      {"ZREFERENCE", "ZR", op({254, 82})}, {"ZTIMESTAMP", "ZTS", op({254, 59})},
      {"ZTIMEZONE", "ZTZ", op({254, 61})}, {"ZTRAP", "ZT", op({254, 120})},   {"ZGUID", "", op({110})},
      {"ZPI", "", op({254, 22})},          {"ZNSPACE", "", op({254, 23})},    {"ZEOF", "", op({254, 95})},
  };
  std::vector<std::pair<std::string, Bytes>> tapes;
  for (const Case& c : cases) {
    tapes.push_back({"$" + c.full, c.code});
    std::string lower = c.full;
    // Setting bit 0x20 makes an upper-case ASCII letter lower case. That is enough here because
    // the names in the table consist of upper-case letters.
    for (char& ch : lower) ch = char(ch | 0x20);
    tapes.push_back({"$" + lower, c.code});
    // An empty abbreviation means the variable has none. Without this check the bare text "$"
    // would be added, and that is no valid name.
    if (!c.abbreviation.empty()) tapes.push_back({"$" + c.abbreviation, c.code});
  }
  expect_tapes(tapes);
  // A variable ends at punctuation, so it combines with operators.
  expect_tapes({{"$H+1", cat({op({254, 58}), int_op(242, 1)})}, {"$X_$Y", op({254, 65, 254, 66, 14})}});
}

// The same letters can name a variable and a function with different codes: $D is 254, 103 but
// $D(X) is 115, and $ZV is 254, 60 but $ZV(1) is 254, 148. The character after the name has to be
// looked at before an op is chosen.
TEST_F(IntrinsicTest, AParenthesisDecidesBetweenFunctionAndVariable) {
  expect_tapes({
      {"$D", op({254, 103})},
      {"$D(X)", cat({ref("X"), op({115})})},
      {"$ZV", op({254, 60})},
      {"$ZV(1)", cat({one, op({254, 148})})},
      {"$ZB", op({254, 69})},
      {"$T", op({254, 70})},
      {"$S", op({254, 72})},
      {"$Q", op({254, 53})},
      {"$ZP", op({254, 89})},
      {"$ZT", op({254, 120})},
      {"$ZN", op({254, 81})},
  });
  // A name that is no function leaves "(" to whatever follows the variable.
  const Compiled h = expr("$H(1)");
  // Only the two characters of "$H" are used up; "(1)" is left unread for the caller, and no error
  // is raised.
  EXPECT_EQ(h.result, 2);
  EXPECT_EQ(h.code, op({254, 58}));
}

TEST_F(IntrinsicTest, UnknownZNamesCallZfunc) {
  // A call by name pushes the name as a string in the case it was written, then this op opens the
  // argument list. The list closes with 198, the argument count and 203.
  const Bytes call = op({254, 123});
  // A byte after each argument tells its kind: 196 for a value, 195 for an empty place, 197 for
  // one passed by reference. ".X" pushes the name X as a string, ".@Y" loads Y and adds 201 before
  // the 197, and ".5" is a number, not a reference. Empty places count, so $ZFOO(1,) has 2
  // arguments and $ZFOO() has 0. Without a parenthesis the call is 254, 122, 202. $ZPI is a
  // variable, but $ZPI(1) and $ZPIE match nothing built in and become calls.
  expect_tapes({
      {"$ZFOO(1)", cat({str("ZFOO"), call, one, op({196, 198, 1, 203})})},
      {"$ZPI(1)", cat({str("ZPI"), call, one, op({196, 198, 1, 203})})},
      {"$ZFOO()", cat({str("ZFOO"), call, op({198, 0, 203})})},
      {"$ZFOO(1,)", cat({str("ZFOO"), call, one, op({196, 195, 198, 2, 203})})},
      {"$zfoo(,1,.X,.@Y,.5)",
       cat({str("zfoo"), call, op({195}), one, op({196}), str("X"), op({197}), local("Y"), op({201, 197}),
            dbl(0.5), op({196, 198, 5, 203})})},
      {"$ZBAR", cat({str("ZBAR"), op({254, 122, 202})})},
      {"$ZNS", cat({str("ZNS"), op({254, 122, 202})})},
      {"$ZNSPACE", op({254, 23})},
      {"$ZPIE", cat({str("ZPIE"), op({254, 122, 202})})},
      {"$ZFOO+1", cat({str("ZFOO"), op({254, 122, 202}), int_op(242, 1)})},
  });
}

// Distances count from the byte after the skip or jump. With 7 bytes for a small integer, the
// first skip, 118, is 9: the value (7) and the jump behind it (2). The first jump, 121, is 19:
// condition 7, skip 2, value 7, jump 2 and the closing op 120. The last jump is 1, just over the
// 120, which is therefore reached only when no condition held.
TEST_F(IntrinsicTest, SelectSkipsToTheNextPairAndJumpsPastTheEnd) {
  expect_tapes({
      {"$S(0:1,1:2)", cat({i32(0), op({118, 9}), one, op({121, 19}), one, op({118, 9}), two, op({121, 1}), op({120})})},
      {"$SELECT(1:2)", cat({one, op({118, 9}), two, op({121, 1, 120})})},
  });
  // A value of 300 bytes needs the wide skip; in front of it, the wide jump and skip too.
  const std::string big(297, 'x');
  // The string takes 3 bytes besides its 297 characters. The skip over it is 300 + 2 for the short
  // jump behind it = 302, stored low byte first as 46, 1. The jump of the pair in front is 7 + 3 +
  // 300 + 2 + 1 = 313. That pair's own skip is 7 + 3 = 10, which would fit one byte but is still
  // written in the wide form.
  const Bytes value = str(big);
  expect_tapes({
      {"$S(1:\"" + big + "\")", cat({one, op({119, 302 & 255, 302 >> 8}), value, op({121, 1, 120})})},
      {"$S(0:1,1:\"" + big + "\")",
       cat({i32(0), op({119, 10, 0}), one, op({122, 313 & 255, 313 >> 8}), one, op({119, 302 & 255, 302 >> 8}), value,
            op({121, 1, 120})})},
  });
}

// The texts fail in different ways: too few or too many arguments, a value where a variable is
// required as in $D(1), an expression after a reference as in $G(X+1), or a missing ")". All of
// them must raise an error rather than return a plain failure.
TEST_F(IntrinsicTest, ArgumentsThatDoNotFitRaiseSyntax) {
  for (const char* text : {"$D(1)", "$D(X", "$D(X,1)", "$D()", "$P(1)", "$P(1,2,3,4,5)", "$E(1", "$E(1,2,3,4)",
                           "$L(1;", "$G(X+1)", "$BITFIND(X+1,2)", "$BITFIND(X)", "$BIT(X)", "$BITLOGIC(A+B)",
                           "$BITLOGIC(A&)", "$BITLOGIC((A)", "$S(1)", "$S(1:)", "$S(1:2", "$ZFOO(1", "$ZFOO(.)",
                           "$LB(1", "$C()", "$ZP(1)", "$ZV()", "$ZABS(1,2)", "$T(X", "$TEXT()"}) {
    SCOPED_TRACE(text);
    const Compiled c = expr(text);
    EXPECT_EQ(c.error, "SYNTAX");
    // Searching backwards from position 0 can match only at the start, so this tests for a prefix.
    // The number behind the star may differ from case to case.
    EXPECT_EQ(c.place.rfind("kvr_parser*", 0), 0u) << c.place;
  }
  // $REPLACE leaves its error to the command.
  expect_failures({"$REPLACE(1,2)", "$REPLACE(1,2,3,4,5,6,7)"});
}

// Without a leading Z an unknown name does not become a call: $FOO(1) fails where $ZFOO(1)
// compiles. Names must match whole, so $Xy is not $X followed by "y", and $DEV is neither $D nor
// $DEVICE.
TEST_F(IntrinsicTest, NamesThatMatchNothingFail) {
  expect_failures({"$FOO(1)", "$FOO", "$", "$1", "$Xy", "$DEV", "$("});
}

TEST_F(IntrinsicTest, CountedFormsStopAtTheirLimits) {
  // Joins n copies of one argument with commas. With an empty argument it gives n - 1 commas, so
  // args(255, "") is 254 commas.
  auto args = [](int n, const std::string& each) {
    std::string s;
    for (int i = 0; i < n; ++i) s += (i ? "," : "") + each;
    return s;
  };
  Bytes many_ones;
  for (int i = 0; i < 255; ++i) many_ones = cat({many_ones, one});
  // The count sits in a single byte behind the op, so 255 is the largest it can hold.
  expect_tapes({{"$C(" + args(255, "1") + ")", cat({many_ones, op({62, 255})})},
                {"$LB(" + args(255, "1") + ")", cat({many_ones, op({93, 255})})}});
  // Each text goes one step past a limit or, for the 1100 operators, far into the nesting. Empty
  // places count like filled ones: 255 empty elements and one more comma make 256, and 63
  // arguments and a comma make 64.
  expect_errors({{"$C(" + args(256, "1") + ")", "SYNTAX"},
                 {"$LB(" + args(256, "1") + ")", "SYNTAX INDEX LIMIT"},
                 {"$LB(" + args(255, "") + ",)", "SYNTAX INDEX LIMIT"},
                 {"$ZFOO(" + args(64, "1") + ")", "PARAMLIMIT"},
                 {"$ZFOO(" + args(63, "1") + ",)", "PARAMLIMIT"},
                 {"$S(" + args(257, "1:1") + ")", "SELECTARGS"},
                 {"$BITLOGIC(" + std::string(1100, '~') + "A)", "STACKLIMIT"}});
  // These two are the largest accepted counts. Together with the refused 257 pairs and 64
  // arguments they fix each limit from both sides.
  EXPECT_EQ(expr("$S(" + args(256, "1:1") + ")").error, "");
  EXPECT_EQ(expr("$ZFOO(" + args(63, "1") + ")").error, "");
}

TEST_F(IntrinsicTest, SelectPastTheTapeRaisesMaxobjcode) {
  // The pairs fit the tape (256 * 125 bytes), their jumps do not.
  std::string text = "$S(";
  // A pair takes 7 bytes for the condition and 3 + 115 for the string, 125 together, so 256 pairs
  // need 32000 bytes. A skip and a jump add at least 4 bytes per pair, or 1024, which brings the
  // whole to 33024 or more.
  for (int i = 0; i < 256; ++i) text += std::string(i ? "," : "") + "1:\"" + std::string(115, 'y') + "\"";
  const Compiled c = expr(text + ")");
  EXPECT_EQ(c.error, "MAXOBJCODE");
  // The place is compared in full, so the same error raised at another spot in the compiler would
  // not pass.
  EXPECT_EQ(c.place, "kvr_parser*3130");
}

TEST_F(IntrinsicTest, RandomDollarNamesGiveATapeOrAnMError) {
  // The fixed seed and the plain modulo give the same texts on each run, so a failing round can be
  // repeated; the trace prints its text.
  std::mt19937 random(104);
  // Z appears four times, which steers more rounds towards the $Z names and calls by name.
  const std::string letters = "ABCDEFGHIJKLMNOPQRSTUVWXYZZZZabcdz";
  const std::string tail = "AXZ1,():&|~.@^\"$+-_ ";
  for (int round = 0; round < 4000; ++round) {
    std::string text = "$";
    for (int n = 1 + int(random() % 10); n > 0; --n) text += letters[random() % letters.size()];
    text += "(";
    for (int n = int(random() % 12); n > 0; --n) text += tail[random() % tail.size()];
    SCOPED_TRACE(text);
    const Compiled c = expr(text);
    // An M error is an accepted outcome and nothing more is checked for it. An exception of
    // another type would fail the test.
    if (!c.error.empty()) continue;
    // A positive result is the number of characters used, so the unread rest must be shorter by
    // exactly that many.
    if (c.result > 0) {
      EXPECT_FALSE(c.code.empty());
      EXPECT_EQ(c.rest, text.size() - std::size_t(c.result));
    } else {
      // A plain failure must leave no trace: no code on the tape and the cursor where it was, so
      // that the caller can try something else.
      EXPECT_TRUE(c.code.empty());
      EXPECT_EQ(c.rest, text.size());
    }
  }
}

}  // namespace
}  // namespace kovra
