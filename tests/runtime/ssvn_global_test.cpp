// ^$GLOBAL and ^$ROUTINE over the global access layer: walks over the three databases a
// namespace shows, KILL mapped, journaled and refused on a read-only database as M code's
// own KILL, and the naked indicator left as it was; ^$JOB of the process itself.
#include <string>
#include <vector>

#include <unistd.h>

#include "engine/storage/journal/db_journal.h"
#include "engine/storage/shared/db_job.h"
#include "tests/support/process_state.h"
#include "tests/runtime/global_fixture.h"

namespace kovra {
namespace {

using test::GlobalTest;
using test::LineCase;

// ^%P lives in %SYS, ^mtempT in TEMP, the others in USER: one walk in name order.
TEST_F(GlobalTest, GlobalWalksShowTheNamespacesDatabasesInOneOrder) {
  screen("S ^%P=1,^B(1)=2,^mtempT=3,^Z=4,^|\"TEMP\"|Hidden=5,^|\"SPARE\"|Other=6");
  const LineCase cases[] = {
      {"S G=\"\" F  S G=$O(^$GLOBAL(G)) Q:G=\"\"  W G,\" \"", "^%P ^B ^Z ^mtempT "},
      {"S G=\"\" F  S G=$O(^$G(G),-1) Q:G=\"\"  W G,\" \"", "^mtempT ^Z ^B ^%P "},
      {"W $Q(^$GLOBAL(\"\")),\" \",$Q(^$G(\"^B\")),\" \",$Q(^$G(\"Z\"),-1)",
       "^$GLOBAL(\"^%P\") ^$GLOBAL(\"^Z\") ^$GLOBAL(\"^B\")"},
      {"W $O(^$G(\"^|\"\"temp\"\"|B\")),\" \",$Q(^$G(\"^|\"\"TEMP\"\"|Hidden\"))",
       "^|\"TEMP\"|Hidden ^$GLOBAL(\"^|\"\"TEMP\"\"|mtempT\")"},
      {"W $O(^$G(\"^mtempT\")),\"|\",$D(^$G(\"^B\")),$D(^$G(\"B\")),$D(^$G(\"^NONE\")),$D(^$G(\"^%P\"))", "|1101"},
      {"W $D(^$G(\"^|\"\"SPARE\"\"|Other\")),$D(^$G(\"^Other\"))", "10"},
  };
  expect_screens(cases);
}

// ^$JOB of the process itself is answered from its own state without a wait of any kind:
// the scheduler counts no block while the line runs.
TEST_F(GlobalTest, JobAskedAboutItselfAnswersWithoutWaiting) {
  const int32_t self = int32_t(getpid());
  ASSERT_EQ(rt_job_register(self), self);
  screen("S ^B(1)=1");
  std::string shown;
  EXPECT_FALSE(test::blocks_during([&] { shown = screen("S ^B(2)=2 S v=$G(^$JOB($J)) W $LI(v,1),\"|\",$LI(v,4)"); }));
  EXPECT_EQ(shown, "USER|^B(2)");
  rt_job_unregister(self);
}

TEST_F(GlobalTest, GlobalKillIsTheGlobalLayersKill) {
  screen("S ^A(1)=1,^A(2)=2,^Z(1)=1,^M(1)=1,^M(2)=2");
  uint32_t from = journal_end();
  screen("K ^M");
  const std::vector<uint32_t> m_kill = journal_kinds(from);
  from = journal_end();
  EXPECT_EQ(screen("K ^$GLOBAL(\"^A\") W $D(^A),$D(^$G(\"A\"))"), "00");
  EXPECT_EQ(journal_kinds(from), m_kill) << "journaled unlike KILL ^A";
  EXPECT_FALSE(m_kill.empty());
  EXPECT_EQ(screen("S ^Z(1)=1 W $D(^$GLOBAL(\"^Z\")),$R"), "1^Z(1)") << "the naked indicator moved";
  EXPECT_EQ(screen("S ^Z(1)=1 K ^$G(\"^Q\") W $O(^$G(\"^A\")),$R"), "^Z^Z(1)");

  screen("S ^A(1)=1");
  from = journal_end();
  database("USER").readonly = 1;
  EXPECT_EQ(failure("K ^$GLOBAL(\"^A\")").substr(0, 25), "DBREADONLY ,ZDBREADONLY, ");
  database("USER").readonly = 0;
  EXPECT_EQ(screen("W ^A(1)"), "1");
  EXPECT_EQ(journal_kinds(from), std::vector<uint32_t>{});
  EXPECT_EQ(cache_owner(), 0);
}

TEST_F(GlobalTest, RoutineViewsTheRoutineGlobal) {
  screen("K ^ROUTINE S ^ROUTINE(\"AB\",0)=2,^ROUTINE(\"AB\",1)=\"AB ;\",^ROUTINE(\"CD\")=\"x\",^Z(1)=1");
  const LineCase cases[] = {
      {"W $D(^$ROUTINE(\"AB\")),$D(^$R(\"CD\"),v),v,$D(^$R(\"NO\")),$R", "11x0^Z(1)"},
      {"W $O(^$ROUTINE(\"\")),\" \",$O(^$R(\"AB\")),\" \",$O(^$R(\"\"),-1),\" \",$Q(^$R(\"AB\"))",
       "AB CD CD ^$ROUTINE(\"CD\")"},
      {"K ^$ROUTINE(\"AB\") W $R,\" \",$D(^ROUTINE(\"AB\")),$D(^ROUTINE(\"CD\"))", "^Z(1) 01"},
  };
  expect_screens(cases);
}

}  // namespace
}  // namespace kovra
