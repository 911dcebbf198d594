// The naked indicator as global accesses leave it, the database mapping of %, mtemp
// and extended references, and MERGE with global operands.
#include <string>

#include "tests/runtime/global_fixture.h"

namespace kovra {
namespace {

using test::GlobalTest;
using test::LineCase;

// The global names of database i and their node counts.
std::string globals_of(int database) {
  std::string text;
  for (const CheckGlobal& g : db_check(database).globals) text += g.name + "=" + std::to_string(g.nodes) + " ";
  return text;
}

TEST_F(GlobalTest, NakedIndicatorAfterEachAccess) {
  const LineCase cases[] = {
      {"K ^A S ^A(1,2)=5,^(3)=6 W ^A(1,3),\"/\",$R", "6/^A(1,3)"},
      {"K ^g S ^g(1)=1,^g(5)=5 W $O(^g(1)),\"/\",$R", "5/^g(5)"},
      {"W $O(^g(1)) S ^(6)=6 W \"/\",$D(^g(6)),$R", "5/1^g(6)"},
      {"W $O(^g(6)),\"/\",$R", "/^g(6)"},
      {"W $O(^g(\"\"),-1),\"/\",$R", "6/^g(6)"},
      // The indicator keeps the reference as written, without the namespace the
      // mapping filled in, except for $QUERY, which names it when the reference did.
      {"W $O(^|\"user\"|g(1)),\"/\",$R", "5/^|\"user\"|g(5)"},
      {"W $Q(^g(1)),\"/\",$R", "^g(5)/^g(5)"},
      {"W $Q(^g(6)),\"/\",$R", "/^g(6)"},
      {"W $Q(^|\"user\"|g(1)),\"/\",$R", "^|\"user\"|g(5)/^|\"user\"|g(5)"},
      {"W $D(^g(7)),$R,\"/\",$G(^g(8,1)),$R", "0^g(7)/^g(8,1)"},
      {"W $I(^g(9,1)),$R S ^(2)=3 W \"/\",^g(9,2)", "1^g(9,1)/3"},
      {"K ^g(9) W $R", "^g(9)"},
      {"S ^%g(1)=1 W $R", "^%g(1)"},
      // References of the same length one after another: each replaces the last.
      {"K ^a,^b S ^a(1)=1,^b(2)=2,^(3)=3 W $D(^a(3)),$D(^b(3)),\"/\",$R", "01/^b(3)"},
      // References of the same length one after another: the level's copy of the
      // indicator takes each, and a level with a copy of its own leaves the one below.
      {"W $G(^g(1)),$D(^h(2)),$R", "10^h(2)"},
      {"X \"N $R W $G(^k(3)),$D(^g(1)),$R\" W \"/\",$R", "1^g(1)/^h(2)"},
      {"W $O(^g(1)),$R X \"W $D(^j(4)),$R\" W \"/\",$R", "5^g(5)0^j(4)/^j(4)"},
  };
  expect_screens(cases);
  EXPECT_EQ(failure("W $D(^g) S ^(1)=1"), "NAKED ,M1, rt_naked*315");
}

// A change refused after the indicator was set keeps it; NAMESPACE resets it.
TEST_F(GlobalTest, NakedIndicatorAfterErrors) {
  screen("S ^g(1)=1");
  database("USER").readonly = 1;
  EXPECT_EQ(failure_in("S ^g(2,3)=1"), "DBREADONLY ,ZDBREADONLY, kvr_global");
  database("USER").readonly = 0;
  EXPECT_EQ(screen("W $R S ^(4)=4 W ^g(2,4)"), "^g(2,3)4");
  EXPECT_EQ(failure_in("W ^|\"NOPE\"|g(1)"), "NAMESPACE ,M26, kvr_global");
  EXPECT_EQ(screen("W $R"), "");
}

// A read or SET of a reference written without a namespace leaves the indicator as the
// global's name and key, made into the indicator only when it is read: it must read
// back as written (numbers in their canonic form, strings that look like numbers as
// strings), through $REFERENCE, a naked reference and NEW $REFERENCE, belong to the
// level that owned the indicator when it was set, and go with that level.
TEST_F(GlobalTest, NakedIndicatorKeptAsItsKeyReadsBackAsWritten) {
  const LineCase cases[] = {
      {"K ^g S ^g(\"01\")=1,^g(-2.5)=2,^g(1E20)=3,^g(\"a\",2)=4 W $R", "^g(\"a\",2)"},
      {"W ^g(\"01\"),$R", "1^g(\"01\")"},
      {"W $G(^g(-2.5)),$R,\"/\",^(1E20)", "2^g(-2.5)/3"},
      {"W $O(^g(\"\")),\"/\",$R", "-2.5/^g(-2.5)"},
      {"W $O(^g(-2.5)),\"/\",$R", "1E+20/^g(1E+20)"},
      {"W $O(^g(\"a\",\"\"),-1),\"/\",$R,\"/\",$O(^g(\"a\",2)),\"/\",$R", "2/^g(\"a\",2)//^g(\"a\",2)"},
      {"W $D(^g(\"a\")),$R,\"/\",^(\"a\",2)", "10^g(\"a\")/4"},
      // A level without a copy of its own sets the one below.
      {"X \"W $D(^g(7))\" W $R", "0^g(7)"},
      // NEW $REFERENCE copies the indicator kept as a key; the level's own settings go
      // when it ends, also those kept as keys.
      {"W $G(^g(\"01\")) X \"N $R W $R S ^g(7)=7 W \"\"/\"\",$R\" W \"/\",$R", "1^g(\"01\")/^g(7)/^g(\"01\")"},
      {"X \"N $R W $O(^g(7)) W \"\"/\"\",^(\"\"01\"\"),$R\" W \"/\",$R", "1E+20/1^g(\"01\")/^g(\"01\")"},
      {"W $D(^g(1)) X \"N $R S ^g(8)=8 X \"\"W $R\"\" W $R\" W \"/\",$R", "0^g(8)^g(8)/^g(1)"},
      // A set with a namespace after one kept as a key, and one kept as a key after it.
      {"W $D(^g(1)),$D(^|\"USER\"|g(2)),$R,\"/\",$D(^g(3)),$R", "00^|\"USER\"|g(2)/0^g(3)"},
  };
  expect_screens(cases);
  // An error after the indicator was set leaves it set; one in the checks before leaves
  // the one before.
  EXPECT_NE(failure("W ^g(99)"), "no error");
  EXPECT_EQ(screen("W $R"), "^g(99)");
  EXPECT_NE(failure("W $O(^g(1,$J(\"\",600)))"), "no error");
  EXPECT_EQ(screen("W $R"), "^g(99)");
}

// Each reference is mapped as its name, its namespace and the current namespace say,
// whatever reference came before: a global read in one namespace and then in another
// (ZN between two $ORDERs of one name), the same name with a namespace and without,
// names that differ only in case, and routine globals, mapped by their first subscript.
TEST_F(GlobalTest, MappingFollowsEachReferenceAndTheCurrentNamespace) {
  screen("K ^g S ^g(1)=\"u1\",^g(2)=\"u2\",^G(1)=\"U\"");
  screen("ZN \"SPARE\" K ^g S ^g(1)=\"s1\",^g(5)=\"s5\" ZN \"USER\"");
  const LineCase cases[] = {
      {"W $O(^g(1)) ZN \"SPARE\" W \"/\",$O(^g(1)),$R ZN \"USER\" W \"/\",$O(^g(1)),$R", "2/5^g(5)/2^g(2)"},
      // The same reference as the one the last $ORDER answered, in another namespace.
      {"S k=$O(^g(1)) ZN \"SPARE\" W $O(^g(k)),\"/\" ZN \"USER\" W $O(^g(k)),\"/\",$O(^|\"SPARE\"|g(k))", "5//5"},
      {"S k=$O(^g(\"\")) W $O(^|\"SPARE\"|g(k)),\"/\",$O(^g(k))", "5/2"},
      {"W ^g(1),^|\"SPARE\"|g(1),^g(1),^G(1),^g(2)", "u1s1u1Uu2"},
      {"W $O(^g(1)),$O(^|\"SPARE\"|g(1)),$O(^g(1))", "252"},
      {"S ^rMAC(\"%z\")=1,^rMAC(\"z\")=2,^rMAC(\"%y\")=3", ""},
      {"W $D(^|\"%SYS\"|rMAC(\"%z\")),$D(^|\"%SYS\"|rMAC(\"z\")),$D(^|\"USER\"|rMAC(\"%z\")),$D(^|\"USER\"|rMAC(\"z\"))",
       "1001"},
      {"W $O(^rMAC(\"%y\")),\"/\",$O(^rMAC(\"\"),-1)", "%z/z"},
  };
  expect_screens(cases);
}

// % globals live in %SYS and mtemp globals in TEMP, whatever namespace names them.
TEST_F(GlobalTest, MappingPlacesGlobalsInTheirDatabases) {
  screen("S ^%g(1)=1,^|\"USER\"|%g(2)=2,^mtempT(1)=3,^|\"SPARE\"|mtempT(2)=4,^u(1)=5,^|\"SPARE\"|s(1)=6");
  EXPECT_EQ(globals_of(0), "u=1 ");
  EXPECT_EQ(globals_of(1), "%g=2 ");
  EXPECT_EQ(globals_of(2), "mtempT=2 ");
  EXPECT_EQ(globals_of(3), "s=1 ");
  EXPECT_EQ(screen("W $Q(^%g(1)),\"|\",$Q(^mtempT(1)),\"|\",$D(^s),$D(^|\"SPARE\"|u)"), "^%g(2)|^mtempT(2)|00");
}

TEST_F(GlobalTest, MergeWithGlobals) {
  screen("K ^G S ^G(1)=5,^G(1,2)=6,^G(1,2,3)=7,^G(2)=8");
  const LineCase cases[] = {
      {"K A M A=^G(1) W A,\"|\",A(2),\"|\",A(2,3),\"|\",$Q(A(2,3)),\"|\",$R", "5|6|7||^G(1)"},
      {"K ^T S L(1)=1,L(1,\"x\")=2 M ^T(9)=L W $R,\"|\",^T(9,1),^T(9,1,\"x\")", "^T(9)|12"},
      {"M ^T(2)=^G(1,2) W $R,\"|\",^T(2),^T(2,3),$D(^T(2,2))", "^T(2)|670"},
      {"M ^|\"SPARE\"|G(7)=^G W $R,\"|\",^|\"SPARE\"|G(7,1,2,3),^|\"SPARE\"|G(7,2)",
       "^|\"SPARE\"|G(7)|78"},
      {"M ^G(5)=^G(2) W ^G(5),\"|\",$D(^G(5,5))", "8|0"},
      {"K ^Z M ^Z=^NONE W $D(^Z),\"|\",$R", "0|^Z"},
      // % globals live in %SYS whatever namespace the walk runs in.
      {"S ^%g(1)=1,^%g(1,2)=2,^%g(2)=3 M ^%h(5)=^%g(1) W ^%h(5),^%h(5,2),$D(^%h(5,5))", "120"},
      {"K A M A=^%g W A(1),A(1,2),A(2),\"|\",$R", "123|^%g"},
  };
  expect_screens(cases);
  for (const char* line : {"M ^X(1)=^X(1,2)", "M ^X=^X", "M ^G(1,2)=^G", "M ^|\"user\"|G(1)=^G(1,2)", "M ^G=^|\"USER\"|G(1)"}) {
    SCOPED_TRACE(line);
    EXPECT_EQ(failure(line), "COMMAND ,M19, rt_merge*107");
  }
  EXPECT_EQ(screen("W $D(^G(1,2,1))"), "0") << "nothing was copied";
}

}  // namespace
}  // namespace kovra
