#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/program/kovra_main_steps.h"
#include "engine/storage/shared/db_job.h"
#include "engine/storage/shared/db_job_table.h"
#include "tests/support/engine_probes.h"
#include "tests/support/test_installation.h"
#include "tests/support/test_storage_instance.h"

namespace kovra {
namespace {

// The steps of -clear, -rollback, the exit path and the start modes not built yet.
// Whoever builds one installs it and takes it off the list.
TEST(UnbuiltMaintenanceSteps, ListIsExactlyWhatIsStillMissing) {
  EXPECT_EQ(test::unbuilt_maintenance_steps(), std::vector<std::string>{});
}

// The debugger's detach of a process whose target is gone, or that has none, is
// complete at once: nothing is sent, nothing logged, and its debug field is cleared.
TEST(UnbuiltMaintenanceSteps, DebugDetachWithoutALiveTargetIsComplete) {
  test::TestStorageInstance instance;
  rt_job_table_open();
  const MaintenanceSteps& steps = kovra_maintenance_steps();
  ASSERT_EQ(rt_job_register(4242), 4242);
  for (const int32_t target : {0, 4243}) {
    SCOPED_TRACE(target);
    rt_job_set_debug(4242, target);
    const size_t before = test::log_text().size();
    EXPECT_TRUE(steps.debug_detach(4242));
    EXPECT_EQ(test::log_text().substr(before), "");
    EXPECT_EQ(rt_job_get_debug(4242), 0);
  }
  rt_job_unregister(4242);
  rt_job_table_close();
}

}  // namespace
}  // namespace kovra
