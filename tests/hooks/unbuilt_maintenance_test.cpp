#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/program/kovra_main_steps.h"
#include "engine/storage/shared/db_job.h"
#include "engine/storage/shared/db_job_table.h"
#include "tests/support/test_installation.h"
#include "tests/support/test_storage_instance.h"

namespace kovra {
namespace {

// The steps of -clear, -rollback, the exit path and the start modes not built yet.
// Whoever builds one installs it and takes it off the list.
TEST(UnbuiltMaintenanceSteps, ListIsExactlyWhatIsStillMissing) {
  const std::vector<std::string> expected = {
      "debug_detach",      // -clear and the exit path: the inter-job debugger detached
  };
  EXPECT_EQ(kovra_unbuilt_maintenance_steps(), expected);
}

// Each minimal behaviour says whether the step is complete and logs what it leaves.
TEST(UnbuiltMaintenanceSteps, MinimalBehavioursAreHonest) {
  test::TestStorageInstance instance;
  rt_job_table_open();
  MaintenanceSteps& steps = kovra_maintenance_steps();

  const struct {
    const char* step;
    bool (*call)();
    const char* logged;  // null: complete, nothing logged
  } cases[] = {
      {"debug_detach", [] { return kovra_maintenance_steps().debug_detach(4242); }, nullptr},
  };
  for (const auto& c : cases) {
    const size_t before = test::log_text().size();
    const bool complete = c.call();
    const std::string added = test::log_text().substr(before);
    if (c.logged == nullptr) {
      EXPECT_TRUE(complete) << c.step << ": nothing to do, so complete";
      EXPECT_EQ(added, "") << c.step;
    } else {
      EXPECT_FALSE(complete) << c.step;
      EXPECT_NE(added.find(c.logged), std::string::npos) << c.step << ": " << added;
    }
  }

  // With something to do it cannot do it, and says so.
  ASSERT_EQ(rt_job_register(4242), 4242);
  rt_job_set_debug(4242, 99);
  EXPECT_FALSE(steps.debug_detach(4242));
  EXPECT_NE(test::log_text().find("Debugger 99 not detached from process 4242"), std::string::npos);
  rt_job_unregister(4242);

  rt_job_table_close();
}

}  // namespace
}  // namespace kovra
