#include <gtest/gtest.h>

#include "engine/core/db_exception.h"
#include "engine/storage/shared/db_wait_checks.h"
#include "tests/support/swapped_upcall.h"

namespace kovra::test {
namespace {

// While a rollback runs no check breaks off its waits, however the rollbacks nest; the
// request and the Ctrl-C stay pending for the first check after the last one ends.
TEST(WaitChecks, ARollbackIsNeverBrokenOffAndItsChecksStayPending) {
  static int safe_points = 0;
  safe_points = 0;
  const SwappedUpcall counting(db_safe_point_upcall, [] { ++safe_points; });
  interrupt_flag() = true;
  {
    const QuietWaits outer;
    {
      const QuietWaits inner;
      EXPECT_NO_THROW(db_wait_checks());
    }
    EXPECT_NO_THROW(db_safe_point());
    EXPECT_NO_THROW(db_check_interrupt()) << "the outer rollback still runs";
  }
  EXPECT_EQ(safe_points, 0);
  EXPECT_TRUE(interrupt_flag()) << "the Ctrl-C is left for the next check";
  EXPECT_THROW(db_wait_checks(), mexception);
  EXPECT_EQ(safe_points, 1);
  EXPECT_FALSE(interrupt_flag());
}

}  // namespace
}  // namespace kovra::test
