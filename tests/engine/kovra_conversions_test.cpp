// Packed integers, the $Z math functions, dates and times and $ZCONVERT, run by the
// real program on a test instance (in the C locale).
#include <gtest/gtest.h>

#include <string>

#include "tests/engine/line_cases.h"

namespace kovra::test {
namespace {

// The line run behind a trap that writes the error's $ECODE and mnemonic (the start of
// $ZERROR up to its ">"), then what the `then` arguments of WRITE give.
std::string ecode_and_place_after(const std::string& line, const std::string& then = "") {
  return behind_trap("W $EC,\" \",$P($ZE,\">\",1),\">\"" + then, line);
}

TEST_F(EngineTest, PackedIntegers) {
  expect_outputs({
      {"W $L($ZWC(65,66)),$ZWC(65,66)=$C(65,0,66,0),$ZWA($C(1,2))", "41513"},
      {"W $L($ZWC(-1)),$L($ZWC(65536)),$ZLC(1)=$C(1,0,0,0),$ZQC(-1)=$C(255,255,255,255,255,255,255,255)", "0011"},
      {"W $ZLA($C(255,255,255,255)),$ZWA($C(1,2),2),$ZQA(\"ab\",0)", "-1-1-1"},
      // Arguments read in source order, references included; results join.
      {"S x=7 W $ZQA($ZQC(-5,x),9),\"|\",$ZLA($ZLC(4294967295)),\"|\",$ZLA(\"x\"_$ZLC(x),2)", "7|-1|7"},
  });
}

TEST_F(EngineTest, MathFunctionsAndTheirFaults) {
  EXPECT_EQ(x_output("W $ZABS(-5),\"|\",$ZABS(-2.5),\"|\",$ZABS(-2147483648),\"|\",$ZPI"),
            "5|2.5|2147483648|3.14159265359");
  EXPECT_EQ(x_output("W $ZSQR(16),\"|\",$ZLN($ZEXP(1)),\"|\",$ZLOG(100),\"|\",$ZSIN(0),\"|\",$ZARCTAN(1)*4=$ZPI"),
            "4|1|2|0|1");
  // Each fault raises its error; the next operation, arithmetic and math, runs clean.
  const std::string next = ",\"|\",1.5*2,\"|\",$ZSQR(9)";
  expect_outputs({
      {ecode_and_place_after("W $ZSQR(-1)", next), ",ZILLEGAL, <ILLEGAL>|3|3"},
      {ecode_and_place_after("W $ZARCSIN(2)", next), ",ZILLEGAL, <ILLEGAL>|3|3"},
      {ecode_and_place_after("W $ZLN(0)", next), ",M9, <DIVIDE>|3|3"},
      {ecode_and_place_after("W $ZCOT(0)", next), ",M9, <DIVIDE>|3|3"},
      {ecode_and_place_after("W $ZEXP(1000)", next), ",ZMAXNUMBER, <MAXNUMBER>|3|3"},
      {ecode_and_place_after("W $ZEXP(-1000)", next), ",ZMINNUMBER, <MINNUMBER>|3|3"},
  });
}

TEST_F(EngineTest, Dates) {
  expect_outputs({
      {"W $ZD(0),\",\",$ZD(1,3),\",\",$ZD(47117,8),\",\",$ZD(2980013,3),\",\",$ZD(-672045,3)",
       "12/31/1840,1841-01-01,19700101,9999-12-31,0001-01-01"},
      {"W $ZDH(\"02/29/2000\"),\",\",$ZDH(\"19700101\",8),\",\",$ZDH(\"2/9/2000\")", "58133,47117,58113"},
      {"W $ZD(47117,12),\",\",$ZD(47120,10),\",\",$ZD(47117,5),\",\",$ZDH($ZD(66000,9),9)",
       "Thursday,0,Jan 1, 1970,66000"},
      {ecode_and_place_after("W $ZD(2980014)"), ",ZILLEGAL VALUE, <ILLEGAL VALUE>"},
      {ecode_and_place_after("W $ZD(-672046,3)"), ",ZILLEGAL VALUE, <ILLEGAL VALUE>"},
      {ecode_and_place_after("W $ZDH(\"02/30/2001\")"), ",ZILLEGAL VALUE, <ILLEGAL VALUE>"},
      {ecode_and_place_after("S x=1 W $ZDH(x,10)"), ",ZFUNCTION, <FUNCTION>"},
  });
}

TEST_F(EngineTest, Times) {
  expect_outputs({
      {"W $ZT(86400),\",\",$ZT(0,3),\",\",$ZT(43200,4),\",\",$ZTH(\"12:00AM\",4)", "00:00:00,12:00:00AM,12:00PM,0"},
      {"W $ZTH($ZT(45296)),\",\",$ZT(45296,2)", "45296,12:34"},
      {ecode_and_place_after("W $ZT(-1)"), ",ZILLEGAL VALUE, <ILLEGAL VALUE>"},
      {ecode_and_place_after("W $ZT(86401)"), ",ZILLEGAL VALUE, <ILLEGAL VALUE>"},
      {ecode_and_place_after("W $ZTH(\"13:00PM\",4)"), ",ZILLEGAL VALUE, <ILLEGAL VALUE>"},
  });
}

TEST_F(EngineTest, DateFormatFifteen) {
  expect_outputs({
      {"W $ZD(\"47117,3723\",15,\"%Y%m%d %H:%M:%S %C|%q\")", "19700101 01:02:03 19|00"},
      {"W $ZD(66000,15,\"%C|%Y-%m-%d\")", "20|2021-09-13"},
      {"W $ZD(90000,15,\"%Y %H\")", "2087 00"},
      // $H as it is: its own date, and a time of the day.
      {"S h=$H W $ZD(h,15,\"%Y-%m-%d\")=$ZD(h,3),$L($ZD(h,15,\"%Y-%m-%d %H:%M:%S\")),$ZD(h,15,\"%H:%M:%S\")=$ZT($P(h,\",\",2))",
       "1191"},
      // 6000 times %A, each "Friday" for day 1: past 32767 bytes.
      {ecode_and_place_after("S f=$REPLACE($J(\"\",6000),\" \",\"%A\") W $ZD(1,15,f)"), ",M75, <MAXSTRING>"},
  });
}

TEST_F(EngineTest, ZconvertModes) {
  expect_outputs({
      // case
      {"W $ZCVT(\"aBc\",\"u\"),$ZCVT(\"aBc\",\"L\"),$ZUCASE(\"x1y\"),$ZLCASE(\"ABC\"),$ZCVT(5,\"U\")+1", "ABCabcX1Yabc6"},
      {ecode_and_place_after("W $ZCVT(\"a\",\"UP\")"), ",ZFUNCTION, <FUNCTION>"},
      // URL
      {"W $ZCVT(\"a b\",\"O\",\"URL\"),$ZCVT(9,\"O\",\"URL\")", "a+b%39"},
      {"W $ZCVT(\"~\",\"o\",\"url\"),\"|\",$ZCVT(\"a+b%41%4\",\"I\",\"URL\")", "%7E|a bA%4"},
      // XML: all five characters and back
      {"S x=\"<a href=\"\"x\"\">&'</a>\" W $ZCVT(x,\"O\",\"XML\"),\"|\",$ZCVT($ZCVT(x,\"O\",\"XML\"),\"I\",\"XML\")=x",
       "&lt;a href=&quot;x&quot;&gt;&amp;&#39;&lt;/a&gt;|1"},
      // IHEX, SHEX
      {"W $ZCVT(-1,\"O\",\"IHEX\"),\"|\",$ZCVT(\"7fffffff\",\"I\",\"IHEX\")", "FFFFFFFF|2147483647"},
      {ecode_and_place_after("W $ZCVT(\"80000000\",\"I\",\"IHEX\")"), ",ZMAXNUMBER, <MAXNUMBER>"},
      {ecode_and_place_after("W $ZCVT(1_$TR($J(\"\",16),\" \",0),\"I\",\"IHEX\")"), ",ZMAXNUMBER, <MAXNUMBER>"},
      {ecode_and_place_after("W $ZCVT(\"G\",\"I\",\"IHEX\")"), ",ZFUNCTION, <FUNCTION>"},
      {"W $ZCVT(\"ABC\",\"I\",\"SHEX\")=$C(10,188),$ZCVT($C(10,188),\"O\",\"SHEX\")", "10ABC"},
      // Base64
      {"W $ZCVT(\"aGVsbG8=\",\"I\",\"BASE64\"),\"|\",$ZCVT(\"aGVs\"_$C(13,10)_\"bG8=\",\"I\",\"BASE64\"),\"|\","
       "$ZCVT(\"aGk=aGVsbG8=\",\"I\",\"BASE64\"),\"|\",$ZCVT(\"hello\",\"O\",\"BASE64\")",
       "hello|hello|hi|aGVsbG8="},
      // binary
      {"W $ZCVT($ZQA($ZQC(5)),\"O\",\"S1\")=$C(5),$ZCVT(-1,\"O\",\"S8\")=$ZQC(-1),$ZCVT($ZCVT(-2,\"O\",\"S2\"),\"I\",\"S2\")",
       "11-2"},
      {ecode_and_place_after("W $ZCVT(256,\"O\",\"U1\")"), ",ZRANGE, <RANGE>"},
      {ecode_and_place_after("W $ZCVT(1.5,\"O\",\"S4\")"), ",ZRANGE, <RANGE>"},
      {ecode_and_place_after("W $ZCVT(4294967296,\"O\",\"U4\")"), ",ZRANGE, <RANGE>"},
      {ecode_and_place_after("W $ZCVT(\"abc\",\"I\",\"S4\")"), ",ZRANGE, <RANGE>"},
      {ecode_and_place_after("W $ZCVT(1E39,\"O\",\"F4\")"), ",ZRANGE, <RANGE>"},
      {ecode_and_place_after("W $ZCVT($C(0,0,0,0,0,0,240,127),\"I\",\"F8\")"), ",ZRANGE, <RANGE>"},
  });
}

}  // namespace
}  // namespace kovra::test
