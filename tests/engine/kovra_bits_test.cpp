// Bit strings and SET $BIT on locals and globals, the $ZBIT functions, $ZBOOLEAN and
// $ZCRC, run by the real program on a test instance. (The undo of SET $BIT by TROLLBACK,
// which waits for the write daemon, is in tests/service/rollback_svc_test.cpp.)
#include <gtest/gtest.h>

#include <string>

#include "tests/engine/line_cases.h"

namespace kovra::test {
namespace {

// The line run behind a trap that writes the error's mnemonic (the start of $ZERROR up to its ">"), then what the `then`
// arguments of WRITE give.
TEST_F(EngineTest, BitStringsOfLocals) {
  expect_outputs({
      {"K x S $BIT(x,1)=1 W x=$C(1,0,0,0,1),$L(x),$BIT(x,2),$BITCOUNT(x)", "1501"},
      // The longest: 32762 zero bytes in 258 repeat runs, the last byte a literal, the count.
      {"K y S $BIT(y,262104)=1 W $BITCOUNT(y,1),\",\",$L(y),\",\",$BITFIND(y,1),\",\",$BIT(y,262103)",
       "1,522,262104,0"},
      // Grown, cleared, found both ways; subscripts and a naked global alike.
      {"K x S $BIT(x(1,\"a\"),3)=1,$BIT(x(1,\"a\"),10)=1,$BIT(x(1,\"a\"),3)=0 W $BITCOUNT(x(1,\"a\")),"
       "$BITCOUNT(x(1,\"a\"),1),$BITFIND(x(1,\"a\"),1,99,-1),$BITFIND(x(1,\"a\"),0,4)",
       "101104"},
      {"K ^b S ^b(1)=$C(1,0,0,0,1) W $BIT(^(1),1),$BIT(^b(1)_\"\",1)", "11"},
      {"K ^b S ^b(1)=1 S $BIT(^(2),4)=1 W $BITCOUNT(^b(2),1),$R", "1^b(2)"},
      // An undefined variable is the bit string of no bits in every form.
      {"K u,^u W $BIT(u,1),$BITCOUNT(u),$BITCOUNT(u,0),$BITFIND(u,1),$BIT(^u(1),1),$BITCOUNT(^u),"
       "$BITFIND(^u,0,1,-1),$BITLOGIC(~u)=\"\",$BITCOUNT($BITLOGIC(u|^u)),$D(u),$D(^u)",
       "00000001000"},
  });
}

TEST_F(EngineTest, BitStringErrors) {
  const std::string invalid = "<INVALID BIT STRING>";
  expect_outputs({
      {trapped("S x=\"abc\" W $BITCOUNT(x)"), invalid},
      {trapped("S x=$C(9,0,0,0,1) W $BIT(x,1)"), invalid},
      {trapped("S x=5 W $BITFIND(x,1)"), invalid},
      {trapped("S x=$C(217,255,3,0,0) W $BITCOUNT(x)"), invalid},
      {trapped("S x=$C(0,0,0,128,128,0) W $BITCOUNT(x)"), invalid},
      {trapped("S x=$C(240,255,255,255,1,97) W $BITCOUNT(x)"), invalid},
      {trapped("S x=$C(240,255,255,255,1,97) W $BITLOGIC(x&x)"), invalid},
      // A failing SET $BIT leaves the variable as it was.
      {trapped("S x=5 S $BIT(x,1)=1", ",x"), invalid + "5"},
      {trapped("K ^e S ^e=\"abc\" S $BIT(^e,1)=1", ",^e"), invalid + "abc"},
      {trapped("S x=$C(1,0,0,0,1) W $BIT(x,0)"), "<RANGE>"},
      {trapped("S x=$C(1,0,0,0,1) W $BIT(x,262105)"), "<RANGE>"},
      {trapped("K x S $BIT(x,262105)=1", ",$D(x)"), "<RANGE>0"},
      {trapped("S x=$C(1,0,0,0,1) W $BITFIND(x,1,1,2)"), "<FUNCTION>"},
  });
}

TEST_F(EngineTest, BitLogic) {
  // a: bits 1 and 3 of 3; b: all 10 set; ac and bc the same coded.
  const std::string operands =
      "S a=$C(3,0,0,0,5),b=$C(10,0,0,0,255,3),ac=$C(253,255,255,255,0,5),bc=$C(246,255,255,255,1,255,3) ";
  expect_outputs({
      {operands + "S c=$BITLOGIC(a&b) W $BITCOUNT(c),\",\",$BITCOUNT(c,1),\",\",$BITFIND(c,1,4)", "10,2,0"},
      {operands + "S c=$BITLOGIC(a|b) W $BITCOUNT(c),\",\",$BITCOUNT(c,1)", "10,10"},
      {operands + "W $BITLOGIC(ac&bc)=$BITLOGIC(a&b),$BITLOGIC(ac|bc)=$BITLOGIC(a|b),$BITLOGIC(~ac)=$BITLOGIC(~a)",
       "111"},
      {operands + "W $BITCOUNT($BITLOGIC(~(a|b)&b),1),$BITCOUNT($BITLOGIC(~a),1)", "01"},
      // The end step codes 40 equal data bytes, and keeps 4 zero bytes plain.
      {"S e=$C(64,1,0,0)_$TR($J(\"\",40),\" \",$C(255)) W $L(e),\",\",$L($BITLOGIC(e)),\",\",$BITCOUNT($BITLOGIC(e),1)",
       "44,6,320"},
      {"K f S $BIT(f,32)=0 W $L(f),$L($BITLOGIC(f))", "88"},
  });
}

TEST_F(EngineTest, ZBitFunctionsAndZBoolean) {
  const std::string function = "<FUNCTION>";
  expect_outputs({
      {"W $ZBITSTR(5,1)=$C(3,31),$ZBITSTR(0,1)=$C(0),$ZBITSTR(16,0)=$C(0,0,0)", "111"},
      {"W $ZBITFIND($C(0,4),1),$ZBOOLEAN(\"AB\",$C(32),7)", "4ab"},
      {"S f=$ZBITSTR(5,1),t=$ZBITSTR(12,0) W $ZBITLEN($ZBITAND(f,t)),$ZBITLEN($ZBITOR(f,t)),$ZBITLEN($ZBITXOR(f,t))",
       "5125"},
      {"S f=$ZBITSTR(5,1) W $ZBITLEN($ZBITCAT(f,f)),\",\",$ZBITCOUNT($ZBITCAT(f,f)),\",\","
       "$ZBITCAT($ZBITSTR(8,1),$ZBITSTR(1,1))=$C(7,255,1)",
       "10,10,1"},
      {"W $ZBITOR($C(3,255),$ZBITSTR(12,0))=$C(4,31,0)", "1"},
      {"W $ZBITEXTRACT($ZBITSTR(8,1),8,1)=$C(7,1)", "1"},
      {"S s=$C(4,165,15) W $ZBITROT($ZBITROT(s,1),-1)=s,$ZBITROT(s,1)=s,$ZBITROT($ZBITROT(s,-1),1)=s", "101"},
      {"S s=$ZBITSET($ZBITSTR(9,0),9,1) W $ZBITGET(s,9),$ZBITGET(s,8),$ZBITGET(s,10),$ZBITNOT(s)=$C(7,255,0)", "1001"},
      {trapped("W $ZBITSTR(262129,0)"), function},
      {trapped("W $ZBITLEN($C(3))"), function},
      {trapped("W $ZBITCAT($C(3),$C(3,31))"), function},
      {trapped("W $ZBITEXTRACT($ZBITSTR(8,1),8,2)"), function},
      {"W $ZBOOLEAN(12,10,1),$ZBOOLEAN(12,10,6),$ZBOOLEAN(0,0,15)", "86-1"},
      {trapped("W $ZBOOLEAN(1.5,1,1)"), function},
      {trapped("W $ZBOOLEAN(1E20,1,1)"), function},
  });
}

TEST_F(EngineTest, Checksums) {
  expect_outputs({
      {"W $ZCRC(\"123456789\",\"16\"),\",\",$ZCRC(\"123456789\",\"32\"),\",\",$ZCRC(\"123456789\",\"CCITT\"),\",\","
       "$ZCRC(\"123456789\",\"sum\"),\",\",$ZCRC(\"123456789\",\"XOR\")",
       "47933,3421780262,8585,477,49"},
      {"W $ZCRC(\"\",\"MD5\")", "D41D8CD98F00B204E9800998ECF8427E"},
      {"W $ZCRC(\"\",\"32\"),$ZCRC(\"\",\"SUM\",5)", "05"},
      {trapped("W $ZCRC(\"a\",\"CRC32\")"), "<FUNCTION>"},
      {trapped("W $ZCRC(\"a\",\"MD5\",0)"), "<FUNCTION>"},
  });
}

TEST_F(EngineTest, SetBitOfGlobals) {
  expect_outputs({
      {"K ^b S $BIT(^b,3)=1 W $BIT(^b,3),$BITCOUNT(^b)", "13"},
      {"K ^b S $BIT(^b(\"k\",2),1000)=1 W $L(^b(\"k\",2)),$BITCOUNT(^b(\"k\",2),1),$BITFIND(^(2),1)", "811000"},
  });
}

}  // namespace
}  // namespace kovra::test
