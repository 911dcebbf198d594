#include <gtest/gtest.h>

#include "engine/runtime/interp/rt_error_frames.h"
#include "tests/support/test_installation.h"

int main(int argc, char** argv) {
  kovra::rt_error_frames_install();
  testing::InitGoogleTest(&argc, argv);
  // The installation must exist before any code under test reads KOVRA_HOME.
  kovra::test::test_installation();
  const int rc = RUN_ALL_TESTS();
  kovra::test::test_installation_remove();
  return rc;
}
