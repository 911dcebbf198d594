// ZWRITE of a reference through M lines: locals and globals, where the listing stops,
// how values and names are written, the naked indicator, the interrupt between nodes
// and the references it refuses.
#include <string>

#include "engine/storage/shared/db_wait_checks.h"
#include "tests/runtime/global_fixture.h"

namespace kovra {
namespace {

using test::GlobalTest;
using test::LineCase;

TEST_F(GlobalTest, ZwriteListsTheNodeAndItsDescendants) {
  const LineCase cases[] = {
      // Quotes inside a value stand as they are; inside a subscript they are doubled.
      {"K  S x=5,x(1)=\"a\"\"b\" ZW x", "x=5\nx(1)=\"a\"b\"\n"},
      {"K  S x(\"q\"\"r\")=\"\" ZW x", "x(\"q\"\"r\")=\"\"\n"},
      // A subtree stops at the first node that is not below the reference.
      {"K  S x(1)=1,x(1,\"a\")=\"s\",x(2)=2,x(2,1)=21,x(11)=11 ZW x(1)", "x(1)=1\nx(1,\"a\")=\"s\"\n"},
      {"K  S x(1)=1,x(2,1)=21,x(2,1,5)=215,x(3)=3 ZW x(2)", "x(2,1)=21\nx(2,1,5)=215\n"},
      {"K  S x(1)=1,y=2 ZW x", "x(1)=1\n"},
      // Subscripts shown canonic, as the node is named.
      {"K  S x(1)=1,x(1,2)=3 ZW x(\"1\")", "x(1)=1\nx(1,2)=3\n"},
      {"K  S x(\"01\")=1,x(1)=2 ZW x(\"01\")", "x(\"01\")=1\n"},
      // Nothing at all: nothing written.
      {"K  S x(1)=1 ZW x(2) ZW y", ""},
      // Numbers canonic and bare, strings quoted even when they look like numbers.
      {"K  S x=1.50,x(2)=\"1.50\",x(3)=-0.5,x(4)=\"7\",x(5)=1E3 ZW x",
       "x=1.5\nx(2)=\"1.50\"\nx(3)=-.5\nx(4)=\"7\"\nx(5)=1000\n"},
      // The output line in progress is ended first.
      {"K  S x=1 W \"abc\" ZW x W \"|\"", "abc\nx=1\n|"},
      {"K  S x(1)=1 W \"abc\" ZW x", "abc\nx(1)=1\n"},
      // An argument list and indirection.
      {"K  S x=1,y(2)=2,n=\"y\" ZW x,@n", "x=1\ny(2)=2\n"},
      // Globals, with and without a namespace in the reference.
      {"K ^G S ^G=1,^G(1)=\"a\",^G(1,2)=3,^G(2)=4 ZW ^G(1)", "^G(1)=\"a\"\n^G(1,2)=3\n"},
      {"K ^G S ^G(1)=\"a\",^G(2)=4 ZW ^G", "^G(1)=\"a\"\n^G(2)=4\n"},
      {"K ^G S ^G(1)=1,^G(1,1)=2 ZW ^|\"USER\"|G(1)", "^|\"USER\"|G(1)=1\n^|\"USER\"|G(1,1)=2\n"},
      {"K ^G ZW ^G", ""},
  };
  expect_screens(cases);
}

TEST_F(GlobalTest, ZwriteLeavesTheNakedIndicatorAtTheReference) {
  const LineCase cases[] = {
      // The indicator comes from the reference written, not from the nodes listed.
      {"K ^G S ^G(1,2)=3,^G(1,3)=4,^G(2)=5 ZW ^G(1) W $R,!", "^G(1,2)=3\n^G(1,3)=4\n^G(1)\n"},
      {"K ^G S ^G(1)=1,^G(1,1)=2 ZW ^|\"USER\"|G W $R,!", "^|\"USER\"|G(1)=1\n^|\"USER\"|G(1,1)=2\n^|\"USER\"|G\n"},
      // A naked reference is completed from the indicator before the listing.
      {"K ^G S ^G(1,2)=3,^G(1,3)=4 ZW ^(3)", "^G(1,3)=4\n"},
  };
  expect_screens(cases);
}

TEST_F(GlobalTest, ZwriteObeysAnInterruptBetweenNodes) {
  screen("S x=1,x(1)=2,x(2)=3,y=4");
  interrupt_flag() = true;
  // The node itself is written; the interrupt stops the listing before any descendant.
  EXPECT_EQ(failure("ZW x"), "INTERRUPT ,ZINTERRUPT, rt_dev_con*199");
  EXPECT_EQ(device.output, "x=1\n");
  EXPECT_FALSE(interrupt_flag());
  // A node without descendants needs no check.
  interrupt_flag() = true;
  EXPECT_EQ(screen("ZW y"), "y=4\n");
  interrupt_flag() = false;
}

TEST_F(GlobalTest, ZwriteRefusesWhatItCannotShow) {
  EXPECT_EQ(failure("ZW ^$JOB(1)"), "COMMAND ,ZCOMMAND, rt_zwrite*47");
  // Subscripts of quotes double in the text: four of 250 and one of 14 make a text of
  // 2046 bytes, and 2055 with the namespace: whole, within the 3072 a text may have.
  screen("K ^G S q=\"\" F i=1:1:250 S q=q_\"\"\"\"");
  screen("S r=\"\" F i=1:1:14 S r=r_\"\"\"\" S ^G(q,q,q,q,r)=1");
  const std::string q(502, '"');
  EXPECT_EQ(screen("ZW ^G(q,q,q,q,r)"), "^G(" + q + "," + q + "," + q + "," + q + "," + std::string(30, '"') + ")=1\n");
  EXPECT_EQ(screen("ZW ^|\"USER\"|G(q,q,q,q,r)"),
            "^|\"USER\"|G(" + q + "," + q + "," + q + "," + q + "," + std::string(30, '"') + ")=1\n");
}

}  // namespace
}  // namespace kovra
