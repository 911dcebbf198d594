// The string functions, SET $PIECE and SET $EXTRACT, $ZQUOTE, the reference texts and
// the special variables of the system, run by the real program on a test instance.
#include <gtest/gtest.h>

#include <string>

#include "tests/engine/line_cases.h"

namespace kovra::test {
namespace {

// The line run behind a trap that writes the error's $ECODE and the mnemonic of
// $ZERROR, then what the `then` arguments of WRITE give.
std::string ecode_and_error_word_after(const std::string& line, const std::string& then = "") {
  return behind_trap("W $EC,\" \",$P($ZE,\" \",1)" + then, line);
}

TEST_F(EngineTest, StringFunctions) {
  expect_outputs({
      {"W $F(\"abc\",\"c\",3),$F(\"abc\",\"c\",4),$F(\"abc\",\"\",99),$F(\"\",\"a\")", "40990"},
      {"W $FN(1234.5,\".\",2),$FN(-5,\"P\"),$FN(-5,\"T\"),\"|\",$FN(5,\"+T\"),\"|\",$FN(.25,\"\"),\"|\",$FN(.25,\"\",2),"
       "\"|\",$FN(1234567,\",\"),\"|\",$FN(2.5,\"\",20)",
       "1.234,50(5)5-|+5 |.25|0.25|1,234,567|2.500000000000"},
      {"W $REPLACE(\"aaab\",\"aab\",\"X\"),\"|\",$REPLACE(\"abc\",\"c\",\"X\",3),\"|\",$REPLACE(\"abc\",\"b\",\"X\",5),\"|\","
       "$REPLACE(\"aBc\",\"b\",\"X\",1,-1,1),\"|\",$REPLACE(\"abab\",\"b\",\"X\",1,0)",
       "aX|abX||aXc|abab"},
      {"W $J(3.14159,8,2),\"|\",$J(\"abc\",2),\"|\",$L($J(1,5,5000))", "    3.14|abc|5002"},
      {"W $C(65,-1,256,66),\"|\",$L(\"\",\",\"),\"|\",$L(\"a,,b\",\",\"),\"|\",$A(\"\"),$A(\"AB\",2),\"|\",$RE(\"abc\")",
       "AB|1|3|-166|cba"},
      {"W $E(\"abc\",0),\"|\",$E(\"abc\",0,2),\"|\",$E(\"abc\",4,7),\"|\",$E(\"abc\"),\"|\",$E(\"abc\",2)", "|ab||a|b"},
      {"W $P(\"a^b^c\",\"^\",0),\"|\",$P(\"a^b^c\",\"^\",0,2),\"|\",$P(\"a^b\",\"^\",3),\"|\",$P(\"a::b::c\",\"::\",2,3),\"|\","
       "$P(\"a^b\",\"^\")",
       "|a^b||b::c|a"},
      {"W $TR(\"abcab\",\"ab\",\"x\"),\"|\",$TR(\"hello\",\"l\")", "xcx|heo"},
      // Arguments are values of any kind, and references are read in source order.
      {"K ^S S ^S(1)=\"x^y\",^S(2)=\"^\" W $P(^S(1),^(2),2),$L(12345),$E(1.5,2),$F(^S(1),\"y\")", "y5.4"},
  });
  // Two processes draw differently, and every draw lies in its range.
  const std::string draw = "W $R(1000000000)";
  EXPECT_NE(x_output(draw), x_output(draw));
  EXPECT_EQ(x_output("F i=1:1:200 S r=$R(3) I r<0!(r>2) W r"), "");
}

// The edges of the string functions that the loops of M code lean on: empty strings,
// delimiters of more than one byte, $TRANSLATE with a shorter third argument, $EXTRACT
// with reversed or out-of-range positions, numbers (with exponents) as their canonic
// texts, and results at the length limit.
TEST_F(EngineTest, StringFunctionEdges) {
  expect_outputs({
      {R"(W $TR("abcdef","abcd","X"),"|",$TR("abab","aba","xyz"),"|",$TR("abc","a","xyz"),"|",$TR("","a","b"),)"
       R"("|",$TR(1.50,"5","7"),"|",$TR(-12,"-"),"|",$TR("a-b","-",""),"|",$TR("abc","","x"))",
       "Xef|xyxy|xbc||1.7|12|ab|abc"},
      {R"(S t=$TR($C(0,255,7),$C(0,255),$C(255,0)) W $A(t,1),$A(t,2),$A(t,3),"|",$L($TR($J("",32767)," ","ab")),)"
       R"("|",$L($TR($J("",32767)," ")),"|",$TR(12,12,21)+1)",
       "25507|32767|0|22"},
      {R"(W $P("a::b::c","::",2),"|",$P("a:::b","::",2),"|",$P("abc","abcd",1),"|",$P("","^",1),"|",$P("a^b","",1),)"
       R"("|",$P("a^b^c","^",2,9),"|",$P("a^b^c","^",-1,2),"|",$P("a^b","^",3,2),"|",$P("a^b^c","^",3),)"
       R"("|",$P(12.50,".",2),"|",$P("xxyxxz","xx",3),"|",$P("a^b","^",2,2))",
       "b|:b|abc|||b^c|a^b||c|5|z|b"},
      {R"(W $E("abc",3,1),"|",$E("abc",-5,2),"|",$E("abc",2,99),"|",$E("",1),"|",$E(12345,2,3),"|",$E("abc",-1),)"
       R"("|",$E("abc",3),"|",$E(-1.5,1),"|",$E(1E3,4),"|",$E("abc",0,0),"|",$E("abc",4))",
       "|ab|bc||23||c|-|0||"},
      {R"(W $L(""),$L(-1.50),$L("aaa","aa"),$L(1E3),$L("a::b","::"),"|",$F("abcabc","bc",4),$F("abc","abcd"),)"
       R"($F("abc","",2),$F("aaa","aa",2),$F("abc","c",-3),$F(1E3,0),$F("","",3))",
       "04242|7024430"},
      {R"(W $J(5,3),"|",$J(-12,5),"|",$J(123456,3),"|",$J(1E3,6),"|",$J(.5,4),"|",$J("",3),"|",$J(1.5E-3,8),)"
       R"("|",$J(7,0),"|",$J(.5,5,2),"|",$J(-1.26,6,1),"|",$L($J(1,32767)),"|",$J("ab",-3))",
       "  5|  -12|123456|  1000|  .5|   |   .0015|7| 0.50|  -1.3|32767|ab"},
      {R"(S x=$J("",32765) W $L(x_12),"|",$L(x_"ab"_""),"|",$L(""_x))", "32767|32767|32765"},
  });
  EXPECT_EQ(x_output(ecode_and_error_word_after(R"(S x=$J("",32765),y=x_123)", R"(,"|",$D(y))")),
            ",ZMAXSTRING, <MAXSTRING>|0");
}

// Texts longer than a block of 16 bytes, where $PIECE and $TRANSLATE walk 16 bytes at a
// time: delimiters on both sides of a block's end, a short last block, a text of exactly
// one block, $C(0) as a delimiter (never found in the bytes past a short text), huge and
// negative positions, and $TRANSLATE with few and with many bytes, repeated and dropped.
TEST_F(EngineTest, StringFunctionsOverBlocks) {
  const std::string pieces = R"(S x="" X "F i=1:1:30 S x=x_i_""^""")";
  const std::string text = R"(S t="the quick brown fox jumps over the lazy dog")";
  expect_outputs({
      {pieces + R"( W $L(x),"|",$P(x,"^",7),"|",$P(x,"^",9,12),"|",$P(x,"^",30),"|",$P(x,"^",31),"|",)"
                R"($P(x,"^",32),"|",$L($P(x,"^",1,30)),"|",$P(x,"^",29,99),"|",$P(x,"^",-5,1))",
       "81|7|9^10^11^12|30|||80|29^30^|1"},
      {pieces + R"( W $P(x,"^",2147483647),"|",$L($P(x,"^",1,2147483647)),"|",$P(x,"^",-2147483648),"|",)"
                R"($P(x,"^",-2147483648,1),"|",$P(x,"^",1E20),"|",$P(x,"^",28.9))",
       "|81||1||28"},
      {R"(S z=$TR($J("",15)," ","x")_$C(0)_"q",w=$J("",15)_"^" W $P(z,$C(0),2),"|",$L($P(z,$C(0))),"|",)"
       R"($L($P(w,"^",1)),"|",$P(w,"^",2),"|",$P("a",$C(0),2),"|",$P("ab"_$C(0)_"cd",$C(0),2),"|",)"
       R"($P($J("",16)_"^"_$J("",16),"^",2)=$J("",16),"|",$P($J("",16)_"^ab","^",2),"|",$L($P("ab",$C(0),2,9)))",
       "q|15|15|||cd|1|ab|0"},
      {text + R"( W $TR(t,"abcdefgh","ABCDEFGH"),"|",$TR(t,"abcdefghi","ABCDEFGHI"),"|",$TR(t,"oo ","0X_"))",
       "tHE quiCk Brown Fox jumps ovEr tHE lAzy DoG|tHE quICk Brown Fox jumps ovEr tHE lAzy DoG|"
       "the_quick_br0wn_f0x_jumps_0ver_the_lazy_d0g"},
      {text + R"( W $TR(t,"aeiou","AEI"),"|",$TR($E(t,1,16),"t","T"),"|",$TR($E(t,1,17),"e","3"),"|",)"
              R"($TR($E(t,1,15),"q","Q"),"|",$TR(1234567890123456789,"1","x"),"|",$TR(t,"","")=t,"|",)"
              R"($TR($E(t,1,17),"fq","FQ"))",
       "thE qIck brwn fx jmps vEr thE lAzy dg|The quick brown |th3 quick brown f|the Quick brown|"
       "x234567890x23456789|1|the Quick brown F"},
  });
}

// A variable read in an expression keeps the value it had when it was read, whatever
// the rest of the expression then does to it.
TEST_F(EngineTest, ReadsKeepTheirValue) {
  expect_outputs({
      {R"(S x="ab" S y=x_$I(x) W y,"|",x)", "ab1|1"},
      {R"(S x=12 S y=x_$I(x,5)_x W y)", "121717"},
      {R"(S x="abc" S y=$P(x,"b")_$I(@"x")_x W y)", "a11"},
      {R"(S x="abc" S x=$P(x,"b",1)_x,y=x_x W x,"|",y)", "aabc|aabcaabc"},
      {R"(S x="abc",x=x,y=$E(x,2)_$L(x)_$TR(x,"c","de") W x,"|",y)", "abc|b3abd"},
      {R"(K a S a=1,y=a_$I(a)_a W y)", "122"},
      // Results joined where they were made, values stored over ones of their size.
      {R"(S y=$P("a^b","^",2)_$P("c^d","^")_$E("xyz",2)_$J(1,3)_5_$E("ab",1,2)_12.50 W y)", "bcy  15ab12.5"},
      {R"(S x="abc",x=$TR(x,"abc","xyz"),y=x,x=$E(x,3)_$E(x,1,2),z=1.5,z=2.5,w=z_z W x,y,"|",z,"|",w)",
       "zxyxyz|2.5|2.52.5"},
      {R"(S x="ab" S y=$L(x_$I(x,"1E2")_x) W y,"|",x)", "8|100"},
  });
}

TEST_F(EngineTest, SetPieceAndSetExtract) {
  expect_outputs({
      {"S x=\"a\",$P(x,\"^\",3)=\"v\" W x", "a^^v"},
      {"K y S $P(y,\"^\",3)=\"v\" W y", "^^v"},
      {"S x=\"ab\",$E(x,5)=\"v\" W x,\"|\"", "ab  v|"},
      {"K y S $E(y,5,3)=\"v\" W $D(y)", "0"},
      {"S x=\"a^b\",$P(x,\"^\",0)=\"v\" W x", "a^b"},
      {"S x=\"ab\",$P(x,\"\",1)=\"v\" W x", "v"},
      {"S x=\"a^b^c\",$P(x,\"^\",2,3)=\"v\" W x", "a^v"},
      {"S x=\"abc\",$E(x)=\"X\",$E(x,3,9)=\"YZ\" W x", "XbYZ"},
      // Several targets in source order; globals, with the naked indicator.
      {"K ^S S ^S(1)=\"a^b\",(x,$P(^S(1),\"^\",2),$E(^(2),2))=\"v\" W x,\"|\",^S(1),\"|\",^S(2),\"|\",$R",
       "v|a^v| v|^S(2)"},
      // A local's subscripts and a numeric value.
      {"K a S $P(a(1,\"k\"),\",\",2)=12 W a(1,\"k\")", ",12"},
  });
  // Past 32767 bytes: MAXSTRING, and the variable as it was.
  EXPECT_EQ(x_output(ecode_and_error_word_after("S x=\"a\" S $P(x,\"^\",40000)=\"v\"", ",\"|\",x")), ",M75, <MAXSTRING>|a");
  EXPECT_EQ(x_output(ecode_and_error_word_after("S x=$J(\"\",20000) S $E(x,20001)=x", ",\"|\",$L(x)")), ",M75, <MAXSTRING>|20000");
}

TEST_F(EngineTest, FunctionErrors) {
  expect_outputs({
      {ecode_and_error_word_after("W $FN(5,\"P+\")"), ",M2, <FNSYNTAX>"},
      {ecode_and_error_word_after("W $FN(5,\"-P\")"), ",M2, <FNSYNTAX>"},
      {ecode_and_error_word_after("W $FN(5,\"TP\")"), ",M2, <FNSYNTAX>"},
      {ecode_and_error_word_after("W $FN(5,\"X\")"), ",M2, <FNSYNTAX>"},
      {ecode_and_error_word_after("W $FN(5,\",.\")"), ",M2, <FUNCTION>"},
      {ecode_and_error_word_after("W $R(0)"), ",M3, <FUNCTION>"},
      {ecode_and_error_word_after("W $J(1,1,40000)"), ",M75, <MAXSTRING>"},
      {ecode_and_error_word_after("W $J(1,32768)"), ",M75, <MAXSTRING>"},
      {ecode_and_error_word_after("W $ZV(6)"), ",ZFUNCTION, <FUNCTION>"},
      {ecode_and_error_word_after("W $NA(x(1),-1)"), ",ZFUNCTION, <FUNCTION>"},
  });
}

TEST_F(EngineTest, ZquoteAndReferenceTexts) {
  std::string codes255 = "$C(1";
  for (int i = 1; i < 255; ++i) codes255 += ",1";
  std::string codes45 = "$C(1";
  for (int i = 1; i < 45; ++i) codes45 += ",1";
  expect_outputs({
      {"W $ZQUOTE(\"\"),\"|\",$ZQUOTE(\"\"\"\"),\"|\",$ZQUOTE(\"a\"_$C(10)),\"|\",$ZQUOTE(\"012\"),\"|\",$ZQUOTE(12),\"|\","
       "$ZQUOTE(-1.5)",
       "\"\"|\"\"\"\"|\"a\"_$C(10)|\"012\"|12|-1.5"},
      {"S x=$TR($J(\"\",300),\" \",$C(1)) W $ZQUOTE(x)", codes255 + ")_" + codes45 + ")"},
      {"W $NA(^|\"USER\"|g(1,\"a\"\"b\"))", "^|\"USER\"|g(1,\"a\"\"b\")"},
      {"S x=\"1.0\",y=\"10\" W $NA(z(x,y))", "z(\"1.0\",10)"},
      // Whole up to 3072 bytes: no longer cut at 2048 into the name of another node.
      {"S x=$TR($J(\"\",1500),\" \",\"a\") W $NA(a(x,x))=(\"a(\"\"\"_x_\"\"\",\"\"\"_x_\"\"\")\")", "1"},
      {ecode_and_error_word_after("S x=$TR($J(\"\",1600),\" \",\"a\") W $NA(a(x,x))"), ",M39, <NAME>"},
  });
}

// A $QUERY text with a namespace and subscripts of quotes, each doubled, passes 2048
// bytes: it comes back whole and leads back to its node, and ZWRITE shows it.
TEST_F(EngineTest, LongGlobalTextsAreWhole) {
  const std::string q(502, '"');
  const std::string r(30, '"');
  const std::string text = "^|\"USER\"|G(" + q + "," + q + "," + q + "," + q + "," + r + ")";
  ASSERT_GT(text.size(), 2048u);
  const std::string make = "K ^G S q=$TR($J(\"\",250),\" \",\"\"\"\"),r=$E(q,1,14),^G(q,q,q,q,r)=1 ";
  // Compared whole, shown by their lengths: a difference in 2000 quotes is no help.
  const std::string query = x_output(make + "S t=$Q(^|\"USER\"|G(\"\")) W t,\"|\",@t");
  EXPECT_TRUE(query == text + "|1") << query.size() << " bytes for " << text.size() + 2;
  const std::string listing = x_output(make + "ZW ^|\"USER\"|G");
  EXPECT_TRUE(listing == text + "=1\r\n") << listing.size() << " bytes for " << text.size() + 4;
}

TEST_F(EngineTest, SystemVariables) {
  expect_outputs({
      {"W $P($ZV,\" \",1,3)", "Kovra for Linux"},
      {"W $ZV(2),$ZV(3),\"|\",$P($ZV,\" \",4)=$ZV(5),\"|\",$P($ZV,\" \",5,9)", "Linux64|1|64 bit 1.32 release build"},
      {"W $P($SY,\",\",1),\"|\",$P($SY,\",\",3),\"|\",$L($SY,\",\")", "52|" + test_installation().instance + "|3"},
      {"S a=$S,b=$J(\"\",20000) W a-$S>20000,\"|\",$S>0", "1|1"},
  });
  EXPECT_NE(x_output("W $P($SY,\",\",2)"), "");
}

}  // namespace
}  // namespace kovra::test
