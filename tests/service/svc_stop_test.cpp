// kvrsvc /stop under load: it returns only once every process of the instance has ended
// and its shared objects are gone, JOB children started as the stop begins included.
#include <cstdlib>
#include <string>
#include <vector>

#include "tests/service/svc_fixture.h"

namespace kovra::test {

namespace {

using SvcStopTest = SvcTest;

// Children that commit small transactions, JOBbed by parents as fast as they start.
void define_job_load() {
  EXPECT_EQ(SvcTest::engine_output("S ^ROUTINE(\"ZZP\",1)=\"ZZP F i=1:1:400 J ^ZZC\" "
                                   "S ^ROUTINE(\"ZZC\",1)=\"ZZC F i=1:1:5 TS  S ^C($J,i)=i TC\" "
                                   "W $V(\"ROU\",\"c\",\"ZZP\"),$V(\"ROU\",\"c\",\"ZZC\")"),
            "00");
}

// Two parents JOBbing children; the stop comes once children have committed, while the
// parents are still starting more. Several rounds: a child started just as the stop began
// is a matter of timing.
TEST_F(SvcStopTest, JobHeavyLoadHasEndedWhenStopReturns) {
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    start();
    define_job_load();
    const pid_t parents[] = {start_program(svc_home() + "kovra", {"-x", "D ^ZZP"}),
                             start_program(svc_home() + "kovra", {"-x", "D ^ZZP"})};
    ASSERT_TRUE(eventually([] { return engine_output("W $D(^C)>0") == "1"; })) << log_text();
    stop();
    for (const pid_t parent : parents) platform_wait_child(parent, kHangMs);
  }
}

}  // namespace

}  // namespace kovra::test
