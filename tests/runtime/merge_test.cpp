// MERGE of locals: what is copied, the overlap check (also through by-reference links),
// the subscript limit of the target, the naked indicator and the interrupt check.
#include <string>

#include "engine/runtime/vars/kvr_local.h"
#include "engine/runtime/vars/rt_merge.h"
#include "engine/runtime/vars/rt_naked.h"
#include "engine/storage/shared/db_wait_checks.h"
#include "tests/runtime/variables_fixture.h"
#include "tests/support/engine_probes.h"

namespace kovra {
namespace {

using MergeTest = test::VariablesTest;

TEST_F(MergeTest, SourceSubtreeGoesBelowTheTarget) {
  screen("K  S G(1)=5,G(1,2)=6,G(1,2,3)=7,G(2)=8,A(9)=1 M A=G(1)");
  EXPECT_EQ(screen("W A,\"|\",A(2),\"|\",A(2,3),\"|\",$Q(A),\"|\",$Q(A(2)),\"|\",$Q(A(2,3)),\"|\",$D(A(1))"),
            "5|6|7|A(2)|A(2,3)|A(9)|0")
      << "nothing from G(2), the target's own nodes kept";

  const struct {
    const char* line;
    const char* shown;
  } cases[] = {
      {"K  S S(1,\"a\")=1,S(1,\"a\",2)=2 M T(7,8)=S(1) W $Q(T),\"|\",$Q(T(7,8,\"a\")),\"|\",T(7,8,\"a\",2)",
       "T(7,8,\"a\")|T(7,8,\"a\",2)|2"},
      {"K  S S(1)=1 M T(2)=S W T(2,1),$D(T(2)),$D(S)", "11010"},
      {"K  S S=\"v\" M T(\"k\")=S W T(\"k\"),$D(T(\"k\"))", "v1"},
      {"K  M A=B W $D(A),$D(B)", "00"},
      {"K  S X(1)=1,X(2,1)=2 M X(1)=X(2) W X(1),\"|\",X(1,1)", "1|2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(screen(c.line), c.shown);
  }
}

TEST_F(MergeTest, SourceAndTargetOnOnePathAreRefused) {
  screen("K  S X(1)=1,X(1,2)=2,X(1,2,3)=3");
  for (const char* line : {"M X(1)=X(1,2)", "M X=X", "M X(1,2)=X(1)", "M X(1,2)=X(1,2)", "M X=X(1,2,3)"}) {
    SCOPED_TRACE(line);
    EXPECT_EQ(failure(line), "COMMAND ,M19, rt_merge*107");
  }
  EXPECT_EQ(screen("W $Q(X(1,2,3))"), "") << "nothing was copied";
}

// A formal parameter bound by reference names the caller's variable: MERGE compares the
// variables, not the names as written.
TEST_F(MergeTest, OverlapIsFoundThroughByReferenceLinks) {
  screen("K  S X(1)=1,X(1,2)=2");
  rt_func_stack_push();
  kvr_local_bind_by_ref(rt_var_push_cstr("X"), rt_var_push_cstr("Y"));
  for (const char* line : {"M Y(1)=X(1,2)", "M X(1)=Y", "M Y=Y(1)"}) {
    SCOPED_TRACE(line);
    EXPECT_EQ(failure(line), "COMMAND ,M19, rt_merge*107");
  }
  EXPECT_EQ(screen("M Y(5)=X(1) M Z=Y(1) W Y(5,2),\"|\",Z(2)"), "2|2");
  rt_func_stack_pop();
  EXPECT_EQ(screen("W X(5),X(5,2)"), "12") << "the copy went to the caller's X";
}

// The target's subscripts plus the copied node's extra ones may reach 63, not more.
// Source code names at most 62 subscripts: the node of 63 is read through $QUERY.
TEST_F(MergeTest, CopiedNodesNeedRoomForTheirSubscripts) {
  std::string below = "T(1";
  for (int i = 2; i <= 60; ++i) below += ",1";
  const std::string target = below + ")";  // 60 subscripts
  screen("K  S S=0,S(1)=1,S(1,2)=2,S(1,2,3)=3,S(1,2,3,4)=4,S(2)=5");
  EXPECT_EQ(failure("M " + target + "=S"), "SUBSCRIPT ,ZSUBSCRIPT, rt_merge*140");
  EXPECT_EQ(screen("W $D(" + target + "),$D(" + below + ",1,2)),$D(" + below + ",2)),\"|\",$Q(" + below + ",1,2))"),
            "11110|" + below + ",1,2,3)")
      << "what was copied before the error stays, up to 63 subscripts";
}

// A global operand sets the indicator before the copy starts, and the bracket around the
// node accesses is closed again when the copy fails.
TEST_F(MergeTest, GlobalOperandSetsTheIndicator) {
  const struct {
    const char* line;
    const char* reference;
  } cases[] = {
      {"M L=^G(1,2)", "^G(1,2)"},
      {"M ^T(3)=L", "^T(3)"},
      {"M ^T(4)=^G(5)", "^T(4)"},
  };
  screen("K  S L=1");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    // No database table here: the global layer finds no database.
    EXPECT_EQ(failure_in(c.line), "NAMESPACE ,M26, kvr_global");
    EXPECT_TRUE(test::naked_tracking());
    EXPECT_EQ(screen("W $R"), c.reference);
  }
  EXPECT_EQ(failure("M ^T(1)=^T(1,2)"), "COMMAND ,M19, rt_merge*107");
  EXPECT_EQ(failure("M ^|\"user\"|T=^T(2)"), "COMMAND ,M19, rt_merge*107") << "the namespace given or current";
}

TEST_F(MergeTest, LongCopiesTakeAPendingInterrupt) {
  screen("K  S A=0");
  for (int i = 1; i <= 600; ++i) screen("S A(" + std::to_string(i) + ")=" + std::to_string(i));
  EXPECT_EQ(screen("M B=A W B(300),\"|\",$D(B(600))"), "300|1");

  interrupt_flag() = true;
  EXPECT_EQ(failure("M C=A"), "INTERRUPT ,ZINTERRUPT, rt_dev_con*199");
  EXPECT_EQ(screen("W C,\"|\",C(1),\"|\",$D(C(600))"), "0|1|0") << "nodes copied before stay";
}

}  // namespace
}  // namespace kovra
