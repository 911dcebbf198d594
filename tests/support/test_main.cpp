#include <gtest/gtest.h>

#include "engine/runtime/session/rt_install_upcalls.h"
#include "tests/support/test_installation.h"
#include "tests/support/test_isolation.h"

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  kovra::rt_install_upcalls();  // as the engine program does before anything runs
  // The installation must exist before any code under test reads KOVRA_HOME.
  kovra::test::test_installation();
  kovra::test::test_isolation_install();
  const int rc = RUN_ALL_TESTS();
  // A test that failed may have left programs it started running: none outlives it.
  kovra::test::test_installation_kill_processes();
  kovra::test::test_installation_remove();
  return rc;
}
