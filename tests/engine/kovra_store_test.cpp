// The string-store device run by the real program on a test instance: output into the
// nodes of a local or global (the web gateway's page capture among them), input read
// back from them, the end of the nodes, and what OPEN refuses.
#include <gtest/gtest.h>

#include <string>

#include "tests/engine/line_cases.h"

namespace kovra::test {
namespace {

// The trap writes $ECODE, after `then` (M code).
constexpr char kPage[] = "K ^mtempKWA($J) S d=\"|STORE|^mtempKWA(\"_$J_\",\"\"\"\")\" O d ";
constexpr char kLocal[] = "K X S d=\"|STORE|X(0)\" ";

struct StoreDeviceTest : EngineTest {
  void SetUp() override { start_instance("", "TrapOnEof=0\r\n"); }
};

TEST_F(StoreDeviceTest, PageCapture) {
  const std::string page = kPage;
  expect_outputs({
      {page + "U d:(\"wt\":/EOL=0) W \"a\",!,\"b\" U 0 C d W $L(^mtempKWA($J,1)),$D(^mtempKWA($J,2))", "40"},
      {page + "U d:(\"wt\":/EOL=0) W \"a\",!,\"b\" U 0 C d W ^mtempKWA($J,1)=(\"a\"_$C(13,10)_\"b\")", "1"},
      {page + "U d:\"wb\" W \"a\",! U 0 C d W ^mtempKWA($J,1)=(\"a\"_$C(10)),$D(^mtempKWA($J,2))", "10"},
      {page + "S s=$J(\"\",20000) U d:(\"wt\":/EOL=0) W s,s U 0 C d "
              "W $L(^mtempKWA($J,1)),\"/\",$L(^mtempKWA($J,2)),\"/\",$D(^mtempKWA($J,3))",
       "32767/7233/0"},
      // The gateway kills the nodes between two captures: output stays on the current node.
      {page + "U d:\"wb\" W \"a\" K ^mtempKWA($J) W \"b\" U 0 C d W ^mtempKWA($J,1),$D(^mtempKWA($J,2))", "b0"},
  });
}

TEST_F(StoreDeviceTest, LinesAndNodes) {
  const std::string local = kLocal;
  expect_outputs({
      {local + "O d U d W \"a\",!,\"b\",! U 0 C d W X(1),X(2),$D(X(3)),$L(X(3)),$D(X(4))", "ab100"},
      {local + "O d U d W \"abc\" S x=$X U 0 C d W x", "0"},
      {local + "O d U d W \"a\",#,\"b\" U 0 C d W X(1),\"|\",X(2)", "a|b"},
      {local + "O d U d W \"a\",*98,?4,\"c\" U 0 C d W X(1)", "ab  c"},
      // A store on a node that holds data empties it and writes after it.
      {"K X S X(5)=\"old\",X(6)=\"z\",d=\"|STORE|X(5)\" O d U d W \"a\" U 0 C d W $D(X(5)),X(5),\"|\",X(6)", "1|za"},
  });
}

TEST_F(StoreDeviceTest, Reading) {
  const std::string three = "K X S X(1)=\"l1\",X(2)=\"l2\",X(3)=\"l3\",d=\"|STORE|X(0)\" ";
  expect_outputs({
      {three + "O d:\"R\" U d R a,b,c,e S z=$ZEOF U 0 W a,b,c,\"/\",e,\"/\",z", "l1l2l3//1"},
      {"K X S X(1)=\"l1\",X(2)=\"\",X(3)=\"l3\",d=\"|STORE|X(0)\" O d:\"R\" U d R a,b,c U 0 W a,\"|\",b,\"|\",c",
       "l1||l3"},
      {"K X S X(1)=\"l1\",X(2)=\"l2\",d=\"|STORE|X(\"\"\"\")\" O d U d:\"R\" R a,b,c U 0 W a,\"|\",b,\"|\",c",
       "|l1|l2"},
      // Without line mode the nodes are one stream.
      {"K X S X(1)=\"ab\",X(2)=\"c\"_$C(13,10)_\"d\",d=\"|STORE|X(0)\" O d:(\"R\":/EOL=0) U d R a,b,e "
       "S z=$ZEOF U 0 W a,\"|\",b,\"|\",e,z",
       "abc|d|1"},
      {"K X S X(1)=\"a|b|\",X(2)=\"|c\",d=\"|STORE|X(0)\" O d:(\"RB\":\"||\") U d R a S k=$KEY R b U 0 W a,\"/\",k,\"/\",b",
       "a|b/||/c"},
      {"K X S X(1)=\"a\",X(2)=\"b\",d=\"|STORE|X(0)\" O d:\"R\" U d R *a,*b,*c S z=$ZEOF U 0 W a,b,c,z", "9798-11"},
      {ecode_after(kLocal + std::string("O d U d R x")), ",ZREAD,"},
      {ecode_after(kLocal + std::string("O d U d:\"R\" W \"x\"")), ",ZWRITE,"},
  });
  stop_instance();
  start_instance("", "TrapOnEof=1\r\n");
  expect_outputs({{ecode_after(three + "O d:\"R\" U d R a,b,c,e", "S z=$ZEOF U 0 W a,b,c,z"), "l1l2l31,ZENDOFFILE,"}});
}

// A string subscript with no sibling after it is the end of the nodes: reading stops
// there, and writing never goes back over nodes that hold data.
TEST_F(StoreDeviceTest, TheEndOfTheNodes) {
  const std::string x = "K X S X(1)=\"p\",X(\"a\")=\"q\" ";
  expect_outputs({
      {x + "S d=\"|STORE|X(\"\"\"\")\" O d U d:\"R\" R a,b,c,e S z=$ZEOF R f S y=$ZEOF "
           "U 0 W a,\"|\",b,\"|\",c,\"|\",e,z,\"|\",f,y",
       "|p|q|1|1"},
      {ecode_after(x + "S d=\"|STORE|X(\"\"a\"\")\" O d U d W \"x\"", "U 0 W X(1)"), "p,ZWRITE,"},
      {"K ^OUT S d=\"|STORE|^OUT(\"\"report\"\")\" O d U d W \"a\",!,\"b\",! U 0 C d "
       "W ^OUT(1),^OUT(2),$D(^OUT(3)),$D(^OUT(\"report\"))",
       "ab10"},
  });
}

TEST_F(StoreDeviceTest, NakedIndicatorIsLeftAlone) {
  expect_outputs({
      {"K ^A,^S S d=\"|STORE|^S(1,\"\"\"\")\" O d S ^A(1)=1 U d W \"x\" U 0 S ^(2)=2 W $D(^A(2)),$D(^S(1,2))", "10"},
      {"K ^A,^S S ^A(1)=1,d=\"|STORE|^S(1,\"\"\"\")\" O d S ^(3)=3 W $D(^A(3))", "1"},
  });
}

TEST_F(StoreDeviceTest, OpenRefusals) {
  expect_outputs({
      {"O \"|STORE|X\"::0 W $T", "0"},
      {"O \"|STORE|^X\"::0 W $T", "0"},
      {"O \"|STORE|^$JOB(1)\"::0 W $T", "0"},
      {ecode_after("O \"|STORE|^|\"\"1x\"\"|A(1)\"::0", "W $D(^$DEVICE(\"|STORE|^|\"\"1x\"\"|A(1)\"))"), "0,ZFUNCTION,"},
  });
}

}  // namespace
}  // namespace kovra::test
