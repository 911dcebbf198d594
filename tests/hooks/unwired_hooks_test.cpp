#include <gtest/gtest.h>

#include "engine/core/db_exception.h"
#include "engine/core/kvr_upcall.h"
#include "engine/core/rt_var.h"
#include "engine/runtime/interp/kvr_text_line_upcall.h"
#include "engine/runtime/interp/rt_frame.h"
#include "engine/storage/shared/db_wait_checks.h"
#include "tests/support/engine_probes.h"

namespace kovra {
namespace {

// The calls into behaviour that is not built yet, after the test program installed the
// runtime's upcalls as the engine does: each slot still at its minimal behaviour. Every
// slot is installed now; what adds a slot that stays at its minimal behaviour names it here.
TEST(UnwiredHooks, ListIsExactlyWhatIsStillMissing) {
  const std::vector<std::string> expected = {};
  EXPECT_EQ(test::upcalls_unwired(), expected);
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
