// Reading globals through M lines: GET, $GET, $DATA, $ORDER and $QUERY both ways on a
// global that does not exist and on a real tree, namespaces in $QUERY's text, and the
// errors of the walks, the subscripts and the database mapping.
#include <string>

#include "engine/runtime/vars/kvr_global.h"
#include "engine/storage/files/db_buf_mgr.h"
#include "engine/storage/btree/db_gbl_tree.h"
#include "engine/storage/btree/db_gds.h"
#include "tests/runtime/global_fixture.h"
#include "tests/support/value_helpers.h"

namespace kovra {
namespace {

using test::GlobalTest;
using test::LineCase;

// ^X(1)=5, ^X(1,2)=6, ^X(2)=7, ^X("a")="s" and ^X itself.
constexpr const char* kTree = "K ^X S ^X=0,^X(1)=5,^X(1,2)=6,^X(2)=7,^X(\"a\")=\"s\"";

bool in_directory(const char* name) {
  const CacheSection section(kGblTreePages);
  uint64_t root = 0;
  return db_gds_find_root(name, 0, &root, false);
}

TEST_F(GlobalTest, AbsentGlobalReadsAsEmptyAndStaysAbsent) {
  EXPECT_EQ(screen("W $D(^G),$D(^G(1)),\"|\",$G(^G(1)),\"|\",$G(^G(1),\"d\"),\"|\",$O(^G(1)),\"|\",$O(^G(\"\"),-1),"
                   "\"|\",$Q(^G),\"|\",$Q(^G(1),-1)"),
            "00||d||||");
  EXPECT_EQ(failure("W ^G(1)"), "UNDEFINED ,M7, kvr_runtime_util*3987");
  EXPECT_FALSE(in_directory("G")) << "no read creates the global";
}

TEST_F(GlobalTest, ReadsOfARealTree) {
  screen(kTree);
  const LineCase cases[] = {
      {"W ^X,^X(1),^X(1,2),^X(2),^X(\"a\")", "0567s"},
      {"W $G(^X(1,2)),\"|\",$G(^X(1,3)),\"|\",$G(^X(3),\"d\")", "6||d"},
      {"W $D(^X),$D(^X(1)),$D(^X(1,2)),$D(^X(2)),$D(^X(3)),$D(^X(1,3))", "11111100"},
      // Canonic numbers and their strings name one node; other strings do not.
      {"W ^X(\"1\",\"2\"),$D(^X(\"01\")),$D(^X(1.0))", "6011"},
      {"W $O(^X(\"\")),$O(^X(1)),$O(^X(2)),\"|\",$O(^X(\"a\")),\"|\"", "12a||"},
      {"W $O(^X(\"\"),-1),$O(^X(\"a\"),-1),$O(^X(2),-1),\"|\",$O(^X(1),-1),\"|\"", "a21||"},
      {"W $O(^X(1,\"\")),\"|\",$O(^X(1,2)),\"|\",$O(^X(1,2),-1),\"|\",$O(^X(1,\"\"),-1)", "2|||2"},
      {"W $O(^X(0.5)),$O(^X(1.5)),$O(^X(\"0\")),$O(^X(\"b\"),-1)", "121a"},
      {"W $Q(^X),\"|\",$Q(^X(1)),\"|\",$Q(^X(1,2)),\"|\",$Q(^X(2)),\"|\",$Q(^X(\"a\")),\"|\"",
       "^X(1)|^X(1,2)|^X(2)|^X(\"a\")||"},
      {"W $Q(^X(\"a\"),-1),\"|\",$Q(^X(2),-1),\"|\",$Q(^X(1,2),-1),\"|\",$Q(^X(\"\"),-1)",
       "^X(2)|^X(1,2)|^X(1)|^X(\"a\")"},
      {"W $Q(^X(1),-1),\"|\",$Q(^X(0),-1),\"|\",$Q(^X,-1),\"|\"", "^X|^X||"},
      {"W $Q(^X(1,1)),\"|\",$Q(^X(1,9)),\"|\",$Q(^X(\"\"))", "^X(1,2)|^X(2)|^X(1)"},
      // A walk by $QUERY visits every node in order.
      {"S R=\"^X\" F  S R=$Q(@R) Q:R=\"\"  W R,\"=\",@R,\";\"", "^X(1)=5;^X(1,2)=6;^X(2)=7;^X(\"a\")=s;"},
      {"S S=\"\" F  S S=$O(^X(S),-1) Q:S=\"\"  W S,\";\"", "a;2;1;"},
  };
  expect_screens(cases);
}

// A $ORDER goes on from the node the last one answered only for that node's very
// reference: a subscript that differs from it in its high bytes alone (2 and 65538) or a
// name that differs in one letter starts afresh.
TEST_F(GlobalTest, AnOrderGoesOnFromTheLastAnswerOnlyForItsVeryReference) {
  screen("K ^X,^Y S ^X(1)=1,^X(2)=2,^X(3)=3,^X(65538)=4,^X(65539)=5,^Y(2)=6,^Y(9)=7");
  // Each line's second $ORDER goes on from the first's answer, ^X(3); the third is of
  // another reference.
  const LineCase cases[] = {
      {"S k=$O(^X(1)),k=$O(^X(k)),j=65536+3 W k,\"|\",$O(^X(j))", "3|"},
      {"S k=$O(^X(1)),k=$O(^X(k)) W k,\"|\",$O(^Y(k))", "3|9"},
      {"S k=$O(^X(1)),k=$O(^X(k)) W k,\"|\",$O(^X(k)),\"|\",$O(^X(65538))", "3|65538|65539"},
  };
  expect_screens(cases);
}

// $QUERY names the namespace in its text exactly when the reference named one.
TEST_F(GlobalTest, QueryTextNamesTheNamespaceOnlyWhenGiven) {
  screen("K ^X S ^X(1)=1,^X(2,\"q\")=2");
  const LineCase cases[] = {
      {"W $Q(^X(1))", "^X(2,\"q\")"},
      {"W $Q(^|\"USER\"|X(1))", "^|\"USER\"|X(2,\"q\")"},
      // The namespace as the reference wrote it.
      {"W $Q(^|\"user\"|X(2),-1)", "^|\"user\"|X(1)"},
      {"W ^|\"user\"|X(2,\"q\"),$D(^|\"USER\"|X(2))", "210"},
      {"W @$Q(^|\"USER\"|X(1))", "2"},
  };
  expect_screens(cases);
}

// A global without a namespace of its own, or with an empty one, lives in the current
// namespace's database, the one in effect at each access: after ZN every form reaches
// the new database and back again; %-globals and mtemp-globals stay where their names
// put them whatever the current namespace.
TEST_F(GlobalTest, GlobalsWithoutANamespaceFollowTheCurrentOne) {
  screen("K ^X,^N,^%X,^mtempX S ^X(1)=\"user\",^%X=\"sys\",^mtempX=\"temp\"");
  const LineCase cases[] = {
      {"ZN \"SPARE\" W $D(^X(1)),$D(^|\"\"|X(1)),$G(^|\"USER\"|X(1)) ZN \"USER\"", "00user"},
      {"ZN \"SPARE\" S ^X(1)=\"spare\" W ^X(1),^|\"\"|X(1),$O(^X(\"\")) ZN \"USER\"", "sparespare1"},
      {"W ^X(1),^|\"\"|X(1),^|\"SPARE\"|X(1)", "useruserspare"},
      {"ZN \"SPARE\" W $I(^N),$I(^N),$Q(^X),^%X,^mtempX ZN \"USER\" W $I(^N)", "12^X(1)systemp1"},
      {"ZN \"SPARE\" K ^X ZN \"USER\" W $D(^X),$D(^|\"SPARE\"|X)", "100"},
      {"W ^%X,^|\"TEMP\"|mtempX,^|\"%SYS\"|%X", "systempsys"},
  };
  expect_screens(cases);
}

TEST_F(GlobalTest, WalkAndSubscriptErrors) {
  screen(kTree);
  const LineCase cases[] = {
      {"W $O(^X)", "FUNCTION ,ZFUNCTION, kvr_global*528"},
      {"W $O(^X(1),2)", "FUNCTION ,ZFUNCTION, kvr_global*520"},
      {"W $O(^X(1),0)", "FUNCTION ,ZFUNCTION, kvr_global*520"},
      {"W $O(^X(1),4294967297)", "FUNCTION ,ZFUNCTION, kvr_global*520"},
      {"W $Q(^X(1),-2)", "FUNCTION ,ZFUNCTION, kvr_global*655"},
  };
  expect_failures(cases);
  // Only a walk's last subscript may be empty; every other access refuses an empty one.
  for (const char* line : {"W ^X(\"\",1)", "W $G(^X(\"\"))", "W $D(^X(1,\"\"))", "S ^X(\"\")=1", "W $O(^X(\"\",1))",
                           "W $Q(^X(\"\",1))", "W $I(^X(\"\"))", "K ^X(\"\")"}) {
    SCOPED_TRACE(line);
    EXPECT_EQ(failure_in(line), "SUBSCRIPT ,ZSUBSCRIPT, rt_name_utils");
  }
  EXPECT_EQ(screen("W $O(^X(\"\"),-1),$O(^X(1,\"\"),-1)"), "a2");
  // A string subscript over its limit.
  EXPECT_EQ(failure_in("S V=\"\" F I=1:1:26 S V=V_\"0123456789\"  W $D(^X(V))"), "SUBSCRIPT ,ZSUBSCRIPT, rt_name_utils");
}

// A $QUERY text past 2048 characters (a long name, a namespace, subscripts of quotes,
// each doubled) comes back whole, never cut into the name of another node, and runs
// through @ to its node.
TEST_F(GlobalTest, LongQueryTextsAreWhole) {
  const std::string name = "L" + std::string(30, 'x');
  screen("S Q=\"\" F I=1:1:250 S Q=Q_\"\"\"\"");
  screen("S ^" + name + "(Q,Q,Q,Q)=1");
  EXPECT_EQ(screen("S R=$Q(^" + name + "(\"\")) W @R"), "1") << "the text runs through @ to its node";
  const std::string q(502, '"');
  const std::string text = "^|\"USER\"|" + name + "(" + q + "," + q + "," + q + "," + q + ")";
  ASSERT_GT(text.size(), 2048u);
  EXPECT_EQ(screen("S R=$Q(^|\"USER\"|" + name + "(\"\")) W R,\"|\",@R"), text + "|1");
}

// Every access to a namespace without a database raises NAMESPACE (M26) and empties
// the naked indicator; one to a database that is not mounted raises DATABASE.
TEST_F(GlobalTest, NamespaceAndMountErrorsCarryTheirOperationsLines) {
  const struct {
    const char* form;  // %s: the global reference
    int nspace_line;
    int mount_line;
  } cases[] = {
      {"W %s", 90, 100},       {"W $G(%s)", 323, 332},       {"W $D(%s)", 446, 455},
      {"W $O(%s)", 538, 547},  {"W $Q(%s)", 669, 678},       {"S %s=1", 184, 205},
      {"W $I(%s)", 794, 803},  {"W $I(%s,2)", 794, 803},
  };
  screen("S ^X(1)=1");
  database("SPARE").mount = 0;
  for (const auto& c : cases) {
    for (const char* ns : {"NOPE", "SPARE"}) {
      char line[64];
      std::snprintf(line, sizeof line, c.form, (std::string("^|\"") + ns + "\"|G(1)").c_str());
      SCOPED_TRACE(line);
      screen("W ^X(1)");
      const bool missing = std::string(ns) == "NOPE";
      EXPECT_EQ(failure(line), missing ? "NAMESPACE ,M26, kvr_global*" + std::to_string(c.nspace_line)
                                       : "DATABASE ,ZDATABASE, kvr_global*" + std::to_string(c.mount_line));
      // The walks set the indicator only once they have found their node.
      EXPECT_EQ(cache_owner(), 0);
      const bool walk = c.nspace_line == 538 || c.nspace_line == 669;
      EXPECT_EQ(screen("W $R"), missing ? "" : walk ? "^X(1)" : "^|\"SPARE\"|G(1)");
    }
  }
}

// A global read without a namespace is placed from this thread's memory of it once a
// read found its root: that memory still asks for its database mounted, and stands
// again once it is.
TEST_F(GlobalTest, RememberedGlobalsReadOnlyWhileTheirDatabaseIsMounted) {
  EXPECT_EQ(screen("S ^X(1)=5 W ^X(1),$G(^X(1)),$D(^X(1)),^X(1)"), "5515");
  const struct {
    const char* line;
    int mount_line;
  } cases[] = {{"W ^X(1)", 100}, {"W $G(^X(1))", 332}, {"W $D(^X(1))", 455}};
  database("USER").mount = 0;
  for (const auto& c : cases)
    EXPECT_EQ(failure(c.line), "DATABASE ,ZDATABASE, kvr_global*" + std::to_string(c.mount_line)) << c.line;
  database("USER").mount = 1;
  EXPECT_EQ(screen("W ^X(1),$G(^X(1)),$D(^X(1))"), "551");
}

// The layer's own entry for $GET: absence as null or as the empty string, and its lines.
TEST_F(GlobalTest, GetDefinedGivesAbsenceAsAsked) {
  screen("S ^X(1)=5");
  const StringStackMark mark;
  const auto ref = [](const char* nspace, int subscript) -> RefRecord& {
    RefRecord& r = *rt_var_ref(rt_var_push_ref());
    r.ref_kind = rk_global;
    r.nspace = nspace ? rt_var_push_cstr(nspace) : nullptr;
    r.name = rt_var_push_cstr("X");
    r.subscripts[r.count++] = rt_var_push_int(subscript);
    return r;
  };
  EXPECT_EQ(test::show(kvr_global_get_defined(ref(nullptr, 1), true)), "i:5");
  EXPECT_EQ(test::show(kvr_global_get_defined(ref(nullptr, 2), false)), "s:");
  EXPECT_EQ(kvr_global_get_defined(ref(nullptr, 2), true), nullptr);
  EXPECT_EQ(kvr_global_get(ref(nullptr, 2)), nullptr);
  EXPECT_EQ(test::raised([&] { kvr_global_get_defined(ref("NOPE", 1), true); }), "NAMESPACE ,M26, kvr_global*323");
  database("SPARE").mount = 0;
  EXPECT_EQ(test::raised([&] { kvr_global_get_defined(ref("SPARE", 1), false); }), "DATABASE ,ZDATABASE, kvr_global*332");
}

}  // namespace
}  // namespace kovra
