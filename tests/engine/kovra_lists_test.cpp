// Lists, $QLENGTH, $QSUBSCRIPT and their SET forms, run by the real program on a test
// instance.
#include <gtest/gtest.h>

#include <string>

#include "tests/engine/line_cases.h"

namespace kovra::test {
namespace {

// The line run behind a trap that writes the error's mnemonic (the start of $ZERROR up
// to its ">"), then what the `then` arguments of WRITE give.
TEST_F(EngineTest, ListBuildBytes) {
  // The expected bytes spell out the stored form: a length byte that counts itself, a type byte,
  // then the data, low byte first. So 256 is $C(4,4,0,1) and -300, or 0xFED4, is $C(4,5,212,254).
  // Decimals carry a power of ten before the digits: 4/2 stays 20 times 10 to the -1,
  // $C(4,6,255,20), while the literal 2.0 takes the integer form. One length byte reaches 255,
  // used up by 253 characters; with 254 the element starts with 0 and a two-byte length of type
  // and data, 258 bytes in all.
  expect_outputs({
      {"W $LB(127)=$C(3,4,127),$LB(128)=$C(3,4,128),$LB(255)=$C(3,4,255),$LB(256)=$C(4,4,0,1)", "1111"},
      {"W $LB(-1)=$C(3,5,255),$LB(-129)=$C(3,5,127),$LB(-130)=$C(4,5,126,255),$LB(-300)=$C(4,5,212,254),"
       "$LB(-32769)=$C(4,5,255,127)",
       "11111"},
      {"W $LB(.5)=$C(4,6,255,5),$LB(-.5)=$C(4,7,255,251),$LB(4/2)=$C(4,6,255,20),$LB(2.0)=$C(3,4,2),"
       "$LB(.1)=$C(4,6,255,1),$LB(1/10)=$C(4,6,255,1)",
       "111111"},
      {"W $LB(\"\")=$C(2,1),$LB()=$C(1),$L($LB()),$LL($LB())", "1111"},
      {"S s=$J(\"\",253),t=s_\" \" W $E($LB(s))=$C(255),$E($LB(t),1,4)=$C(0,255,0,1),$L($LB(t))", "11258"},
      {"W $LB(1,,\"x\")=$C(3,4,1,1,3,1,120)", "1"},
      {"K u W $LB(u,2)=$C(1,3,4,2)", "1"},
      // Each element decodes back to what was built, numbers by their canonic text.
      {"S l=$LB(127,-32769,.5,-.5,4/2,\"\",\"ab\",1/3,-2147483650) F i=1:1:$LL(l) W $LI(l,i),\"|\"",
       "127|-32769|.5|-.5|2||ab|.333333333333|-2147483650|"},
      // A naked reference and a global in the list.
      {"K ^L S ^L(1)=\"g\",^L(2)=7 W $LB(^L(1),^(2),^(3))=$LB(\"g\",7,),$R", "1^L(3)"},
  });
}

// Position 0 is not treated alike: $LI gives the first element there, $LD gives 0. The third
// argument of $LF is the position after which the search begins, so looking for 1 in $LB(1,2,1)
// after position 1 finds 3.
TEST_F(EngineTest, ListFunctions) {
  // WRITE arguments run together in the expected text: 1320 is a length of 1, the last element 3,
  // a match at position 2, and 0 for a value that is no list.
  expect_outputs({
      {"W $LL($LB()),$LI($LB(1,2,3),-1),$LF($LB(\"a\",1),\"1\"),$LV(5)", "1320"},
      {"W $LTS($LI($LB(1,2,3),2,5)),\"|\",$LI($LB(1,2,3),3,2),\"|\"", "2,3||"},
      {"S l=$LB(\"a\",,3) W $LI(l,0),$LI(l),$LG(l,2,\"d\"),$LG(l,9),\"|\",$LG(l,-1),$LD(l,2),$LD(l,-1),$LD(l,0),$LD(\"\")",
       "aad|30100"},
      {"S l=$LB(1,2,1) W $LF(l,1),$LF(l,1,1),$LF(l,1,3),$LF(l,1,-5),$LF(l,\"01\")", "13010"},
      {"W $LS($LB(1,,\"a\"),$LB(\"1\",,\"a\")),$LS($LB(1),$LB(1,2)),$LS($LB(),$LB(\"\")),$LS(\"\",\"\")", "1001"},
      {"W $LV(\"\"),$LV($LB(1,\"x\")),$LV($C(3,2,0)),$LV($C(5,1)),$LV($C(2,4))", "11000"},
      {"S l=$LFS(\"a,,b\") W $LL(l),$LTS(l,\"/\"),\"|\",$LL($LFS(\"\")),$LFS(\"\")=$C(2,1),$LTS($LFS(\"a::b\",\"::\"),\"+\"),"
       "$LL($LFS(\"a,b\",\"\"))",
       "3a//b|11a+b1"},
  });
}

// Malformed lists and positions: each case's error, and $LISTVALID never raises.
TEST_F(EngineTest, ListErrors) {
  // The length byte 14 agrees with the 14 bytes present, so this list is refused for an integer of
  // twelve data bytes, not for being cut short.
  const std::string twelve = "$C(14,4,1,2,3,4,5,6,7,8,9,10,11,12)";
  // An omitted element, or a position past the end, raises <NULL VALUE> in $LI, while a position
  // below -1 raises <RANGE>. $LG turns the first into its default but still raises the second.
  expect_outputs({
      {trapped("W $LI($C(3,2,0))"), "<LIST>"},
      {trapped("W $LL($C(9,1,97))"), "<LIST>"},
      {trapped("W $LI(" + twelve + ")"), "<LIST>"},
      {trapped("W $LL($C(2))"), "<LIST>"},
      {trapped("W $LTS($LB(1)_$C(0,200,0,1))"), "<LIST>"},
      {trapped("W $LS($LB(1),$C(5,1))"), "<LIST>"},
      {trapped("W $LI($LB(1,,3),2)"), "<NULL VALUE>"},
      {"W $LG($LB(1,,3),2,\"d\"),$LD($LB(1,,3),2)", "d0"},
      {trapped("W $LI(\"\")"), "<NULL VALUE>"},
      {trapped("W $LI($LB(1),3)"), "<NULL VALUE>"},
      {trapped("W $LTS($LB(1,,3))"), "<NULL VALUE>"},
      {trapped("W $LI($LB(1),-2)"), "<RANGE>"},
      {trapped("W $LI($LB(1),1,-1)"), "<RANGE>"},
      {trapped("W $LG($LB(1),-2)"), "<RANGE>"},
      {trapped("W $LD($LB(1),-3)"), "<RANGE>"},
      {"W $LV($C(3,2,0)),$LV($C(9,1,97)),$LV(" + twelve + "),$LV($C(2)),$LV($C(0,1))", "00000"},
  });
}

TEST_F(EngineTest, ListNumberRange) {
  // In the last case the 1 after the mnemonic is $LL(x), read once the error was trapped: x still
  // has its single element.
  expect_outputs({
      {trapped("W $LB(1E300)"), "<MAXNUMBER>"},
      {trapped("W $LB(1E-300)"), "<MINNUMBER>"},
      {trapped("W $LB(9E307)"), "<MAXNUMBER>"},
      {trapped("W $LB(-9E307)"), "<MAXNUMBER>"},
      {trapped("S x=$LB(1) S $LI(x,2)=1E-300", ",$LL(x)"), "<MINNUMBER>1"},
  });
}

// The size cases count headers too: 32000 spaces take 4 more bytes, so x holds 32004, and another
// 900 with their 4 would make 32908, over 32767. Overflow through the middle one of three elements
// is expected as <LIST>, not <MAXSTRING>.
TEST_F(EngineTest, SetList) {
  // A single position past the end pads the gap with omitted elements. A range is replaced by
  // however many elements the new list has: one for positions 2 to 3 shortens the list, and the
  // empty range 2 to 1 inserts before position 2.
  expect_outputs({
      {"S x=$LB(1),$LI(x,4)=\"v\" W $LL(x),$LD(x,2)", "40"},
      {"S x=$LB(1,2,3),$LI(x,-1)=\"z\" W $LTS(x)", "1,2,z"},
      {"S x=$LB(1),$LI(x,-1)=5 W x=$LB(5)", "1"},
      {"S x=\"\",$LI(x,-1)=5 W x=$LB(5)", "1"},
      {"K x S $LI(x)=5 W x=$C(3,4,5)", "1"},
      {"S x=$LB(1,2),$LI(x)=5 W x=$LB(\"5\",2)", "1"},
      {"S x=$LB(1,2,3),$LI(x,2)=5 W x=$LB(1,5,3)", "1"},
      {"S x=$LB(1,2,3,4),$LI(x,2,3)=$LB(\"a\") W $LTS(x)", "1,a,4"},
      {"S x=$LB(1),$LI(x,3,9)=$LB(\"a\",\"b\") W $LL(x),$LD(x,2),$LTS($LI(x,3,4))", "40a,b"},
      {"S x=$LB(1,2,3),$LI(x,-1,-1)=$LB(\"y\",\"z\") W $LTS(x)", "1,2,y,z"},
      {"S x=$LB(1,2,3),$LI(x,2,1)=$LB(\"i\") W $LTS(x)", "1,i,2,3"},
      {"K ^L S ^L(1)=$LB(1),$LI(^L(1),2)=2,$LI(^(1),3)=3 W $LTS(^L(1))", "1,2,3"},
  });
  // Past 32767 bytes the variable keeps its value.
  expect_outputs({
      {trapped("S x=$LB($J(\"\",32000)) S $LI(x,2)=$J(\"\",900)", ",$L(x)"), "<MAXSTRING>32004"},
      {trapped("S x=$LB($J(\"\",32000)) S $LI(x,2,2)=$J(\"\",900)", ",$L(x)"), "<MAXSTRING>32004"},
      {trapped("S x=$LB(1,$J(\"\",32700)) S $LI(x,1)=$J(\"\",200)", ",$L(x)"), "<MAXSTRING>32707"},
      {trapped("S x=$LB(1,2,$J(\"\",32700)) S $LI(x,2)=$J(\"\",100)", ",$L(x)"), "<LIST>32710"},
      {trapped("S x=$LB(1,2) S $LI(x,-2)=1", ",$LL(x)"), "<RANGE>2"},
      {trapped("S x=$C(5,1) S $LI(x,-1)=1", ",$L(x)"), "<LIST>2"},
  });
}

TEST_F(EngineTest, QlengthAndQsubscript) {
  // Position -1 is the namespace, 0 the name, and 1 onwards the subscripts without their quotes.
  // SET rebuilds the whole reference: position 3 of ^g(1) fills subscript 2 with an empty string,
  // and a namespace given to ^$JOB(1) drops the $. A refused name leaves x as it was.
  expect_outputs({
      {"W $QL(\"^g(1,2,3)\"),$QS(\"^g(1,2,3)\",0),\"|\",$QS(\"^g(1,2,3)\",4),\"|\",$QS(\"^|\"\"ns\"\"|g(2)\",-1),\"|\","
       "$QS(\"^$JOB(1)\",0)",
       "3^g||ns|^$JOB"},
      {"W $QL(\"x\"),$QS(\"x(\"\"a\"\",2)\",0),$QS(\"x(\"\"a\"\",2)\",1),$QS(\"x(\"\"a\"\",2)\",2)+1,\"|\",$QS(\"x\",-1),\"|\"",
       "0xa3||"},
      {trapped("W $QS(\"^g(1)\",64)"), "<FUNCTION>"},
      {trapped("W $QS(\"^g(1)\",-2)"), "<FUNCTION>"},
      {"S x=\"^g(1)\",$QS(x,3)=9 W x", "^g(1,\"\",9)"},
      {"S x=\"^g(1)\",$QS(x,0)=\"y\" W x", "y(1)"},
      {"S x=\"y(1)\",$QS(x,0)=\"^$JOB\" W x,\"|\" S $QS(x,-1)=\"ns\" W x,\"|\" S $QS(x,1)=\"a\" W x", "^$JOB(1)|^|\"ns\"|JOB(1)|^|\"ns\"|JOB(\"a\")"},
      {trapped("S x=\"^g(1)\",$QS(x,0)=\"^\"", ",x"), "<FUNCTION>^g(1)"},
      {trapped("S x=\"^g(1)\",$QS(x,0)=\"^$\"", ",x"), "<FUNCTION>^g(1)"},
      {trapped("S x=\"^g(1)\",$QS(x,0)=\"\"", ",x"), "<FUNCTION>^g(1)"},
  });
  // 64 subscripts: the parser's SUBSCRIPT.
  std::string text = "^g(1";
  // The text already holds one subscript, so 63 more make 64; the closing parenthesis is added
  // where the case is built.
  for (int i = 1; i < 64; ++i) text += ",1";
  expect_outputs({{trapped("W $QL(\"" + text + ")\")"), "<SUBSCRIPT>"}});
}

}  // namespace
}  // namespace kovra::test
