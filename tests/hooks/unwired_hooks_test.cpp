#include <gtest/gtest.h>

#include "engine/core/db_exception.h"
#include "engine/core/kvr_upcall.h"
#include "engine/core/rt_var.h"
#include "engine/functions/rt_func_view.h"
#include "engine/functions/rt_func_view_db.h"
#include "engine/runtime/interp/kvr_unbuilt.h"
#include "engine/runtime/interp/rt_frame.h"
#include "engine/storage/shared/db_wait_checks.h"

namespace kovra {
namespace {

// The calls into behaviour that is not built yet, after the test program installed the
// runtime's upcalls as the engine does: each slot still at its minimal behaviour, and
// $VIEW's areas. What builds one installs it and takes its name off this list.
TEST(UnwiredHooks, ListIsExactlyWhatIsStillMissing) {
  const std::vector<std::string> expected = {
      "view_areas",      // $VIEW's areas other than ROU, DB and DBG
      "view_db_backup",  // $VIEW("DB",16 to 19): backup and restore
  };
  std::vector<std::string> unwired = upcalls_unwired();
  if (!rt_func_view_unbuilt_areas().empty()) unwired.emplace_back("view_areas");
  if (!rt_func_view_db_unbuilt_items().empty()) unwired.emplace_back("view_db_backup");
  EXPECT_EQ(unwired, expected);
}

TEST(UnwiredHooks, MinimalBehavioursAreHonest) {
  interrupt_flag() = false;
  EXPECT_NO_THROW(db_wait_checks()) << "no request and no Ctrl-C: the wait goes on";

  interrupt_flag() = true;
  try {
    db_wait_checks();
    ADD_FAILURE() << "a pending Ctrl-C was not raised";
  } catch (const mexception& e) {
    EXPECT_EQ(e.kind, ek_interrupt);
    EXPECT_STREQ(e.module, "rt_dev_con");
    EXPECT_EQ(e.line, 199);
  }
  EXPECT_FALSE(interrupt_flag());

  // The frames' source line is read as $TEXT reads it: a frame without a routine has none.
  StackFrame frame{};
  const Value* line = kvr_text_line(frame.label, 0, frame.routine, frame.nspace);
  ASSERT_TRUE(rt_var_is_string(line));
  EXPECT_EQ(rt_var_string_length(line), 0u);
}

}  // namespace
}  // namespace kovra
