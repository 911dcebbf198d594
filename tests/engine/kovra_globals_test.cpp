#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "tests/engine/engine_fixture.h"

namespace kovra::test {
namespace {

// Each line runs in a process of its own: what one sets, the next one sees.
TEST_F(EngineTest, GlobalsAcrossProcesses) {
  EXPECT_EQ(x_output("S ^X(1)=5,^X(1,2)=6,^X(2)=7"), "");
  const std::string walk = "S R=\"^X\" F  S R=$Q(@R) Q:R=\"\"  W R,\"=\",@R,\";\"";
  EXPECT_EQ(x_output("W $O(^X(\"\")),\"/\",$D(^X(1)),\"/\",^X(1,2),\"/\" " + walk),
            "1/11/6/^X(1)=5;^X(1,2)=6;^X(2)=7;");
  EXPECT_EQ(x_output("K ^X(1)"), "");
  EXPECT_EQ(x_output("W $O(^X(\"\")),\"/\",$D(^X(1)),\"/\" " + walk), "2/0/^X(2)=7;");
}

TEST_F(EngineTest, NakedReferencesAndMergeWithGlobals) {
  const struct {
    const char* line;
    const char* out;
  } cases[] = {
      {"K ^A S ^A(1,2)=5,^(3)=6 W ^A(1,3),\"/\",$R", "6/^A(1,3)"},
      {"K ^g S ^g(1)=1,^g(5)=5 W $O(^g(1)),\"/\",$R", "5/^g(5)"},
      {"K ^G,A S ^G(1)=1,^G(1,2)=2,^G(1,2,3)=3,^G(2)=9 M A=^G(1) W A,A(2),A(2,3),$D(A(1))", "1230"},
      {"K ^X S ^X(1,2)=1 S $ET=\"W $EC S $EC=\"\"\"\"\" M ^X(1)=^X(1,2)", ",M19,"},
      {"K ^G,A S ^G(1)=1 M A=^G(1) W $R", "^G(1)"},  // a local target: the global source
      {"K ^T,L S L(1)=1 M ^T=L W $R", "^T"},
  };
  for (const auto& c : cases) EXPECT_EQ(x_output(c.line), c.out) << c.line;
}
// A value replaced by one of the same stored size is written over in place; the process
// reads its own change back at once (through its copy of the block too) and the next
// process sees it: $INCREMENT again and again, strings of one length, keys set in order
// and set again, a mix of sizes, and walks after the change.
TEST_F(EngineTest, ValuesWrittenOverInPlaceAreReadBackAtOnceAndByTheNextProcess) {
  const struct {
    const char* line;
    const char* out;
  } cases[] = {
      {"K ^C F i=1:1:12 S x=$I(^C(1)) W ^C(1)", "123456789101112"},
      {"K ^C2 F i=1:1:6 S x=$I(^C2(1)),y=$I(^C2(2),2) W ^C2(1),\"/\",^C2(2),\",\"", "1/2,2/4,3/6,4/8,5/10,6/12,"},
      {"K ^S F i=1:1:5 S ^S(1)=\"ab\"_i W ^S(1)", "ab1ab2ab3ab4ab5"},
      {"K ^V X \"F i=1:1:5 S ^V(i)=i\" F i=1:1:5 S ^V(i)=i+1 W ^V(i)", "23456"},
      {"K ^D S ^D=1.5 F i=1:1:4 S ^D=^D+.25 W ^D,\",\"", "1.75,2,2.25,2.5,"},
      {"K ^Q S ^Q(1)=\"aa\",^Q(2)=\"bb\",^Q(1)=\"cc\" S r=\"^Q\" F  S r=$Q(@r) Q:r=\"\"  W @r", "ccbb"},
      {"K ^O S ^O(1)=1,^O(2)=2,^O(1)=3 W $O(^O(1)),^O(1),$D(^O(2))", "231"},
  };
  for (const auto& c : cases) EXPECT_EQ(x_output(c.line), c.out) << c.line;
  EXPECT_EQ(x_output("W ^C(1),\"/\",^C2(2),\"/\",^S(1),\"/\",^V(5),\"/\",^D,\"/\",^Q(1),^O(1)"),
            "12/12/ab5/6/2.5/cc3");
  EXPECT_EQ(x_output("K ^C,^C2,^S,^V,^D,^Q,^O"), "");
}

// $INCREMENT and SET $BIT encode the reference's key once, in its checks, and leave the
// naked indicator at the reference as written: a later naked reference, an extended one
// included, reaches the same node, and the checks still refuse a bad subscript.
TEST_F(EngineTest, IncrementAndSetBitKeepTheirKeyAndTheNakedIndicator) {
  const std::string trap = "S $ET=\"W $P($ZE,\"\">\"\")_\"\">\"\",$R S $EC=\"\"\"\" Q\" ";
  const struct {
    std::string line;
    const char* out;
  } cases[] = {
      {"K ^Z W $I(^Z(1,2)),$I(^(2),5),^Z(1,2),\"/\",$R", "166/^Z(1,2)"},
      {"K ^|\"TEMP\"|Z,^Z W $I(^|\"TEMP\"|Z(4)),$R,\"/\",$I(^(4)),$D(^Z(4)) K ^|\"TEMP\"|Z",
       "1^|\"TEMP\"|Z(4)/20"},
      {"K ^Z W $I(^Z(-5,2.5,\"ab\"),-1.5),$I(^Z(-5,2.5,\"ab\"),1E3),$O(^Z(-5,2.5,\"\")),$R",
       "-1.5998.5ab^Z(-5,2.5,\"ab\")"},
      {"K ^b S $BIT(^b(3,1),8)=1 S $BIT(^(2),2)=1 W $R,$BITCOUNT(^b(3,2),1),$BITCOUNT(^b(3,1),1)", "^b(3,2)11"},
      {trap + "K ^Z S ^Z(9)=1 W $I(^Z(1,\"\"))", "<SUBSCRIPT>^Z(9)"},
      {trap + "K ^Z S ^Z(9)=1 W $I(^Z($J(\"\",600)))", "<SUBSCRIPT>^Z(9)"},
      {trap + "K ^b S ^b(9)=1 S $BIT(^b(1,\"\"),2)=1", "<SUBSCRIPT>^b(9)"},
  };
  for (const auto& c : cases) EXPECT_EQ(x_output(c.line), c.out) << c.line;
}

// A $ORDER of the reference the last one answered goes on from that answer; asked again
// from the same subscript it answers the same, whatever the sizes of the subscripts it
// walked through, in either direction and one level down, and leaves the naked indicator
// at the node it found.
TEST_F(EngineTest, OrderGoesOnFromItsLastAnswerAndStartsOverWhenAskedAgain) {
  const std::string fill =
      "K ^W S ^W(1)=1,^W(22)=1,^W(1E5)=1,^W(\"a\")=1,^W($J(\"z\",240))=1,^W(1,1)=1,^W(1,\"bb\")=1 ";
  const struct {
    const char* line;
    const char* out;
  } cases[] = {
      {"S a=$O(^W(\"\")),b=$O(^W(a)),c=$O(^W(a)),d=$O(^W(c)),e=$O(^W(c)) W a,\"|\",b,\"|\",c,\"|\",d,\"|\",e",
       "1|22|22|100000|100000"},
      {"S k=\"\" F  S k=$O(^W(k)) Q:k=\"\"  W $L(k),\",\"", "1,2,6,240,1,"},
      {"S k=\"\" F  S k=$O(^W(k),-1) Q:k=\"\"  W $L(k),\",\"", "1,240,6,2,1,"},
      {"S k=\"\" F  S k=$O(^W(1,k)) Q:k=\"\"  W k,\",\"", "1,bb,"},
      {"S x=$O(^W(1)),y=$O(^W(1,\"\")),z=$O(^W(x)),w=$O(^W(x),-1) W x,y,z,w", "2211000001"},
      {"S k=$O(^W(1)),k=$O(^W(k)) S ^(k)=5 W $R,^W(1E5)", "^W(100000)5"},
  };
  for (const auto& c : cases) EXPECT_EQ(x_output(fill + c.line), c.out) << c.line;
  EXPECT_EQ(x_output("K ^W"), "");
}

// A process remembers where a global it used lives (its database and its root); each
// line below reads a global through that memory after something moved it.
TEST_F(EngineTest, RememberedGlobalsFollowAKillOfTheWholeGlobalAndANamespaceChange) {
  const struct {
    const char* line;
    const char* out;
  } cases[] = {
      // The killed global's root block goes to the next global made, ^Y.
      {"S ^X(1)=\"x\" W ^X(1) K ^X S ^Y(1)=\"y\" W \"|\",$D(^X(1)),\"|\",$G(^X(1)),\"|\" S ^X(2)=\"z\" W $D(^X(1)),^X(2)",
       "x|0||0z"},
      {"K ^X,^Y F i=1:1:3 S ^X(i)=i W ^X(i) K:i=2 ^X S:i=2 ^Y(3)=\"y\"", "123"},
      {"K ^X,^Y F i=1:1:3 W $D(^X(i)) S ^X(i)=i K:i=2 ^X S:i=2 ^Y(3)=\"y\"", "000"},
      {"K ^X S ^X(1)=\"u\" W ^X(1) ZN \"TEMP\" W $D(^X(1)) S ^X(1)=\"t\" W ^X(1) K ^X ZN \"USER\" W ^X(1)", "u0tu"},
      {"K ^X S ^X(1)=\"u\" W $O(^X(\"\")) ZN \"TEMP\" W $O(^X(\"\")),\"|\"", "1|"},
  };
  for (const auto& c : cases) EXPECT_EQ(x_output(c.line), c.out) << c.line;
}

// Another process's KILL of the global and its making again move its root under this one.
TEST_F(EngineTest, RememberedGlobalsFollowAnotherProcesssKillAndRemaking) {
  auto engine = std::make_unique<EngineProcess>(std::vector<std::string>{"-std"});
  engine->write("K ^X,^Y S ^X(1)=\"a\" W ^X(1),$D(^X(2)),\"|\",!\n");
  ASSERT_TRUE(engine->read_until("a0|")) << engine->out;
  EXPECT_EQ(x_output("K ^X S ^Y(1)=\"y\",^X(2)=\"b\""), "");
  engine->write("W $D(^X(1)),$G(^X(1)),^X(2),\"|\",!\n");
  ASSERT_TRUE(engine->read_until("0b|")) << engine->out;
  EXPECT_EQ(x_output("K ^X"), "");
  engine->write("W $D(^X),$O(^X(\"\")),\"/\" S ^X(3)=\"c\" W ^X(3),!\n");
  ASSERT_TRUE(engine->read_until("0/c")) << engine->out;
  EXPECT_EQ(x_output("W $O(^X(\"\")),^X(3),$D(^X(2))"), "3c0");
  engine->write("H\n");
  EXPECT_TRUE(engine->finish().exit.success());
}
// Another process makes the database read-only and writable again while this one
// remembers where its globals live: each change is refused or taken as the database is
// now, and reads go on meanwhile. A namespace change moves $INCREMENT and LOCK too.
TEST_F(EngineTest, RememberedGlobalsFollowAnotherProcesssReadOnlySwitchAndANamespaceChange) {
  auto engine = std::make_unique<EngineProcess>(std::vector<std::string>{"-std"});
  engine->write("K ^X S ^X(1)=\"a\",y=$I(^X(2)) W ^X(1),y,\"|\",!\n");
  ASSERT_TRUE(engine->read_until("a1|")) << engine->out;
  EXPECT_EQ(x_output("W $V(\"DB\",24,\"USER\",1)"), "0");
  engine->write("S ^X(3)=1\n");
  engine->write("W $I(^X(2))\n");
  engine->write("W ^X(1),$D(^X(3)),\"|\",!\n");
  ASSERT_TRUE(engine->read_until("a0|")) << engine->out;
  const std::size_t set_refused = engine->out.find("<DBREADONLY> *^|\"USER\"|X(3)");
  EXPECT_NE(set_refused, std::string::npos) << engine->out;
  EXPECT_NE(engine->out.find("<DBREADONLY> *^|\"USER\"|X(2)", set_refused), std::string::npos) << engine->out;
  EXPECT_EQ(x_output("W $V(\"DB\",24,\"USER\",0)"), "1");
  engine->write("S ^X(3)=3 W $I(^X(2)),^X(3),\"|\",!\n");
  ASSERT_TRUE(engine->read_until("23|")) << engine->out;
  engine->write("ZN \"TEMP\" W $I(^X(2)),$D(^X(1)) L +^X(1):0 W $T K ^X ZN \"USER\" W ^X(2),\"|\",!\n");
  ASSERT_TRUE(engine->read_until("1012|")) << engine->out;
  engine->write("H\n");
  EXPECT_TRUE(engine->finish().exit.success());
  EXPECT_EQ(x_output("W ^X(2),$D(^|\"TEMP\"|X) K ^X"), "20");
}
}  // namespace
}  // namespace kovra::test
